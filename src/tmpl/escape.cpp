// The escaping pass: walks a page from its first byte carrying the context
// the static markup leaves, and appends to every printing action the
// escapers that context needs. Called templates are escaped in the caller's
// context, each (template, context) pair once, in a copy of its own when the
// context is not plain text. Every edit is collected first and applied only
// when the whole page escaped, so a failure leaves the trees as they were.
#include "tmpl/escape.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/stack.h"
#include "tmpl/esc_context.h"
#include "tmpl/esc_funcs.h"
#include "tmpl/esc_transition.h"

namespace tw::tmpl {

namespace {

using esc::Context;
using esc::Delim;
using esc::Escaper;
using esc::State;
using esc::UrlPart;

// Calls nested deeper than this are refused: each level costs stack.
constexpr int kMaxCallDepth = 1000;
// Each nested call can also sit inside many nested blocks, so the stack is
// watched as well: the pass gives up while this much of it is still free.
constexpr uintptr_t kStackReserve = 128u << 10;
// How far the pass may go down from where it starts when the stack's bounds
// cannot be learnt.
constexpr uintptr_t kStackFallback = 512u << 10;

uintptr_t stackLimitFrom(uintptr_t here) {
  const uintptr_t low = tw::stack::current().low;
  if (low && low + kStackReserve < here) return low + kStackReserve;
  return here > kStackFallback ? here - kStackFallback : 0;
}
constexpr std::string_view kLocated = "template: ";

struct ActionEdit {
  PipeNode* pipe;
  std::vector<Escaper> add;
  bool dropHtml;  // the page's own trailing `html` gives way to ours
};

struct TextEdit {
  TextNode* node;
  std::string text;
};

struct CallEdit {
  TemplateNode* node;
  std::string target;  // name of the tree to run, in trees or derived
};

class Pass {
 public:
  explicit Pass(TreeMap& trees) : trees_(trees) {}

  tw::Result<void> run(const std::string& name) {
    char base;
    stackLimit_ = stackLimitFrom(reinterpret_cast<uintptr_t>(&base));
    if (trees_.find(name) == trees_.end()) return tw::Error("template: no such template \"" + name + "\"");
    auto [c, dname] = escapeTree(Context{}, name, 0);
    if (c.state == State::Error) return tw::Error(c.err);
    if (c.state != State::Text) {
      return tw::Error(std::string(kLocated) + name + ": ends in a non-text context: " + c.name());
    }
    commit();
    return {};
  }

 private:
  struct RangeCtx {
    std::vector<Context> breaks, continues;
    std::vector<int> breakLines, continueLines;
  };

  struct Mark {
    size_t actions, texts, calls, outputLog, derivedLog, calledLog;
  };

  Mark mark() const {
    return {actions_.size(),   texts_.size(),      calls_.size(),
            outputLog_.size(), derivedLog_.size(), calledLog_.size()};
  }

  void rollback(const Mark& m) {
    actions_.resize(m.actions);
    texts_.resize(m.texts);
    calls_.resize(m.calls);
    while (outputLog_.size() > m.outputLog) {
      auto& [k, old] = outputLog_.back();
      if (old) {
        output_[k] = *old;
      } else {
        output_.erase(k);
      }
      outputLog_.pop_back();
    }
    while (derivedLog_.size() > m.derivedLog) {
      derived_.erase(derivedLog_.back());
      derivedLog_.pop_back();
    }
    calledLog_.resize(m.calledLog);
  }

  void setOutput(const std::string& k, const Context& c) {
    auto it = output_.find(k);
    outputLog_.emplace_back(k, it == output_.end() ? std::nullopt : std::optional<Context>(it->second));
    output_[k] = c;
  }

  bool calledSince(const Mark& m, const std::string& dname) const {
    for (size_t i = m.calledLog; i < calledLog_.size(); ++i)
      if (calledLog_[i] == dname) return true;
    return false;
  }

  // An error at a node, located by the template it is in and its line.
  Context located(Context c, int line) const {
    if (c.state == State::Error && c.err.rfind(kLocated, 0) != 0) {
      c.err = std::string(kLocated) + treeName_ + ":" + std::to_string(line) + ": " + c.err;
    }
    return c;
  }

  Context errorAt(int line, std::string what) const { return located(Context::error(std::move(what)), line); }

  // The name of the copy of `name` escaped for `c`: the name itself in
  // text, else "name$context". A page's own template may already use such
  // a name; then more "$" are added until the name is free.
  std::string derivedName(const Context& c, const std::string& name) {
    if (c == Context{}) return name;
    std::string d = name + "$" + c.name();
    while (trees_.count(d) && !ownDerived_.count(d)) d += '$';
    return d;
  }

  std::pair<Context, std::string> escapeTree(const Context& c, const std::string& name, int line) {
    std::string dname = derivedName(c, name);
    calledLog_.push_back(dname);
    if (auto it = output_.find(dname); it != output_.end()) return {it->second, dname};

    auto orig = trees_.find(name);
    if (orig == trees_.end() || !orig->second || !orig->second->root) {
      return {errorAt(line, "no such template \"" + name + "\""), dname};
    }
    Tree* t = orig->second.get();
    if (dname != name) {
      auto d = derived_.find(dname);
      if (d == derived_.end()) {
        // A copy of the tree as parsed: edits are applied only at the end,
        // so the original is still untouched here.
        auto copy = t->clone();
        copy->name = dname;
        d = derived_.emplace(dname, std::move(copy)).first;
        derivedLog_.push_back(dname);
        ownDerived_.insert(dname);
      }
      t = d->second.get();
    }
    if (++depth_ > kMaxCallDepth) {
      --depth_;
      return {errorAt(line, "template calls nested too deeply"), dname};
    }
    std::string saved = treeName_;
    treeName_ = name;
    Context out = computeOut(c, dname, t);
    treeName_ = saved;
    --depth_;
    return {out, dname};
  }

  // A template that calls itself needs its own output context to escape its
  // body: assume the input context, and if the body ends elsewhere, assume
  // that instead and check once more.
  Context computeOut(const Context& c, const std::string& dname, Tree* t) {
    Mark m = mark();
    setOutput(dname, c);
    Context c1 = escapeList(c, t->root.get());
    if (c1.state != State::Error && (!calledSince(m, dname) || c1 == c)) {
      setOutput(dname, c1);
      return c1;
    }
    rollback(m);
    if (c1.state == State::Error) return c1;
    setOutput(dname, c1);
    Context c2 = escapeList(c, t->root.get());
    if (c2.state != State::Error && c2 == c1) return c2;
    rollback(m);
    if (c2.state == State::Error) return c2;
    return errorAt(t->root->line, "cannot compute output context for template " + treeName_);
  }

  Context escapeList(Context c, ListNode* list) {
    if (!list) return c;
    char here;
    if (reinterpret_cast<uintptr_t>(&here) < stackLimit_) {
      return errorAt(list->line, "templates nested too deeply to escape");
    }
    for (auto& n : list->nodes) {
      c = escapeNode(std::move(c), n.get());
      if (c.state == State::Dead || c.state == State::Error) break;
    }
    return c;
  }

  Context escapeNode(Context c, Node* n) {
    switch (n->type) {
      case NodeType::Text: return escapeText(std::move(c), static_cast<TextNode*>(n));
      case NodeType::Action: return escapeAction(std::move(c), static_cast<ActionNode*>(n));
      case NodeType::If: return escapeBranch(c, static_cast<BranchNode*>(n), "if");
      case NodeType::With: return escapeBranch(c, static_cast<BranchNode*>(n), "with");
      case NodeType::Range: return escapeRange(c, static_cast<BranchNode*>(n));
      case NodeType::Template: return escapeCall(c, static_cast<TemplateNode*>(n));
      case NodeType::List: return escapeList(std::move(c), static_cast<ListNode*>(n));
      case NodeType::Break:
      case NodeType::Continue: {
        if (ranges_.empty()) return c;  // the parser refuses these outside range
        RangeCtx* r = ranges_.back();
        if (n->type == NodeType::Break) {
          r->breaks.push_back(c);
          r->breakLines.push_back(n->line);
        } else {
          r->continues.push_back(c);
          r->continueLines.push_back(n->line);
        }
        return Context::inState(State::Dead);
      }
      default: return c;  // comments print nothing
    }
  }

  Context escapeText(Context c, TextNode* n) {
    if (c.state == State::AttrName && !n->text.empty() &&
        std::string_view(" \t\n\f\r=>").find(n->text[0]) == std::string_view::npos) {
      // A name started by a value or in another node goes on here.
      return errorAt(n->line, "text would continue a tag or attribute name made elsewhere");
    }
    std::string out;
    bool rewritten = false;
    size_t errPos = 0;
    Context c1 = esc::rewriteText(std::move(c), n->text, out, rewritten, &errPos);
    if (c1.state == State::Error) {
      // Name the line the fault is on, not the one the text starts on.
      errPos = std::min(errPos, n->text.size());
      int line = n->line + static_cast<int>(std::count(
                               n->text.begin(), n->text.begin() + static_cast<std::ptrdiff_t>(errPos), '\n'));
      return located(std::move(c1), line);
    }
    if (rewritten) texts_.push_back({n, std::move(out)});
    return c1;
  }

  Context escapeAction(Context c, ActionNode* n) {
    PipeNode* p = n->pipe.get();
    if (!p || !p->decl.empty()) return c;  // {{$x := ...}} prints nothing
    if (c.state == State::AttrName) {
      // The name filter judges what it prints, not the name it completes:
      // "h" + "ref" would make an href no one checked.
      return errorAt(n->line, n->str() + " would continue a tag or attribute name");
    }
    c = esc::nudge(std::move(c));

    // The page's own html / urlquery may only stand last: earlier in the
    // pipeline their output would be transformed again unescaped.
    std::string predefined;
    for (size_t i = 0; i < p->cmds.size(); ++i) {
      const CommandNode* cmd = p->cmds[i].get();
      if (cmd->args.empty() || cmd->args[0]->type != NodeType::Identifier) continue;
      const std::string& id = static_cast<const IdentifierNode*>(cmd->args[0].get())->name;
      if (id != "html" && id != "urlquery") continue;
      if (i + 1 < p->cmds.size()) {
        return errorAt(n->line, "predefined escaper \"" + id + "\" disallowed in template");
      }
      predefined = id;
    }

    std::vector<Escaper> add;
    switch (c.state) {
      case State::Error: return c;
      case State::Url:
      case State::CssDqStr:
      case State::CssSqStr:
      case State::CssDqUrl:
      case State::CssSqUrl:
      case State::CssUrl:
        switch (c.urlPart) {
          case UrlPart::None: add.push_back(Escaper::UrlFilter); [[fallthrough]];
          case UrlPart::PreQuery:
            add.push_back(c.state == State::CssDqStr || c.state == State::CssSqStr ? Escaper::CssString
                                                                                   : Escaper::UrlNormalizer);
            break;
          case UrlPart::QueryOrFrag: add.push_back(Escaper::UrlEscaper); break;
          case UrlPart::Unknown:
            return errorAt(n->line, n->str() + " appears in an ambiguous context within a URL");
        }
        break;
      case State::Js:
        add.push_back(Escaper::JsValue);
        c.jsCtx = esc::JsCtx::DivOp;  // a "/" after a value divides
        break;
      case State::JsDqStr:
      case State::JsSqStr: add.push_back(Escaper::JsString); break;
      case State::JsRegexp: add.push_back(Escaper::JsRegexp); break;
      case State::JsTmplLit: return errorAt(n->line, n->str() + " appears in a JS template literal");
      case State::Css: add.push_back(Escaper::CssValue); break;
      case State::Text: add.push_back(Escaper::Html); break;
      case State::RCData: add.push_back(Escaper::Rcdata); break;
      case State::Attr: break;  // the delimiter decides below
      case State::AttrName:
      case State::Tag:
        c.state = State::AttrName;
        add.push_back(Escaper::NameFilter);
        break;
      case State::Srcset: add.push_back(Escaper::Srcset); break;
      default:
        if (esc::isComment(c.state)) {
          add.push_back(Escaper::Comment);
          break;
        }
        return errorAt(n->line, n->str() + " appears in an unexpected context: " + c.name());
    }
    switch (c.delim) {
      case Delim::None: break;
      case Delim::SpaceOrTagEnd: add.push_back(Escaper::NoSpace); break;
      default: add.push_back(Escaper::Attr); break;
    }

    bool dropHtml = false;
    if (predefined == "html") {
      // Ours makes the same replacements and more: keep only ours.
      for (Escaper e : add)
        if (e == Escaper::Html || e == Escaper::Rcdata || e == Escaper::Attr) dropHtml = true;
    } else if (predefined == "urlquery") {
      // urlquery encodes more than either URL escaper: it stands in for them.
      std::erase_if(add, [](Escaper e) { return e == Escaper::UrlNormalizer || e == Escaper::UrlEscaper; });
    }
    actions_.push_back({p, std::move(add), dropHtml});
    return c;
  }

  Context escapeBranch(const Context& c, BranchNode* n, const char* what) {
    Context a = escapeList(c, n->list.get());
    if (a.state == State::Error) return a;
    Context b = escapeList(c, n->elseList.get());
    if (b.state == State::Error) return b;
    return joinAt(a, b, n->line, what, "");
  }

  Context joinAt(const Context& a, const Context& b, int line, const char* what, std::string_view where) {
    Context j = esc::join(a, b);
    if (j.state == State::Error && a.state != State::Error && b.state != State::Error) {
      return errorAt(line, std::string(where) + "{{" + what + "}} " + j.err);
    }
    return j;
  }

  // The context a range body starts in on its next pass, from where the
  // last pass started and where it ended. A value at the start of a URL is
  // filtered whichever part it lands in, so start and path merge to start;
  // other disagreements become unknown, which a value or a "/" refuses.
  static Context loopEntry(const Context& a, const Context& b) {
    if (a == b || a.state == State::Error || b.state == State::Error || b.state == State::Dead) return a;
    Context t = a;
    t.urlPart = b.urlPart;
    if (t == b) {
      auto loose = [](UrlPart p) { return p == UrlPart::None || p == UrlPart::PreQuery; };
      t.urlPart = loose(a.urlPart) && loose(b.urlPart) ? UrlPart::None : UrlPart::Unknown;
      return t;
    }
    t = a;
    t.jsCtx = b.jsCtx;
    if (t == b) {
      t.jsCtx = esc::JsCtx::Unknown;
      return t;
    }
    return esc::join(a, b);
  }

  // The body of a range may run any number of times, and break / continue
  // leave a pass early. The body is escaped from a context that holds for
  // every pass: where the loop is entered, joined with where a pass ends,
  // until that no longer changes.
  Context escapeRange(const Context& c, BranchNode* n) {
    Context entry = c;
    Context end;
    for (int attempt = 0;; ++attempt) {
      Mark m = mark();
      RangeCtx exits;
      ranges_.push_back(&exits);
      end = escapeList(entry, n->list.get());
      ranges_.pop_back();
      if (end.state == State::Error) return end;
      end = joinLoopExits(end, exits);
      if (end.state == State::Error) return end;
      Context next = loopEntry(entry, end);
      if (next == entry && next.state != State::Error) break;
      rollback(m);
      if (next.state == State::Error || attempt == 2) {
        return errorAt(n->line, "on range loop re-entry: {{range}} branches end in different contexts: " +
                                    entry.name() + ", " + end.name());
      }
      entry = next;
    }
    Context e = escapeList(c, n->elseList.get());
    if (e.state == State::Error) return e;
    return joinAt(end, e, n->line, "range", "");
  }

  Context joinLoopExits(Context c0, const RangeCtx& r) {
    for (size_t i = 0; i < r.breaks.size(); ++i) {
      c0 = joinAt(c0, r.breaks[i], r.breakLines[i], "range", "at range loop break: ");
      if (c0.state == State::Error) return c0;
    }
    for (size_t i = 0; i < r.continues.size(); ++i) {
      c0 = joinAt(c0, r.continues[i], r.continueLines[i], "range", "at range loop continue: ");
      if (c0.state == State::Error) return c0;
    }
    return c0;
  }

  Context escapeCall(const Context& c, TemplateNode* n) {
    auto [out, dname] = escapeTree(c, n->name, n->line);
    if (out.state == State::Error) return out;
    calls_.push_back({n, dname});
    return out;
  }

  static std::unique_ptr<CommandNode> escaperCmd(Escaper e, const Node& at) {
    auto cmd = std::make_unique<CommandNode>(at.line, at.col);
    auto id = std::make_unique<IdentifierNode>(std::string(esc::escaperName(e)), at.line, at.col);
    id->func = &esc::escaperFunc(e);
    cmd->args.push_back(std::move(id));
    return cmd;
  }

  static void applyAction(const ActionEdit& e) {
    PipeNode* p = e.pipe;
    if (e.dropHtml && !p->cmds.empty()) {
      CommandNode* last = p->cmds.back().get();
      if (last->args.size() == 1 && p->cmds.size() > 1) {
        p->cmds.pop_back();  // {{.X | html}}
      } else {
        // {{html .X .Y}}: keep the arguments, joined as html would join them.
        auto id = std::make_unique<IdentifierNode>(std::string(esc::escaperName(Escaper::EvalArgs)),
                                                   last->line, last->col);
        id->func = &esc::escaperFunc(Escaper::EvalArgs);
        last->args[0] = std::move(id);
      }
    }
    for (Escaper x : e.add) p->cmds.push_back(escaperCmd(x, *p));
  }

  void commit() {
    // The same node may have been reached on more than one path that was
    // kept; its edit is the same each time, so the first one is applied.
    std::set<const Node*> done;
    for (const ActionEdit& e : actions_)
      if (done.insert(e.pipe).second) applyAction(e);
    for (TextEdit& e : texts_)
      if (done.insert(e.node).second) e.node->text = std::move(e.text);
    // Targets are resolved before the copies move into the map; moving a
    // unique_ptr keeps the tree where it is.
    for (const CallEdit& e : calls_) {
      if (auto d = derived_.find(e.target); d != derived_.end()) {
        e.node->target = d->second.get();
      } else if (auto t = trees_.find(e.target); t != trees_.end()) {
        e.node->target = t->second.get();
      }
    }
    for (auto& [k, t] : derived_) trees_[k] = std::move(t);
    derived_.clear();
  }

  TreeMap& trees_;
  std::map<std::string, Context> output_;
  std::vector<std::pair<std::string, std::optional<Context>>> outputLog_;
  std::map<std::string, std::unique_ptr<Tree>> derived_;
  std::vector<std::string> derivedLog_;
  std::set<std::string> ownDerived_;
  std::vector<std::string> calledLog_;
  std::vector<ActionEdit> actions_;
  std::vector<TextEdit> texts_;
  std::vector<CallEdit> calls_;
  std::vector<RangeCtx*> ranges_;
  std::string treeName_;
  int depth_ = 0;
  uintptr_t stackLimit_ = 0;
};

}  // namespace

tw::Result<void> escapeTemplate(TreeMap& trees, const std::string& name) {
  Pass pass(trees);
  return pass.run(name);
}

const Func* findEscaper(std::string_view name) { return esc::escaperByName(name); }

}  // namespace tw::tmpl
