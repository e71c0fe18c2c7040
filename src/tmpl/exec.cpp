// The executor: walks a tree, evaluates pipelines on Values and streams the
// output into a sink through a small buffer.
#include "tmpl/exec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/stack.h"
#include "base/unicode.h"
#include "tmpl/builtins.h"
#include "tmpl/esc_funcs.h"
#include "tmpl/esc_text.h"
#include "tmpl/escape.h"
#include "tmpl/format.h"

namespace tw::tmpl {

namespace {

const char* const kBuiltinNames[kBuiltinCount] = {
    "and", "or", "not", "len", "index", "slice", "print", "printf", "println",
    "eq",  "ne", "lt",  "le",  "gt",    "ge",    "html",  "js",     "urlquery",
};

const Value kNil;
const Value kTrue(true);
const Value kFalse(false);

// Output is gathered into chunks of about this size before each sink write.
constexpr size_t kFlushAt = 8192;

// Template calls are capped by count, but each call can sit inside many
// nested blocks, so the stack itself is watched too: execution stops while
// this much of the running stack is still free (for the sink's own calls).
constexpr uintptr_t kStackReserve = 256u << 10;
// Used when the stack's bounds cannot be learnt.
constexpr uintptr_t kStackFallbackBudget = 1u << 20;

enum class Flow { Normal, Break, Continue, Error };

class Exec {
 public:
  Exec(const TreeMap& trees, Sink& sink) : trees_(trees), sink_(sink) { buf_.reserve(kFlushAt + 512); }

  tw::Result<void> run(const Tree& t, const Value& data) {
    char base;
    uintptr_t here = reinterpret_cast<uintptr_t>(&base);
    uintptr_t low = tw::stack::current().low;
    stackLimit_ = low && low < here ? low + kStackReserve
                                    : (here > kStackFallbackBudget ? here - kStackFallbackBudget : 0);
    Flow f = callTree(t, data, nullptr);
    bool flushed = flush();
    if (f == Flow::Error) return err_;
    if (!flushed) return err_;
    return {};
  }

 private:
  const TreeMap& trees_;
  Sink& sink_;
  std::string buf_;
  const Tree* tree_ = nullptr;
  std::vector<std::pair<std::string_view, Value>> vars_;
  size_t varBase_ = 0;
  int depth_ = 0;
  uintptr_t stackLimit_ = 0;  // deeper than this address is too deep
  tw::Error err_;

  bool stackExhausted() const {
    char here;
    return reinterpret_cast<uintptr_t>(&here) < stackLimit_;
  }

  // ---- output and errors ----

  bool flush() {
    if (buf_.empty()) return true;
    auto r = sink_.write(buf_);
    buf_.clear();
    if (!r) {
      err_ = r.error();
      return false;
    }
    return true;
  }
  bool maybeFlush() { return buf_.size() < kFlushAt || flush(); }

  std::nullptr_t fail(const Node* at, const std::string& msg) {
    std::string ctx;
    if (at) {
      ctx = at->str();
      if (ctx.size() > 20) ctx = ctx.substr(0, 20) + "...";
    }
    std::string s = "template: ";
    s += tree_ ? tree_->fileName : std::string();
    if (at) {
      s += ':';
      s += std::to_string(at->line);
      s += ':';
      s += std::to_string(at->col);
    }
    s += ": executing \"";
    s += tree_ ? tree_->name : std::string();
    s += '"';
    if (at) {
      s += " at <";
      s += ctx;
      s += '>';
    }
    s += ": ";
    s += msg;
    err_ = tw::Error(std::move(s));
    return nullptr;
  }

  // ---- variables ----

  const Value* lookupVar(std::string_view name) {
    for (size_t i = vars_.size(); i > varBase_; i--)
      if (vars_[i - 1].first == name) return &vars_[i - 1].second;
    return nullptr;
  }
  bool setVar(const Node* at, std::string_view name, const Value& v) {
    for (size_t i = vars_.size(); i > varBase_; i--)
      if (vars_[i - 1].first == name) {
        vars_[i - 1].second = v;
        return true;
      }
    fail(at, "undefined variable: " + std::string(name));
    return false;
  }

  // ---- walking ----

  Flow callTree(const Tree& t, const Value& dot, const Node* at) {
    if (depth_ >= kMaxTemplateDepth) {
      fail(at, "exceeded maximum template depth (" + std::to_string(kMaxTemplateDepth) + ")");
      return Flow::Error;
    }
    if (stackExhausted()) {
      fail(at, "exceeded maximum template nesting");
      return Flow::Error;
    }
    const Tree* savedTree = tree_;
    size_t savedBase = varBase_;
    size_t mark = vars_.size();
    depth_++;
    tree_ = &t;
    varBase_ = mark;
    vars_.emplace_back("$", dot);
    Flow f = t.root ? walkList(*t.root, dot) : Flow::Normal;
    vars_.resize(mark);
    varBase_ = savedBase;
    tree_ = savedTree;
    depth_--;
    if (f == Flow::Error) return f;
    return Flow::Normal;
  }

  Flow walkList(const ListNode& l, const Value& dot) {
    for (const auto& n : l.nodes) {
      Flow f = walk(*n, dot);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  Flow walk(const Node& n, const Value& dot) {
    switch (n.type) {
      case NodeType::Text:
        buf_ += static_cast<const TextNode&>(n).text;
        return maybeFlush() ? Flow::Normal : Flow::Error;
      case NodeType::Comment: return Flow::Normal;
      case NodeType::Action: {
        const auto& a = static_cast<const ActionNode&>(n);
        if (a.pipe->decl.empty() && a.pipe->cmds.size() > 1) {
          // A prepared action ends in escapers: run them straight into the
          // output instead of making a Value per step.
          esc::Escaper chain[4];
          size_t nchain = 0, ncmds = a.pipe->cmds.size();
          while (nchain < 4 && ncmds > 1) {
            const CommandNode& c = *a.pipe->cmds[ncmds - 1];
            if (c.args.size() != 1 || c.args[0]->type != NodeType::Identifier) break;
            const auto* id = static_cast<const IdentifierNode*>(c.args[0].get());
            auto e = id->func ? esc::escaperOf(id->func) : std::nullopt;
            if (!e) break;
            chain[nchain++] = *e;
            ncmds--;
          }
          if (nchain) {
            std::reverse(chain, chain + nchain);
            Value tmp;
            const Value* v = evalPipeline(*a.pipe, dot, tmp, ncmds);
            if (!v) return Flow::Error;
            esc::appendEscaped(buf_, *v, std::span<const esc::Escaper>(chain, nchain));
            return maybeFlush() ? Flow::Normal : Flow::Error;
          }
        }
        Value tmp;
        const Value* v = evalPipeline(*a.pipe, dot, tmp);
        if (!v) return Flow::Error;
        if (a.pipe->decl.empty()) {
          if (v->isNil()) buf_ += "<no value>";
          else appendText(buf_, *v);
          if (!maybeFlush()) return Flow::Error;
        }
        return Flow::Normal;
      }
      case NodeType::If:
      case NodeType::With:
      case NodeType::Range:
        if (stackExhausted()) {
          fail(&n, "exceeded maximum template nesting");
          return Flow::Error;
        }
        if (n.type == NodeType::Range) return walkRange(static_cast<const RangeNode&>(n), dot);
        return walkIfWith(static_cast<const BranchNode&>(n), dot);
      case NodeType::Template: return walkTemplate(static_cast<const TemplateNode&>(n), dot);
      case NodeType::Break: return Flow::Break;
      case NodeType::Continue: return Flow::Continue;
      case NodeType::List: return walkList(static_cast<const ListNode&>(n), dot);
      default: fail(&n, "unknown node"); return Flow::Error;
    }
  }

  Flow walkIfWith(const BranchNode& b, const Value& dot) {
    size_t mark = vars_.size();
    Value tmp;
    const Value* v = evalPipeline(*b.pipe, dot, tmp);
    Flow f = Flow::Normal;
    if (!v) {
      f = Flow::Error;
    } else if (truth(*v)) {
      if (b.type == NodeType::With) {
        // The pipeline's value may live in a variable that the body reassigns.
        Value keep = *v;
        f = walkList(*b.list, keep);
      } else {
        f = walkList(*b.list, dot);
      }
    } else if (b.elseList) {
      f = walkList(*b.elseList, dot);
    }
    vars_.resize(mark);
    return f;
  }

  Flow walkRange(const RangeNode& r, const Value& dot) {
    size_t mark = vars_.size();
    Value tmp;
    const Value* pv = evalPipeline(*r.pipe, dot, tmp);
    if (!pv) return Flow::Error;
    Value coll = *pv;  // the body may reassign the variable holding it
    const PipeNode& p = *r.pipe;
    // The pipeline pushed the declared names last (first, then second).
    size_t declAt = vars_.size() - (p.isAssign ? 0 : p.decl.size());
    auto one = [&](const Value& index, const Value& elem) -> Flow {
      if (!p.decl.empty()) {
        if (p.isAssign) {
          if (p.decl.size() > 1) {
            if (!setVar(&r, p.decl[0]->ident[0], index) || !setVar(&r, p.decl[1]->ident[0], elem))
              return Flow::Error;
          } else if (!setVar(&r, p.decl[0]->ident[0], elem)) {
            return Flow::Error;
          }
        } else {
          // The pipeline pushed the declared names (first, then second).
          if (p.decl.size() > 1) {
            vars_[declAt].second = index;
            vars_[declAt + 1].second = elem;
          } else {
            vars_[declAt].second = elem;
          }
        }
      }
      size_t inner = vars_.size();
      Flow f = walkList(*r.list, elem);
      vars_.resize(inner);
      return f;
    };
    Flow f = Flow::Normal;
    bool any = false;
    switch (coll.kind()) {
      case Kind::List: {
        // A generated list makes each item as the loop reaches it.
        const auto& items = coll.items();
        size_t n = coll.listSize();
        bool stored = items.size() == n;
        for (size_t i = 0; i < n; i++) {
          any = true;
          if (stored) {
            f = one(Value(static_cast<int64_t>(i)), items[i]);
          } else {
            Value item = coll.itemAt(i);
            f = one(Value(static_cast<int64_t>(i)), item);
          }
          if (f == Flow::Continue) f = Flow::Normal;
          if (f != Flow::Normal) break;
        }
        break;
      }
      case Kind::Map: {
        for (const auto& e : coll.entries()) {
          any = true;
          f = one(Value(e.first), e.second);
          if (f == Flow::Continue) f = Flow::Normal;
          if (f != Flow::Normal) break;
        }
        break;
      }
      case Kind::Int: {
        if (p.decl.size() > 1) {
          fail(&r, "can't use " + toText(coll) + " to iterate over more than one variable");
          f = Flow::Error;
          break;
        }
        for (int64_t i = 0; i < coll.asInt(); i++) {
          any = true;
          f = one(Value(i), Value(i));
          if (f == Flow::Continue) f = Flow::Normal;
          if (f != Flow::Normal) break;
        }
        break;
      }
      case Kind::Nil: break;
      default:
        fail(&r, "range can't iterate over " + toText(coll));
        f = Flow::Error;
    }
    if (f == Flow::Break) f = Flow::Normal;
    if (f == Flow::Normal && !any && r.elseList) f = walkList(*r.elseList, dot);
    vars_.resize(mark);
    return f;
  }

  Flow walkTemplate(const TemplateNode& t, const Value& dot) {
    const Tree* target = t.target;
    if (!target) {
      auto it = trees_.find(t.name);
      if (it == trees_.end() || !it->second) {
        fail(&t, "template " + quoteName(t.name) + " not defined");
        return Flow::Error;
      }
      target = it->second.get();
    }
    Value tmp;
    const Value* v = &kNil;
    if (t.pipe) {
      v = evalPipeline(*t.pipe, dot, tmp);
      if (!v) return Flow::Error;
    }
    Value arg = *v;
    return callTree(*target, arg, &t);
  }

  static std::string quoteName(std::string_view s) { return "\"" + std::string(s) + "\""; }

  // ---- evaluation ----

  // Runs the pipeline's first `ncmds` commands (all by default).
  const Value* evalPipeline(const PipeNode& p, const Value& dot, Value& out, size_t ncmds = SIZE_MAX) {
    // Stages alternate between two slots so a stage never overwrites the
    // value piped into it; the last stage writes straight into `out`.
    Value t[2];
    const Value* v = nullptr;
    int k = 0;
    size_t n = std::min(ncmds, p.cmds.size());
    for (size_t i = 0; i < n; i++) {
      v = evalCommand(*p.cmds[i], dot, v, i + 1 == n ? out : t[k]);
      if (!v) return nullptr;
      k ^= 1;
    }
    if (!p.decl.empty() && v != &out) {
      // Declarations may grow the variable stack that v points into.
      Value copy = *v;
      out = std::move(copy);
      v = &out;
    }
    for (const auto& d : p.decl) {
      if (p.isAssign) {
        if (!setVar(d.get(), d->ident[0], *v)) return nullptr;
      } else {
        vars_.emplace_back(d->ident[0], *v);
      }
    }
    return v;
  }

  static bool hasArgs(const CommandNode* c, const Value* final) { return final || (c && c->args.size() > 1); }

  bool notAFunction(const Node& first, const CommandNode* c, const Value* final) {
    if (hasArgs(c, final)) {
      fail(&first, "can't give argument to non-function " + first.str());
      return false;
    }
    return true;
  }

  const Value* evalCommand(const CommandNode& c, const Value& dot, const Value* final, Value& tmp) {
    return evalOperand(*c.args[0], &c, dot, final, tmp);
  }

  // Runs `first` as the head of a command whose other words are c's args
  // (none when c is null) followed by the piped value `final`, if any.
  const Value* evalOperand(const Node& first, const CommandNode* c, const Value& dot, const Value* final,
                           Value& tmp) {
    switch (first.type) {
      case NodeType::Chain: {
        const auto& ch = static_cast<const ChainNode&>(first);
        Value base;
        const Value* b = evalArg(*ch.node, dot, base);
        if (!b) return nullptr;
        const Value* r = evalFieldChain(dot, *b, ch.field, 0, &ch, c, final, tmp);
        if (r && b == &base && r != &tmp) {
          // r points into a value that dies with this frame.
          Value copy = *r;
          tmp = std::move(copy);
          return &tmp;
        }
        return r;
      }
      case NodeType::Identifier:
        return evalFunction(static_cast<const IdentifierNode&>(first), c, dot, final, tmp);
      case NodeType::Pipe:
        if (!notAFunction(first, c, final)) return nullptr;
        return evalPipeline(static_cast<const PipeNode&>(first), dot, tmp);
      case NodeType::Variable: {
        const auto& v = static_cast<const VariableNode&>(first);
        const Value* base = lookupVar(v.ident[0]);
        if (!base) return fail(&v, "undefined variable: " + v.ident[0]);
        if (v.ident.size() == 1) {
          if (!notAFunction(first, c, final)) return nullptr;
          return base;
        }
        if (hasArgs(c, final)) {
          // Evaluating the arguments may declare variables and move this one.
          Value copy = *base;
          const Value* r = evalFieldChain(dot, copy, v.ident, 1, &v, c, final, tmp);
          if (r && r != &tmp) {
            Value keep = *r;
            tmp = std::move(keep);
            return &tmp;
          }
          return r;
        }
        return evalFieldChain(dot, *base, v.ident, 1, &v, c, final, tmp);
      }
      case NodeType::Field: {
        const auto& f = static_cast<const FieldNode&>(first);
        return evalFieldChain(dot, dot, f.ident, 0, &f, c, final, tmp);
      }
      case NodeType::Nil: return fail(&first, "nil is not a command");
      default:
        if (!notAFunction(first, c, final)) return nullptr;
        return evalArg(first, dot, tmp);
    }
  }

  // Fields ident[from..] of `recv`; the last one gets the command's other
  // arguments (and the piped value), which only methods of times accept.
  const Value* evalFieldChain(const Value& dot, const Value& recv, const std::vector<std::string>& ident,
                              size_t from, const Node* at, const CommandNode* c, const Value* final, Value& tmp) {
    const Value* cur = &recv;
    // Intermediate method results (.T.UTC.Year) live in alternating slots,
    // so a step never overwrites the value it reads.
    Value hold[2];
    int h = 0;
    for (size_t i = from; i + 1 < ident.size(); i++) {
      cur = evalField(dot, *cur, ident[i], at, nullptr, nullptr, hold[h]);
      if (!cur) return nullptr;
      h ^= 1;
    }
    return evalField(dot, *cur, ident.back(), at, hasArgs(c, final) ? c : nullptr, final, tmp);
  }

  const Value* evalField(const Value& dot, const Value& recv, const std::string& name, const Node* at,
                         const CommandNode* withArgs, const Value* final, Value& tmp) {
    switch (recv.kind()) {
      case Kind::Record: {
        const Value* f = recv.field(name);
        if (!f) return fail(at, "can't evaluate field " + name + " in type record");
        if (withArgs) return fail(at, name + " has arguments but cannot be invoked as function");
        return f;
      }
      case Kind::Map: {
        if (withArgs) return fail(at, name + " is not a method but has arguments");
        const Value* f = recv.field(name);
        return f ? f : &kNil;
      }
      case Kind::Nil:
        if (withArgs) return fail(at, name + " is not a method but has arguments");
        return &kNil;
      case Kind::Time: return timeMethod(dot, recv.asTime(), name, at, withArgs, final, tmp);
      default: return fail(at, "can't evaluate field " + name + " in type " + kindName(recv.kind()));
    }
  }

  // Method-like fields of time values.
  const Value* timeMethod(const Value& dot, const tw::Time& t, const std::string& name, const Node* at,
                          const CommandNode* withArgs, const Value* final, Value& tmp) {
    Value argv[2];
    size_t argc = 0;
    if (withArgs) {
      for (size_t i = 1; i < withArgs->args.size(); i++) {
        if (argc == 2) return fail(at, "wrong number of args for " + name);
        const Value* a = evalArg(*withArgs->args[i], dot, argv[argc]);
        if (!a) return nullptr;
        if (a != &argv[argc]) argv[argc] = *a;
        argc++;
      }
      if (final) {
        if (argc == 2) return fail(at, "wrong number of args for " + name);
        argv[argc++] = *final;
      }
    }
    auto want = [&](size_t n) {
      if (argc == n) return true;
      fail(at, "wrong number of args for " + name + ": want " + std::to_string(n) + " got " + std::to_string(argc));
      return false;
    };
    if (name.size() == 6 && std::memcmp(name.data(), "Format", 6) == 0) {
      if (!want(1)) return nullptr;
      if (argv[0].kind() != Kind::String)
        return fail(at, std::string("wrong type for value; expected string; got ") + kindName(argv[0].kind()));
      std::string s;
      appendTime(s, t, argv[0].asString());
      tmp = Value(std::move(s));
      return &tmp;
    }
    Civil c = t.civil();
    struct IntField {
      const char* n;
      int64_t v;
    } ints[] = {{"Unix", t.unix},     {"Year", c.year},     {"Day", c.day},       {"Hour", c.hour},
                {"Minute", c.minute}, {"Second", c.second}, {"YearDay", c.yday},  {"Nanosecond", t.nsec},
                {"UnixMilli", t.unix * 1000 + t.nsec / 1000000}};
    for (const auto& f : ints) {
      if (name == f.n) {
        if (!want(0)) return nullptr;
        tmp = Value(f.v);
        return &tmp;
      }
    }
    if (name == "IsZero") {
      if (!want(0)) return nullptr;
      return t.isZero() ? &kTrue : &kFalse;
    }
    if (name == "UTC") {
      if (!want(0)) return nullptr;
      tmp = Value(t.inUTC());
      return &tmp;
    }
    if (name == "String") {
      if (!want(0)) return nullptr;
      tmp = Value(toText(Value(t)));
      return &tmp;
    }
    return fail(at, "can't evaluate field " + name + " in type time.Time");
  }

  const Value* evalArg(const Node& n, const Value& dot, Value& tmp) {
    switch (n.type) {
      case NodeType::Dot: return &dot;
      case NodeType::Nil: return &kNil;
      case NodeType::Bool: return static_cast<const BoolNode&>(n).val ? &kTrue : &kFalse;
      case NodeType::Number: return &static_cast<const NumberNode&>(n).value;
      case NodeType::String: return &static_cast<const StringNode&>(n).value;
      case NodeType::Pipe: return evalPipeline(static_cast<const PipeNode&>(n), dot, tmp);
      case NodeType::Field:
      case NodeType::Chain:
      case NodeType::Variable:
      case NodeType::Identifier:
        // Evaluated as a command of its own with no arguments.
        return evalOperand(n, nullptr, dot, nullptr, tmp);
      default: return fail(&n, "can't handle argument " + n.str());
    }
  }

  // ---- functions ----

  struct Args {
    Value inline_[6];
    std::vector<Value> heap;
    size_t n = 0;
    Value& slot() {
      if (n < 6 && heap.empty()) return inline_[n++];
      if (heap.empty()) {
        heap.assign(std::make_move_iterator(inline_), std::make_move_iterator(inline_ + n));
      }
      heap.emplace_back();
      n++;
      return heap.back();
    }
    std::span<const Value> span() const {
      if (!heap.empty()) return std::span<const Value>(heap.data(), heap.size());
      return std::span<const Value>(inline_, n);
    }
  };

  bool collectArgs(const CommandNode* c, const Value& dot, const Value* final, Args& a) {
    size_t n = c ? c->args.size() : 0;
    for (size_t i = 1; i < n; i++) {
      Value& s = a.slot();
      const Value* v = evalArg(*c->args[i], dot, s);
      if (!v) return false;
      if (v != &s) s = *v;
    }
    if (final) a.slot() = *final;
    return true;
  }

  const Value* evalFunction(const IdentifierNode& id, const CommandNode* c, const Value& dot, const Value* final,
                            Value& tmp) {
    const Func* fn = id.func;
    int b = id.builtin;
    if (!fn && b < 0) {
      if (id.name.rfind("_esc", 0) == 0) fn = findEscaper(id.name);
      if (!fn) b = findBuiltin(id.name);
      if (!fn && b < 0) return fail(&id, "function \"" + id.name + "\" not defined");
    }
    if (fn) {
      size_t nargs = (c ? c->args.size() - 1 : 0) + (final ? 1 : 0);
      bool argFailed = false;
      tw::Result<Value> r = [&]() -> tw::Result<Value> {
        if (nargs == 1) {
          // One argument needs no copy: pass the value where it lies.
          Value slot;
          const Value* one = final ? final : evalArg(*c->args[1], dot, slot);
          if (!one) {
            argFailed = true;
            return Value();
          }
          return (*fn)(std::span<const Value>(one, 1));
        }
        Args a;
        if (!collectArgs(c, dot, final, a)) {
          argFailed = true;
          return Value();
        }
        return (*fn)(a.span());
      }();
      if (argFailed) return nullptr;
      if (!r) return fail(&id, "error calling " + id.name + ": " + r.error().text());
      tmp = std::move(*r);
      return &tmp;
    }
    if (b == bAnd || b == bOr) return andOr(b == bOr, id, c, dot, final, tmp);
    Args a;
    if (!collectArgs(c, dot, final, a)) return nullptr;
    return builtin(b, id, a.span(), tmp);
  }

  // and / or evaluate their arguments only as far as needed.
  const Value* andOr(bool isOr, const IdentifierNode& id, const CommandNode* c, const Value& dot,
                     const Value* final, Value& tmp) {
    size_t nargs = c ? c->args.size() - 1 : 0;
    if (nargs + (final ? 1 : 0) == 0)
      return fail(&id, "wrong number of args for " + id.name + ": want at least 1 got 0");
    Value t;
    const Value* v = nullptr;
    for (size_t i = 1; i <= nargs; i++) {
      v = evalArg(*c->args[i], dot, t);
      if (!v) return nullptr;
      if (truth(*v) == isOr) {
        tmp = *v;
        return &tmp;
      }
    }
    if (final) v = final;
    Value out = *v;
    tmp = std::move(out);
    return &tmp;
  }

  const Value* builtin(int b, const IdentifierNode& id, std::span<const Value> a, Value& tmp) {
    auto want = [&](size_t n) {
      if (a.size() == n) return true;
      fail(&id, "wrong number of args for " + id.name + ": want " + std::to_string(n) + " got " +
                    std::to_string(a.size()));
      return false;
    };
    auto wantAtLeast = [&](size_t n) {
      if (a.size() >= n) return true;
      fail(&id, "wrong number of args for " + id.name + ": want at least " + std::to_string(n) + " got " +
                    std::to_string(a.size()));
      return false;
    };
    auto callErr = [&](const std::string& m) { return fail(&id, "error calling " + id.name + ": " + m); };
    switch (b) {
      case bNot:
        if (!want(1)) return nullptr;
        return truth(a[0]) ? &kFalse : &kTrue;
      case bLen: {
        if (!want(1)) return nullptr;
        switch (a[0].kind()) {
          case Kind::String: tmp = Value(static_cast<int64_t>(a[0].asString().size())); return &tmp;
          case Kind::List: tmp = Value(static_cast<int64_t>(a[0].listSize())); return &tmp;
          case Kind::Map: tmp = Value(static_cast<int64_t>(a[0].entries().size())); return &tmp;
          case Kind::Nil: return callErr("len of nil pointer");
          default: return callErr(std::string("len of type ") + kindName(a[0].kind()));
        }
      }
      case bIndex: return index(id, a, tmp);
      case bSlice: return slice(id, a, tmp);
      case bPrint:
      case bPrintln: {
        std::string s;
        for (size_t i = 0; i < a.size(); i++) {
          // print spaces operands when neither side is text; println always.
          if (i > 0 && (b == bPrintln || (a[i - 1].kind() != Kind::String && a[i].kind() != Kind::String)))
            s += ' ';
          appendText(s, a[i]);
        }
        if (b == bPrintln) s += '\n';
        tmp = Value(std::move(s));
        return &tmp;
      }
      case bPrintf:
        if (!wantAtLeast(1)) return nullptr;
        if (a[0].kind() != Kind::String)
          return fail(&id, std::string("wrong type for value; expected string; got ") + kindName(a[0].kind()));
        tmp = Value(sprintf(a[0].asString(), a.subspan(1)));
        return &tmp;
      case bEq: {
        if (!wantAtLeast(1)) return nullptr;
        if (a.size() == 1) return callErr("missing argument for comparison");
        for (size_t i = 1; i < a.size(); i++) {
          int r = equal(a[0], a[i]);
          if (r < 0) return callErr(lastCmpErr_);
          if (r == 1) return &kTrue;
        }
        return &kFalse;
      }
      case bNe: {
        if (!want(2)) return nullptr;
        int r = equal(a[0], a[1]);
        if (r < 0) return callErr(lastCmpErr_);
        return r == 1 ? &kFalse : &kTrue;
      }
      case bLt:
      case bLe:
      case bGt:
      case bGe: {
        if (!want(2)) return nullptr;
        int lt = less(a[0], a[1]);
        if (lt < 0) return callErr(lastCmpErr_);
        bool res;
        if (b == bLt || b == bGe) {
          res = b == bLt ? lt == 1 : lt == 0;
        } else {
          int eq = equal(a[0], a[1]);
          if (eq < 0) return callErr(lastCmpErr_);
          bool le = lt == 1 || eq == 1;
          res = b == bLe ? le : !le;
        }
        return res ? &kTrue : &kFalse;
      }
      case bHtml:
      case bJs:
      case bUrlquery: {
        std::string s;
        std::string text = escArgs(a);
        if (b == bHtml) appendHTMLEscaped(s, text);
        else if (b == bJs) appendJSEscaped(s, text);
        else appendQueryEscaped(s, text);
        tmp = Value(std::move(s));
        return &tmp;
      }
      default: return fail(&id, "unknown built-in " + id.name);
    }
  }

  // The text the escaping built-ins work on: a lone text argument as it is,
  // anything else printed like print does (a missing value as "<no value>").
  static std::string escArgs(std::span<const Value> a) {
    if (a.size() == 1 && a[0].kind() == Kind::String) return std::string(a[0].asString());
    std::string s;
    for (size_t i = 0; i < a.size(); i++) {
      if (i > 0 && a[i - 1].kind() != Kind::String && a[i].kind() != Kind::String) s += ' ';
      if (a[i].isNil()) s += "<no value>";
      else appendText(s, a[i]);
    }
    return s;
  }

  std::string lastCmpErr_;

  // 1 equal, 0 not, -1 error (lastCmpErr_).
  int equal(const Value& x, const Value& y) {
    if (x.isNil() || y.isNil()) return x.isNil() && y.isNil() ? 1 : 0;
    if (x.kind() != y.kind()) {
      lastCmpErr_ = "incompatible types for comparison";
      return -1;
    }
    switch (x.kind()) {
      case Kind::Bool: return x.asBool() == y.asBool();
      case Kind::Int: return x.asInt() == y.asInt();
      case Kind::Double: return x.asDouble() == y.asDouble();
      case Kind::String: return x.asString() == y.asString();
      case Kind::Time: {
        tw::Time a = x.asTime(), b = y.asTime();
        return a.unix == b.unix && a.nsec == b.nsec && a.offset == b.offset;
      }
      case Kind::Record: {
        const auto fa = x.fields();
        const auto fb = y.fields();
        if (fa.size() != fb.size()) {
          lastCmpErr_ = "incompatible types for comparison";
          return -1;
        }
        for (size_t i = 0; i < fa.size(); i++) {
          if (fa.table() != fb.table() && fa[i].first != fb[i].first) {
            lastCmpErr_ = "incompatible types for comparison";
            return -1;
          }
          int r = equal(fa[i].second, fb[i].second);
          if (r != 1) return r;
        }
        return 1;
      }
      default: lastCmpErr_ = std::string("non-comparable type ") + kindName(x.kind()); return -1;
    }
  }

  // 1 if x < y, 0 if not, -1 error.
  int less(const Value& x, const Value& y) {
    auto basic = [](Kind k) { return k == Kind::Int || k == Kind::Double || k == Kind::String; };
    if (!basic(x.kind()) || !basic(y.kind())) {
      lastCmpErr_ = "invalid type for comparison";
      return -1;
    }
    if (x.kind() != y.kind()) {
      lastCmpErr_ = "incompatible types for comparison";
      return -1;
    }
    switch (x.kind()) {
      case Kind::Int: return x.asInt() < y.asInt();
      case Kind::Double: return x.asDouble() < y.asDouble();
      default: return x.asString() < y.asString();
    }
  }

  const Value* index(const IdentifierNode& id, std::span<const Value> a, Value& tmp) {
    auto callErr = [&](const std::string& m) { return fail(&id, "error calling index: " + m); };
    if (a.empty()) return fail(&id, "wrong number of args for index: want at least 1 got 0");
    if (a[0].isNil()) return callErr("index of untyped nil");
    Value cur = a[0];
    for (size_t i = 1; i < a.size(); i++) {
      const Value& ix = a[i];
      switch (cur.kind()) {
        case Kind::List:
        case Kind::String: {
          if (ix.kind() != Kind::Int)
            return callErr(std::string("cannot index slice/array with type ") + kindName(ix.kind()));
          int64_t k = ix.asInt();
          size_t n = cur.kind() == Kind::List ? cur.listSize() : cur.asString().size();
          if (k < 0 || static_cast<uint64_t>(k) >= n) return callErr("index out of range: " + std::to_string(k));
          if (cur.kind() == Kind::List) {
            Value e = cur.itemAt(static_cast<size_t>(k));
            cur = std::move(e);
          } else {
            cur = Value(static_cast<int64_t>(static_cast<unsigned char>(cur.asString()[static_cast<size_t>(k)])));
          }
          break;
        }
        case Kind::Map: {
          if (ix.kind() != Kind::String)
            return callErr(std::string("value has type ") + kindName(ix.kind()) + "; should be string");
          const Value* e = cur.field(ix.asString());
          Value next = e ? *e : Value();
          cur = std::move(next);
          break;
        }
        case Kind::Nil: return callErr("index of nil pointer");
        default: return callErr(std::string("can't index item of type ") + kindName(cur.kind()));
      }
    }
    tmp = std::move(cur);
    return &tmp;
  }

  const Value* slice(const IdentifierNode& id, std::span<const Value> a, Value& tmp) {
    auto callErr = [&](const std::string& m) { return fail(&id, "error calling slice: " + m); };
    if (a.empty()) return fail(&id, "wrong number of args for slice: want at least 1 got 0");
    const Value& item = a[0];
    if (item.isNil()) return callErr("slice of untyped nil");
    if (a.size() > 4) return callErr("too many slice indexes: " + std::to_string(a.size() - 1));
    size_t len;
    if (item.kind() == Kind::String) {
      if (a.size() == 4) return callErr("cannot 3-index slice a string");
      len = item.asString().size();
    } else if (item.kind() == Kind::List) {
      len = item.listSize();
    } else {
      return callErr(std::string("can't slice item of type ") + kindName(item.kind()));
    }
    int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
    for (size_t i = 1; i < a.size(); i++) {
      if (a[i].kind() != Kind::Int)
        return callErr(std::string("cannot index slice/array with type ") + kindName(a[i].kind()));
      int64_t k = a[i].asInt();
      if (k < 0 || static_cast<uint64_t>(k) > len) return callErr("index out of range: " + std::to_string(k));
      idx[i - 1] = k;
    }
    if (idx[0] > idx[1]) return callErr("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]));
    if (a.size() == 4 && idx[1] > idx[2])
      return callErr("invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]));
    if (item.kind() == Kind::String) {
      tmp = Value(item.asString().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0])));
    } else {
      Value::List part;
      part.reserve(static_cast<size_t>(idx[1] - idx[0]));
      for (int64_t k = idx[0]; k < idx[1]; k++) part.push_back(item.itemAt(static_cast<size_t>(k)));
      tmp = Value::list(std::move(part));
    }
    return &tmp;
  }
};

}  // namespace

int findBuiltin(std::string_view name) {
  for (int i = 0; i < kBuiltinCount; i++)
    if (name == kBuiltinNames[i]) return i;
  return -1;
}

tw::Result<void> executeTree(const Tree& t, const TreeMap& trees, Sink& out, const Value& data) {
  Exec e(trees, out);
  return e.run(t, data);
}

}  // namespace tw::tmpl
