// The template set: parsing files into one namespace, loading by pattern,
// and executing pages (with their one-time escaping preparation).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/dirread.h"
#include "base/fd.h"
#include "base/glob.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "tmpl/esc_funcs.h"
#include "tmpl/escape.h"
#include "tmpl/exec.h"
#include "tmpl/parse.h"
#include "tmpl/program.h"
#include "tmpl/tmpl.h"

namespace tw::tmpl {

namespace detail {

tw::Error wrongType(const char* want, const Value& got) {
  return tw::Error(std::string("wrong type for value; expected ") + want + "; got " + kindName(got.kind()));
}

tw::Error wrongCount(size_t want, size_t got) {
  return tw::Error("wrong number of args: want " + std::to_string(want) + " got " + std::to_string(got));
}

}  // namespace detail

// A page made ready for escaped execution: its own copy of every tree, as
// the escaping pass left it, or the failure of that pass.
struct Set::Prepared {
  TreeMap trees;
  std::unique_ptr<CompiledPage> compiled;  // the trees' programs
  bool ok = true;
  tw::Error err;
};

Set::Set(FuncMap funcs, bool escape, TextFuncMap textForms, bool compile)
    : funcs_(std::move(funcs)), textForms_(std::move(textForms)), escape_(escape), compile_(compile) {}
Set::~Set() = default;

namespace {

// Adds parsed trees: a later definition replaces an earlier one unless it is empty.
void addTrees(TreeMap& into, std::vector<std::unique_ptr<Tree>>& trees) {
  for (auto& t : trees) {
    auto it = into.find(t->name);
    if (it != into.end()) {
      if (isEmptyTree(t->root.get())) continue;
      it->second = std::move(t);
    } else {
      std::string name = t->name;
      into.emplace(std::move(name), std::move(t));
    }
  }
}

// Template files bigger than this are refused rather than read into memory.
constexpr size_t kMaxTemplateFile = 64u << 20;

tw::Result<std::string> readWhole(const std::string& path) {
  // Non-blocking, so a FIFO among the entries cannot stall loading.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return sysError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxTemplateFile) return tw::Error("read " + path + ": file too large");
  }
  return data;
}

// Resolves the function names the escaping pass added, once, so executions
// of the prepared page never look names up.
void resolveNames(Node* n) {
  if (!n) return;
  switch (n->type) {
    case NodeType::List:
      for (auto& c : static_cast<ListNode*>(n)->nodes) resolveNames(c.get());
      break;
    case NodeType::Action: {
      auto* a = static_cast<ActionNode*>(n);
      if (!a->pipe) break;
      resolveNames(a->pipe.get());
      esc::Escaper chain[4];
      size_t k = esc::trailingEscapers(*a->pipe, chain);
      a->escCount = static_cast<int8_t>(k);
      for (size_t i = 0; i < k; i++) a->escCodes[i] = static_cast<uint8_t>(chain[i]);
      break;
    }
    case NodeType::Pipe:
      for (auto& c : static_cast<PipeNode*>(n)->cmds) resolveNames(c.get());
      break;
    case NodeType::Command:
      for (auto& a : static_cast<CommandNode*>(n)->args) resolveNames(a.get());
      break;
    case NodeType::Chain: resolveNames(static_cast<ChainNode*>(n)->node.get()); break;
    case NodeType::Identifier: {
      auto* id = static_cast<IdentifierNode*>(n);
      if (!id->func && id->builtin < 0 && id->name.rfind("_esc", 0) == 0) id->func = findEscaper(id->name);
      break;
    }
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: {
      auto* b = static_cast<BranchNode*>(n);
      resolveNames(b->pipe.get());
      resolveNames(b->list.get());
      resolveNames(b->elseList.get());
      break;
    }
    case NodeType::Template: resolveNames(static_cast<TemplateNode*>(n)->pipe.get()); break;
    default: break;
  }
}

}  // namespace

void Set::addPageSlots() {
  for (const auto& [n, t] : trees_) pages_.try_emplace(n);
}

tw::Result<void> Set::parse(std::string_view fileName, std::string_view text) {
  auto trees = parseTemplate(fileName, text, funcs_);
  if (!trees) return trees.error();
  addTrees(trees_, *trees);
  addPageSlots();
  return {};
}

tw::Result<void> Set::loadGlob(const std::string& dir, std::string_view pattern) {
  // Paths as the user wrote the directory, with exactly one slash before the name.
  std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  std::string shown = prefix + std::string(pattern);
  bool bad = false;
  globMatch(pattern, "", &bad);
  if (bad) return tw::Error("syntax error in pattern");
  std::vector<std::string> names;
  // A directory that cannot be listed simply contributes no matches.
  Fd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) {
    if (auto entries = readDirEntries(folder.get())) {
      for (DirEntry& e : *entries)
        if (globMatch(pattern, e.name)) names.push_back(std::move(e.name));
    }
  }
  if (names.empty()) return tw::Error("template: pattern matches no files: " + quote(shown));
  std::sort(names.begin(), names.end());
  // All files are parsed before any joins the set, so a failure adds nothing.
  std::vector<std::vector<std::unique_ptr<Tree>>> parsed;
  for (const auto& n : names) {
    std::string path = prefix + n;
    auto text = readWhole(path);
    if (!text) return text.error();
    auto trees = parseTemplate(n, *text, funcs_);
    if (!trees) return trees.error();
    parsed.push_back(std::move(*trees));
  }
  for (auto& t : parsed) addTrees(trees_, t);
  addPageSlots();
  return {};
}

bool Set::has(std::string_view name) const { return trees_.find(name) != trees_.end(); }

tw::Result<void> Set::execute(Sink& out, std::string_view name, const Value& data) const {
  auto missing = [&] { return tw::Error("template: no template " + quote(name) + " in the set"); };
  if (!escape_) {
    auto it = trees_.find(name);
    if (it == trees_.end()) return missing();
    return executeTree(*it->second, trees_, out, data);
  }
  auto slot = pages_.find(name);
  if (slot == pages_.end()) return missing();
  // Once prepared, a page is only read: every later execution takes it
  // without the lock, so requests on many threads share no written memory.
  const Prepared* page = slot->second.page.load(std::memory_order_acquire);
  if (!page) {
    std::lock_guard<std::mutex> lock(mu_);
    page = slot->second.page.load(std::memory_order_relaxed);
    if (!page) {
      auto p = std::make_unique<Prepared>();
      for (const auto& [n, t] : trees_) p->trees.emplace(n, t->clone());
      if (auto r = escapeTemplate(p->trees, std::string(name)); !r) {
        p->ok = false;
        p->err = r.error();
        p->trees.clear();
      }
      for (auto& [n, t] : p->trees) resolveNames(t->root.get());
      if (p->ok && compile_) p->compiled = compilePage(p->trees, funcs_, textForms_);
      page = p.get();
      slot->second.owned = std::move(p);
      slot->second.page.store(page, std::memory_order_release);
    }
  }
  // From here on the page is immutable: no lock needed.
  if (!page->ok) return page->err;
  auto it = page->trees.find(name);
  if (it == page->trees.end()) return missing();
  return executeTree(*it->second, page->trees, out, data, page->compiled ? page->compiled->slots : 0);
}

}  // namespace tw::tmpl
