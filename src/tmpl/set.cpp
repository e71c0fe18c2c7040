// The template set: parsing files into one namespace, loading by pattern,
// and executing pages (with their one-time escaping preparation).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/quote.h"
#include "base/unicode.h"
#include "tmpl/escape.h"
#include "tmpl/exec.h"
#include "tmpl/parse.h"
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
  bool ok = true;
  tw::Error err;
};

Set::Set(FuncMap funcs, bool escape) : funcs_(std::move(funcs)), escape_(escape) {}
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

// Glob matching, chunk by chunk.
bool scanChunk(std::string_view& pattern, std::string_view& chunk) {
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return star;
}

bool getEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  size_t n = 0, w = 0;
  if (!validRuneAt(chunk, 0, &w)) return false;
  r = decodeRune(chunk, n);
  chunk.remove_prefix(n);
  return !chunk.empty();
}

// Matches chunk at the start of s; rest gets what is left. bad on a malformed chunk.
bool matchChunk(std::string_view chunk, std::string_view s, std::string_view& rest, bool& bad) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          size_t n = 0;
          r = decodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!getEsc(chunk, lo)) {
            bad = true;
            return false;
          }
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!getEsc(chunk, hi)) {
              bad = true;
              return false;
            }
          }
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          size_t n = 0;
          decodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) {
          bad = true;
          return false;
        }
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

// Resolves the function names the escaping pass added, once, so executions
// of the prepared page never look names up.
void resolveNames(Node* n) {
  if (!n) return;
  switch (n->type) {
    case NodeType::List:
      for (auto& c : static_cast<ListNode*>(n)->nodes) resolveNames(c.get());
      break;
    case NodeType::Action: resolveNames(static_cast<ActionNode*>(n)->pipe.get()); break;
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

bool globMatch(std::string_view pattern, std::string_view name, bool* badOut) {
  bool bad = false;
  auto result = [&](bool m) {
    if (badOut) *badOut = bad;
    return bad ? false : m;
  };
  while (!pattern.empty()) {
    std::string_view chunk;
    bool star = scanChunk(pattern, chunk);
    if (star && chunk.empty()) return result(name.find('/') == std::string_view::npos);
    std::string_view t;
    bool ok = matchChunk(chunk, name, t, bad);
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (bad) return result(false);
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        ok = matchChunk(chunk, name.substr(i + 1), t, bad);
        if (ok) {
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (bad) return result(false);
      }
    }
    if (advanced) continue;
    // No match; still report a malformed rest of the pattern.
    while (!pattern.empty()) {
      scanChunk(pattern, chunk);
      std::string_view r;
      matchChunk(chunk, "", r, bad);
      if (bad) return result(false);
    }
    return result(false);
  }
  return result(name.empty());
}

tw::Result<void> Set::parse(std::string_view fileName, std::string_view text) {
  auto trees = parseTemplate(fileName, text, funcs_);
  if (!trees) return trees.error();
  addTrees(trees_, *trees);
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
  if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      if (globMatch(pattern, n)) names.emplace_back(n);
    }
    ::closedir(d);
  }
  // A directory that cannot be listed simply contributes no matches.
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
  std::shared_ptr<const Prepared> page;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = prepared_.find(name);
    if (it != prepared_.end()) {
      page = it->second;
    } else {
      if (trees_.find(name) == trees_.end()) return missing();
      auto p = std::make_shared<Prepared>();
      for (const auto& [n, t] : trees_) p->trees.emplace(n, t->clone());
      if (auto r = escapeTemplate(p->trees, std::string(name)); !r) {
        p->ok = false;
        p->err = r.error();
        p->trees.clear();
      }
      for (auto& [n, t] : p->trees) resolveNames(t->root.get());
      page = p;
      prepared_.emplace(std::string(name), std::move(p));
    }
  }
  // From here on the page is immutable: no lock needed.
  if (!page->ok) return page->err;
  auto it = page->trees.find(name);
  if (it == page->trees.end()) return missing();
  return executeTree(*it->second, page->trees, out, data);
}

}  // namespace tw::tmpl
