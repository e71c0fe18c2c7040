// The executor: walks a tree, evaluates pipelines on Values and streams the
// output into a sink through a small buffer.
#include "tmpl/exec.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <optional>

#include "base/stack.h"
#include "tmpl/builtins.h"
#include "tmpl/esc_funcs.h"
#include "tmpl/escape.h"
#include "tmpl/program.h"
#include "tmpl/time_fields.h"

namespace tw::tmpl {

namespace {

// Output is gathered into chunks of about this size before each sink write.
constexpr size_t kFlushAt = 8192;

// Template calls are capped by count, but each call can sit inside many
// nested blocks, so the stack itself is watched too: execution stops while
// this much of the running stack is still free (for the sink's own calls).
constexpr uintptr_t kStackReserve = 256u << 10;
// Used when the stack's bounds cannot be learnt.
constexpr uintptr_t kStackFallbackBudget = 1u << 20;

enum class Flow { Normal, Break, Continue };

// What walking a node gives: how to go on, or the error that stops the run.
using Step = tw::Result<Flow>;
// What evaluating gives: the value (a constant, a variable, a node's literal,
// or the caller's scratch slot), or the error.
using Eval = tw::Result<const Value*>;

class Exec {
 public:
  Exec(const TreeMap& trees, Sink& sink, uint32_t slots) : trees_(trees), sink_(sink), slots_(slots) {
    buf_.reserve(kFlushAt + 512);
  }

  tw::Result<void> run(const Tree& t, const Value& data) {
    char base;
    uintptr_t here = reinterpret_cast<uintptr_t>(&base);
    uintptr_t low = tw::stack::current().low;
    stackLimit_ = low && low < here ? low + kStackReserve
                                    : (here > kStackFallbackBudget ? here - kStackFallbackBudget : 0);
    Step f = callTree(t, data, nullptr);
    // What was made before an error still goes out; the sink's own error wins.
    auto flushed = flush();
    if (!flushed) return flushed;
    if (!f) return f.error();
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
  // Where each compiled field name was last found: its record type's table
  // and its index there.
  struct FieldSlot {
    const FieldTable* table = nullptr;
    size_t index = 0;
  };
  std::vector<FieldSlot> slots_;
  // Texts that compiled expressions hand to the functions around them, one
  // per level of nesting, their buffers kept between uses.
  // (A deque, so that taking one more leaves those taken where they are.)
  std::deque<std::string> scratch_;
  size_t scratchUsed_ = 0;

  bool stackExhausted() const {
    char here;
    return reinterpret_cast<uintptr_t>(&here) < stackLimit_;
  }

  // ---- output and errors ----

  tw::Result<void> flush() {
    if (buf_.empty()) return {};
    auto r = sink_.write(buf_);
    buf_.clear();
    return r;
  }
  // Flow::Normal once the output is buffered or written.
  Step maybeFlush() {
    if (buf_.size() < kFlushAt) [[likely]]
      return Flow::Normal;
    return flushStep();
  }
  [[gnu::noinline]] Step flushStep() {
    auto r = flush();
    if (!r) return r.error();
    return Flow::Normal;
  }

  // The error at `at`, worded with where it happened in which template.
  [[gnu::cold, gnu::noinline]] tw::Error fail(const Node* at, const std::string& msg) const {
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
    return tw::Error(std::move(s));
  }

  // ---- variables ----

  const Value* lookupVar(std::string_view name) {
    for (size_t i = vars_.size(); i > varBase_; i--)
      if (vars_[i - 1].first == name) return &vars_[i - 1].second;
    return nullptr;
  }
  // A term that names one field of a record dot or one variable, or is dot
  // itself, looked up without the general evaluation: most of what a page
  // prints or tests is such a term. nullptr for any other shape and when
  // the lookup fails, so the general path reports it in its own words.
  const Value* simpleTerm(const Node& n, const Value& dot) {
    switch (n.type) {
      case NodeType::Field: {
        const auto& f = static_cast<const FieldNode&>(n);
        if (f.ident.size() != 1 || dot.kind() != Kind::Record) return nullptr;
        return dot.field(f.ident[0]);
      }
      case NodeType::Variable: {
        const auto& v = static_cast<const VariableNode&>(n);
        return v.ident.size() == 1 ? lookupVar(v.ident[0]) : nullptr;
      }
      case NodeType::Dot: return &dot;
      default: return nullptr;
    }
  }
  // The same for a whole pipeline of one such term (its first ncmds
  // commands), with nothing declared.
  const Value* simplePipeline(const PipeNode& p, size_t ncmds, const Value& dot) {
    if (ncmds != 1 || !p.decl.empty() || p.cmds.empty()) return nullptr;
    const CommandNode& c = *p.cmds[0];
    return c.args.size() == 1 ? simpleTerm(*c.args[0], dot) : nullptr;
  }

  template <class V>
  tw::Result<void> setVar(const Node* at, std::string_view name, V&& v) {
    for (size_t i = vars_.size(); i > varBase_; i--)
      if (vars_[i - 1].first == name) {
        vars_[i - 1].second = std::forward<V>(v);
        return {};
      }
    return fail(at, "undefined variable: " + std::string(name));
  }

  // ---- walking ----

  Step callTree(const Tree& t, const Value& dot, const Node* at) {
    if (depth_ >= kMaxTemplateDepth)
      return fail(at, "exceeded maximum template depth (" + std::to_string(kMaxTemplateDepth) + ")");
    if (stackExhausted()) return fail(at, "exceeded maximum template nesting");
    const Tree* savedTree = tree_;
    size_t savedBase = varBase_;
    size_t mark = vars_.size();
    depth_++;
    tree_ = &t;
    varBase_ = mark;
    vars_.emplace_back("$", dot);
    Step f = t.program ? runBlock(*t.program, 0, dot) : t.root ? walkList(*t.root, dot) : Step(Flow::Normal);
    vars_.resize(mark);
    varBase_ = savedBase;
    tree_ = savedTree;
    depth_--;
    if (!f) return f;
    return Flow::Normal;
  }

  Step walkList(const ListNode& l, const Value& dot) {
    for (const auto& n : l.nodes) {
      if (n->type == NodeType::Text) {
        // The commonest node, kept off the general path.
        buf_ += static_cast<const TextNode&>(*n).text;
        if (buf_.size() >= kFlushAt) [[unlikely]] {
          if (auto r = flush(); !r) return r.error();
        }
        continue;
      }
      Step f = walk(*n, dot);
      if (!f || *f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  Step walk(const Node& n, const Value& dot) {
    switch (n.type) {
      case NodeType::Text: buf_ += static_cast<const TextNode&>(n).text; return maybeFlush();
      case NodeType::Comment: return Flow::Normal;
      case NodeType::Action: {
        const auto& a = static_cast<const ActionNode&>(n);
        // A prepared action ends in escapers: run them straight into the
        // output instead of making a Value per step. (Actions of a set
        // that does not escape have none.)
        const size_t nchain = a.escCount > 0 ? static_cast<unsigned char>(a.escCount) : 0;
        if (nchain) {
          esc::Escaper chain[4];
          static_assert(sizeof(esc::Escaper) == 1 && sizeof chain == sizeof a.escCodes);
          std::memcpy(chain, a.escCodes, sizeof chain);
          const size_t ncmds = a.pipe->cmds.size() - nchain;
          if (const Value* simple = simplePipeline(*a.pipe, ncmds, dot)) {
            esc::appendEscaped(buf_, *simple, std::span<const esc::Escaper>(chain, nchain));
            return maybeFlush();
          }
          Value tmp;
          Eval v = evalPipeline(*a.pipe, dot, tmp, ncmds);
          if (!v) return v.error();
          esc::appendEscaped(buf_, **v, std::span<const esc::Escaper>(chain, nchain));
          return maybeFlush();
        }
        Value tmp;
        Eval v = evalPipeline(*a.pipe, dot, tmp, SIZE_MAX, a.pipe->decl.empty());
        if (!v) return v.error();
        if (a.pipe->decl.empty()) {
          if ((*v)->isNil())
            buf_ += "<no value>";
          else
            appendText(buf_, **v);
          return maybeFlush();
        }
        return Flow::Normal;
      }
      case NodeType::If:
      case NodeType::With:
      case NodeType::Range:
        if (stackExhausted()) return fail(&n, "exceeded maximum template nesting");
        if (n.type == NodeType::Range) return walkRange(static_cast<const RangeNode&>(n), dot);
        return walkIfWith(static_cast<const BranchNode&>(n), dot);
      case NodeType::Template: return walkTemplate(static_cast<const TemplateNode&>(n), dot);
      case NodeType::Break: return Flow::Break;
      case NodeType::Continue: return Flow::Continue;
      case NodeType::List: return walkList(static_cast<const ListNode&>(n), dot);
      default: return fail(&n, "unknown node");
    }
  }

  Step walkIfWith(const BranchNode& b, const Value& dot) {
    const Value* simple = simplePipeline(*b.pipe, b.pipe->cmds.size(), dot);
    return ifWith(
        b, dot, simple, [&](const Value& d) { return walkList(*b.list, d); },
        [&](const Value& d) { return b.elseList ? walkList(*b.elseList, d) : Step(Flow::Normal); });
  }

  // if / with, the condition's value already known when `simple` is set;
  // body and orElse run the two lists.
  template <class Body, class Else>
  Step ifWith(const BranchNode& b, const Value& dot, const Value* simple, Body&& body, Else&& orElse) {
    size_t mark = vars_.size();
    Value tmp;
    Eval v = simple ? Eval(simple) : evalPipeline(*b.pipe, dot, tmp);
    Step f = Flow::Normal;
    if (!v) {
      f = v.error();
    } else if (truth(**v)) {
      if (b.type == NodeType::With) {
        // The pipeline's value may live in a variable that the body reassigns.
        Value keep = **v;
        f = body(keep);
      } else {
        f = body(dot);
      }
    } else if (b.elseList) {
      f = orElse(dot);
    }
    vars_.resize(mark);
    return f;
  }

  Step walkRange(const RangeNode& r, const Value& dot) {
    return range(
        r, dot, [&](const Value& e) { return walkList(*r.list, e); },
        [&](const Value& d) { return walkList(*r.elseList, d); });
  }

  // body runs the loop's list on an element, orElse its else list.
  template <class Body, class Else>
  Step range(const RangeNode& r, const Value& dot, Body&& body, Else&& orElse) {
    size_t mark = vars_.size();
    Value tmp;
    Eval pv = evalPipeline(*r.pipe, dot, tmp);
    if (!pv) return pv.error();
    Value coll = **pv;  // the body may reassign the variable holding it
    const PipeNode& p = *r.pipe;
    // The pipeline pushed the declared names last (first, then second).
    size_t declAt = vars_.size() - (p.isAssign ? 0 : p.decl.size());
    auto one = [&](const Value& index, const Value& elem) -> Step {
      if (!p.decl.empty()) {
        if (p.isAssign) {
          if (p.decl.size() > 1) {
            auto set = setVar(&r, p.decl[0]->ident[0], index);
            if (set) set = setVar(&r, p.decl[1]->ident[0], elem);
            if (!set) return set.error();
          } else if (auto set = setVar(&r, p.decl[0]->ident[0], elem); !set) {
            return set.error();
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
      Step f = body(elem);
      vars_.resize(inner);
      return f;
    };
    Step f = Flow::Normal;
    bool any = false;
    // Takes one pass's outcome; true to go on ({{continue}} does).
    auto next = [&](Step pass) {
      if (pass && (*pass == Flow::Normal || *pass == Flow::Continue)) return true;
      f = std::move(pass);
      return false;
    };
    switch (coll.kind()) {
      case Kind::List: {
        // A generated list makes each item as the loop reaches it.
        const auto& items = coll.items();
        size_t n = coll.listSize();
        bool stored = items.size() == n;
        for (size_t i = 0; i < n; i++) {
          any = true;
          if (stored) {
            if (!next(one(Value(static_cast<int64_t>(i)), items[i]))) break;
          } else {
            Value item = coll.itemAt(i);
            if (!next(one(Value(static_cast<int64_t>(i)), item))) break;
          }
        }
        break;
      }
      case Kind::Map: {
        for (const auto& e : coll.entries()) {
          any = true;
          if (!next(one(Value(e.first), e.second))) break;
        }
        break;
      }
      case Kind::Int: {
        if (p.decl.size() > 1) {
          f = fail(&r, "can't use " + toText(coll) + " to iterate over more than one variable");
          break;
        }
        for (int64_t i = 0; i < coll.asInt(); i++) {
          any = true;
          if (!next(one(Value(i), Value(i)))) break;
        }
        break;
      }
      case Kind::Nil: break;
      default: f = fail(&r, "range can't iterate over " + toText(coll));
    }
    if (f && *f == Flow::Break) f = Flow::Normal;
    if (f && *f == Flow::Normal && !any && r.elseList) f = orElse(dot);
    vars_.resize(mark);
    return f;
  }

  // ---- compiled programs ----

  Step runBlock(const Program& p, uint32_t block, const Value& dot) {
    for (const Op& op : p.blocks[block]) {
      Step f = runOp(p, op, dot);
      if (!f || *f != Flow::Normal) [[unlikely]]
        return f;
    }
    return Flow::Normal;
  }

  Step runOp(const Program& p, const Op& op, const Value& dot) {
    switch (op.code) {
      case OpCode::Text: buf_ += op.text; return maybeFlush();
      case OpCode::Print: {
        const Value* v = evalValue(p, p.exprs[op.expr], dot);
        if (!v) return walk(*op.node, dot);
        esc::appendEscaped(buf_, *v, std::span<const esc::Escaper>(op.esc, op.nesc));
        return maybeFlush();
      }
      case OpCode::PrintText: {
        std::string& s = takeScratch();
        bool ok = evalText(p, p.exprs[op.expr], dot, s);
        if (ok) esc::appendEscapedText(buf_, s, std::span<const esc::Escaper>(op.esc, op.nesc));
        scratchUsed_--;
        if (!ok) return walk(*op.node, dot);
        return maybeFlush();
      }
      case OpCode::Branch: {
        const auto& b = static_cast<const BranchNode&>(*op.node);
        if (stackExhausted()) return fail(&b, "exceeded maximum template nesting");
        const Value* simple = nullptr;
        if (op.hasCond) {
          const Expr& c = p.exprs[op.expr];
          if (b.type == NodeType::With) {
            simple = evalValue(p, c, dot);
          } else if (int t = evalTruth(p, c, dot); t >= 0) {
            simple = t ? &kTrueValue : &kFalseValue;
          }
        }
        // A condition the compiled forms cannot settle is left to the
        // general evaluation, which reports what is wrong with it.
        if (!simple) simple = simplePipeline(*b.pipe, b.pipe->cmds.size(), dot);
        return ifWith(
            b, dot, simple, [&](const Value& d) { return runBlock(p, op.body, d); },
            [&](const Value& d) {
              return op.elseBody == kNoBlock ? Step(Flow::Normal) : runBlock(p, op.elseBody, d);
            });
      }
      case OpCode::Declare:
      case OpCode::Assign: {
        Value v;
        if (!evalInto(p, p.exprs[op.expr], dot, v)) return walk(*op.node, dot);
        if (op.code == OpCode::Declare) {
          vars_.emplace_back(op.text, std::move(v));
          return Flow::Normal;
        }
        for (size_t i = vars_.size(); i > varBase_; i--) {
          if (vars_[i - 1].first == op.text) {
            vars_[i - 1].second = std::move(v);
            return Flow::Normal;
          }
        }
        return walk(*op.node, dot);  // which reports the undefined variable
      }
      case OpCode::Range: {
        const auto& r = static_cast<const RangeNode&>(*op.node);
        if (stackExhausted()) return fail(&r, "exceeded maximum template nesting");
        return range(
            r, dot, [&](const Value& e) { return runBlock(p, op.body, e); },
            [&](const Value& d) { return runBlock(p, op.elseBody, d); });
      }
      case OpCode::Walk: return walk(*op.node, dot);
      case OpCode::Break: return Flow::Break;
      case OpCode::Continue: return Flow::Continue;
    }
    return fail(op.node, "unknown node");
  }

  std::string& takeScratch() {
    if (scratchUsed_ == scratch_.size()) scratch_.emplace_back();
    std::string& s = scratch_[scratchUsed_++];
    s.clear();
    return s;
  }

  // The term's value; nullptr where the compiled lookup does not reach it
  // (not a record, a field it lacks, an undefined variable).
  const Value* evalTerm(const Term& t, const Value& dot) {
    const Value* v = t.var.empty() ? &dot : lookupVar(t.var);
    for (size_t i = 0; v && i < t.fields.size(); i++) {
      const FieldTable* table = v->lastingTable();
      if (!table) {
        v = v->kind() == Kind::Record ? v->field(t.fields[i]) : nullptr;
        continue;
      }
      FieldSlot& s = slots_[t.slot + i];
      if (s.table != table) {
        size_t k = table->find(t.fields[i]);
        if (k >= table->size()) return nullptr;
        s = FieldSlot{table, k};
      }
      v = v->fieldAt(s.index);
    }
    return v;
  }

  // A Term or Literal expression's value.
  const Value* evalValue(const Program& p, const Expr& e, const Value& dot) {
    if (e.kind == ExprKind::Literal) return e.literal;
    if (e.kind == ExprKind::Term) return evalTerm(p.terms[e.term], dot);
    return nullptr;
  }

  // The expression's value into `out`; false where the general path must decide.
  bool evalInto(const Program& p, const Expr& e, const Value& dot, Value& out) {
    switch (e.kind) {
      case ExprKind::Term:
      case ExprKind::Literal: {
        const Value* v = evalValue(p, e, dot);
        if (!v) return false;
        out = *v;
        return true;
      }
      case ExprKind::TimeUnix: {
        const Value* v = evalTerm(p.terms[e.term], dot);
        if (!v || v->kind() != Kind::Time) return false;
        out = Value(v->asTime().unix);
        return true;
      }
      case ExprKind::Call:
      case ExprKind::Concat:
      case ExprKind::TimeFormat: {
        std::string& s = takeScratch();
        bool ok = evalText(p, e, dot, s);
        if (ok) out = Value(std::string_view(s));
        scratchUsed_--;
        return ok;
      }
      default: return false;
    }
  }

  // The truth of a condition: 1 or 0, or -1 where the general path must decide.
  int evalTruth(const Program& p, const Expr& e, const Value& dot) {
    switch (e.kind) {
      case ExprKind::Term:
      case ExprKind::Literal: {
        const Value* v = evalValue(p, e, dot);
        return v ? truth(*v) : -1;
      }
      case ExprKind::TimeUnix: {
        const Value* v = evalTerm(p.terms[e.term], dot);
        return v && v->kind() == Kind::Time ? v->asTime().unix != 0 : -1;
      }
      case ExprKind::Call:
      case ExprKind::Concat:
      case ExprKind::TimeFormat: {
        std::string& s = takeScratch();
        int t = evalText(p, e, dot, s) ? !s.empty() : -1;
        scratchUsed_--;
        return t;
      }
      case ExprKind::Not: {
        int t = evalTruth(p, p.exprs[e.args[0]], dot);
        return t < 0 ? -1 : !t;
      }
      case ExprKind::And:
      case ExprKind::Or: {
        // Both stop at the first argument that settles them, as the
        // built-ins do.
        const int settles = e.kind == ExprKind::Or ? 1 : 0;
        for (uint32_t a : e.args) {
          int t = evalTruth(p, p.exprs[a], dot);
          if (t < 0 || t == settles) return t;
        }
        return !settles;
      }
      case ExprKind::Eq:
      case ExprKind::Ne: {
        int t = equalTo(p, p.exprs[e.args[0]], p.exprs[e.args[1]], dot);
        return t < 0 ? -1 : e.kind == ExprKind::Eq ? t : !t;
      }
    }
    return -1;
  }

  // Whether two operands of eq are equal: texts, integers or booleans of
  // the same kind; -1 for anything else.
  int equalTo(const Program& p, const Expr& a, const Expr& b, const Value& dot) {
    auto isValue = [](const Expr& e) { return e.kind == ExprKind::Term || e.kind == ExprKind::Literal; };
    if (isValue(a) && isValue(b)) {
      const Value* x = evalValue(p, a, dot);
      const Value* y = evalValue(p, b, dot);
      if (!x || !y || x->kind() != y->kind()) return -1;
      switch (x->kind()) {
        case Kind::String: return x->asString() == y->asString();
        case Kind::Int: return x->asInt() == y->asInt();
        case Kind::Bool: return x->asBool() == y->asBool();
        default: return -1;
      }
    }
    if (a.kind == ExprKind::TimeUnix || b.kind == ExprKind::TimeUnix) return -1;
    std::string& x = takeScratch();
    std::string& y = takeScratch();
    int t = evalText(p, a, dot, x) && evalText(p, b, dot, y) ? x == y : -1;
    scratchUsed_ -= 2;
    return t;
  }

  // Appends the expression's text; false where the general path must decide
  // (what was appended is then to be dropped).
  bool evalText(const Program& p, const Expr& e, const Value& dot, std::string& out) {
    switch (e.kind) {
      case ExprKind::Term:
      case ExprKind::Literal: {
        const Value* v = evalValue(p, e, dot);
        if (!v || v->kind() != Kind::String) return false;
        out += v->asString();
        return true;
      }
      case ExprKind::Call: {
        const Expr& a = p.exprs[e.args[0]];
        if (a.kind == ExprKind::Term || a.kind == ExprKind::Literal) {
          const Value* v = evalValue(p, a, dot);
          return v && e.func->call(out, *v);
        }
        std::string& s = takeScratch();
        bool ok = evalText(p, a, dot, s) && e.func->callText(out, s);
        scratchUsed_--;
        return ok;
      }
      case ExprKind::Concat:
        for (size_t i = 0; i < e.args.size(); i++) {
          out += e.texts[i];
          if (!evalText(p, p.exprs[e.args[i]], dot, out)) return false;
        }
        out += e.texts.back();
        return true;
      case ExprKind::TimeFormat: {
        const Value* v = evalTerm(p.terms[e.term], dot);
        if (!v || v->kind() != Kind::Time) return false;
        e.layout->append(out, v->asTime());
        return true;
      }
      case ExprKind::TimeUnix: {
        const Value* v = evalTerm(p.terms[e.term], dot);
        if (!v || v->kind() != Kind::Time) return false;
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, v->asTime().unix);
        out.append(digits, r.ptr);
        return true;
      }
      default: return false;  // conditions are no texts
    }
    return false;
  }

  Step walkTemplate(const TemplateNode& t, const Value& dot) {
    const Tree* target = t.target;
    if (!target) {
      auto it = trees_.find(t.name);
      if (it == trees_.end() || !it->second)
        return fail(&t, "template " + quoteName(t.name) + " not defined");
      target = it->second.get();
    }
    Value tmp;
    const Value* v = &kNilValue;
    if (t.pipe) {
      Eval r = evalPipeline(*t.pipe, dot, tmp);
      if (!r) return r.error();
      v = *r;
    }
    Value arg = *v;
    return callTree(*target, arg, &t);
  }

  static std::string quoteName(std::string_view s) { return "\"" + std::string(s) + "\""; }

  // ---- evaluation ----

  // Runs the pipeline's first `ncmds` commands (all by default). When the
  // caller has no use for the value (a statement that only declares or
  // assigns one variable), it is moved into the variable and nil returned.
  Eval evalPipeline(const PipeNode& p, const Value& dot, Value& out, size_t ncmds = SIZE_MAX,
                    bool used = true) {
    // Stages alternate between two slots so a stage never overwrites the
    // value piped into it; the last stage writes straight into `out`.
    const Value* v = nullptr;
    size_t n = std::min(ncmds, p.cmds.size());
    if (n == 1) {
      Eval r = evalCommand(*p.cmds[0], dot, nullptr, out);
      if (!r) return r;
      v = *r;
    } else {
      Value t[2];
      int k = 0;
      for (size_t i = 0; i < n; i++) {
        Eval r = evalCommand(*p.cmds[i], dot, v, i + 1 == n ? out : t[k]);
        if (!r) return r;
        v = *r;
        k ^= 1;
      }
    }
    if (!p.decl.empty() && v != &out) {
      // Declarations may grow the variable stack that v points into.
      Value copy = *v;
      out = std::move(copy);
      v = &out;
    }
    if (!used && p.decl.size() == 1) {
      const auto& d = p.decl[0];
      if (p.isAssign) {
        if (auto set = setVar(d.get(), d->ident[0], std::move(out)); !set) return set.error();
      } else {
        vars_.emplace_back(d->ident[0], std::move(out));
      }
      return &kNilValue;
    }
    for (const auto& d : p.decl) {
      if (p.isAssign) {
        if (auto set = setVar(d.get(), d->ident[0], *v); !set) return set.error();
      } else {
        vars_.emplace_back(d->ident[0], *v);
      }
    }
    return v;
  }

  static bool hasArgs(const CommandNode* c, const Value* final) { return final || (c && c->args.size() > 1); }

  tw::Result<void> notAFunction(const Node& first, const CommandNode* c, const Value* final) const {
    if (hasArgs(c, final)) return fail(&first, "can't give argument to non-function " + first.str());
    return {};
  }

  Eval evalCommand(const CommandNode& c, const Value& dot, const Value* final, Value& tmp) {
    return evalOperand(*c.args[0], &c, dot, final, tmp);
  }

  // Runs `first` as the head of a command whose other words are c's args
  // (none when c is null) followed by the piped value `final`, if any.
  Eval evalOperand(const Node& first, const CommandNode* c, const Value& dot, const Value* final,
                   Value& tmp) {
    switch (first.type) {
      case NodeType::Chain: {
        const auto& ch = static_cast<const ChainNode&>(first);
        Value base;
        Eval b = evalArg(*ch.node, dot, base);
        if (!b) return b;
        Eval r = evalFieldChain(dot, **b, ch.field, 0, &ch, c, final, tmp);
        if (r && *b == &base && *r != &tmp) {
          // r points into a value that dies with this frame.
          Value copy = **r;
          tmp = std::move(copy);
          return &tmp;
        }
        return r;
      }
      case NodeType::Identifier:
        return evalFunction(static_cast<const IdentifierNode&>(first), c, dot, final, tmp);
      case NodeType::Pipe:
        if (auto ok = notAFunction(first, c, final); !ok) return ok.error();
        return evalPipeline(static_cast<const PipeNode&>(first), dot, tmp);
      case NodeType::Variable: {
        const auto& v = static_cast<const VariableNode&>(first);
        const Value* base = lookupVar(v.ident[0]);
        if (!base) return fail(&v, "undefined variable: " + v.ident[0]);
        if (v.ident.size() == 1) {
          if (auto ok = notAFunction(first, c, final); !ok) return ok.error();
          return base;
        }
        if (hasArgs(c, final)) {
          // Evaluating the arguments may declare variables and move this one.
          Value copy = *base;
          Eval r = evalFieldChain(dot, copy, v.ident, 1, &v, c, final, tmp);
          if (r && *r != &tmp) {
            Value keep = **r;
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
        if (auto ok = notAFunction(first, c, final); !ok) return ok.error();
        return evalArg(first, dot, tmp);
    }
  }

  // Fields ident[from..] of `recv`; the last one gets the command's other
  // arguments (and the piped value), which only methods of times accept.
  Eval evalFieldChain(const Value& dot, const Value& recv, const std::vector<std::string>& ident, size_t from,
                      const Node* at, const CommandNode* c, const Value* final, Value& tmp) {
    const CommandNode* withArgs = hasArgs(c, final) ? c : nullptr;
    if (from + 1 >= ident.size()) return evalField(dot, recv, ident.back(), at, withArgs, final, tmp);
    const Value* cur = &recv;
    // Intermediate method results (.T.UTC.Year) live in alternating slots,
    // so a step never overwrites the value it reads.
    Value hold[2];
    int h = 0;
    for (size_t i = from; i + 1 < ident.size(); i++) {
      Eval r = evalField(dot, *cur, ident[i], at, nullptr, nullptr, hold[h]);
      if (!r) return r;
      cur = *r;
      h ^= 1;
    }
    return evalField(dot, *cur, ident.back(), at, withArgs, final, tmp);
  }

  Eval evalField(const Value& dot, const Value& recv, const std::string& name, const Node* at,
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
        return f ? f : &kNilValue;
      }
      case Kind::Nil:
        if (withArgs) return fail(at, name + " is not a method but has arguments");
        return &kNilValue;
      case Kind::Time: return timeMethod(dot, recv.asTime(), name, at, withArgs, final, tmp);
      default: return fail(at, "can't evaluate field " + name + " in type " + kindName(recv.kind()));
    }
  }

  // Evaluates the arguments of a time field (at most two) and hands them on.
  Eval timeMethod(const Value& dot, const tw::Time& t, const std::string& name, const Node* at,
                  const CommandNode* withArgs, const Value* final, Value& tmp) {
    Value argv[2];
    size_t argc = 0;
    if (withArgs && !final && withArgs->args.size() == 2) {
      // One argument (.T.Format "2006-01-02") needs no copy: pass it where it lies.
      Eval a = evalArg(*withArgs->args[1], dot, argv[0]);
      if (!a) return a;
      Eval r = timeField(t, name, std::span<const Value>(*a, 1), tmp);
      if (!r) return fail(at, r.error().text());
      return r;
    }
    if (withArgs) {
      for (size_t i = 1; i < withArgs->args.size(); i++) {
        if (argc == 2) return fail(at, "wrong number of args for " + name);
        Eval a = evalArg(*withArgs->args[i], dot, argv[argc]);
        if (!a) return a;
        if (*a != &argv[argc]) argv[argc] = **a;
        argc++;
      }
      if (final) {
        if (argc == 2) return fail(at, "wrong number of args for " + name);
        argv[argc++] = *final;
      }
    }
    Eval r = timeField(t, name, std::span<const Value>(argv, argc), tmp);
    if (!r) return fail(at, r.error().text());
    return r;
  }

  Eval evalArg(const Node& n, const Value& dot, Value& tmp) {
    switch (n.type) {
      case NodeType::Dot: return &dot;
      case NodeType::Nil: return &kNilValue;
      case NodeType::Bool: return static_cast<const BoolNode&>(n).val ? &kTrueValue : &kFalseValue;
      case NodeType::Number: return &static_cast<const NumberNode&>(n).value;
      case NodeType::String: return &static_cast<const StringNode&>(n).value;
      case NodeType::Pipe: return evalPipeline(static_cast<const PipeNode&>(n), dot, tmp);
      case NodeType::Field:
      case NodeType::Variable:
        if (const Value* simple = simpleTerm(n, dot)) return simple;
        [[fallthrough]];
      case NodeType::Chain:
      case NodeType::Identifier:
        // Evaluated as a command of its own with no arguments.
        return evalOperand(n, nullptr, dot, nullptr, tmp);
      default: return fail(&n, "can't handle argument " + n.str());
    }
  }

  // ---- functions ----

  // A call's arguments: the first few in place, made only as they are
  // needed (most calls have two or three), the rest on the heap.
  class Args {
   public:
    Args() = default;
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    ~Args() {
      for (size_t i = 0; i < inlineUsed_; i++) inl()[i].~Value();
    }
    Value& slot() {
      if (heap_.empty() && inlineUsed_ < kInline) return *new (inl() + inlineUsed_++) Value();
      if (heap_.empty()) {
        heap_.reserve(inlineUsed_ * 2);
        for (size_t i = 0; i < inlineUsed_; i++) heap_.push_back(std::move(inl()[i]));
      }
      return heap_.emplace_back();
    }
    std::span<const Value> span() const {
      if (!heap_.empty()) return std::span<const Value>(heap_.data(), heap_.size());
      return std::span<const Value>(inl(), inlineUsed_);
    }

   private:
    static constexpr size_t kInline = 6;
    Value* inl() { return std::launder(reinterpret_cast<Value*>(raw_)); }
    const Value* inl() const { return std::launder(reinterpret_cast<const Value*>(raw_)); }
    alignas(Value) unsigned char raw_[kInline * sizeof(Value)];
    size_t inlineUsed_ = 0;
    std::vector<Value> heap_;
  };

  tw::Result<void> collectArgs(const CommandNode* c, const Value& dot, const Value* final, Args& a) {
    size_t n = c ? c->args.size() : 0;
    for (size_t i = 1; i < n; i++) {
      Value& s = a.slot();
      Eval v = evalArg(*c->args[i], dot, s);
      if (!v) return v.error();
      if (*v != &s) s = **v;
    }
    if (final) a.slot() = *final;
    return {};
  }

  Eval evalFunction(const IdentifierNode& id, const CommandNode* c, const Value& dot, const Value* final,
                    Value& tmp) {
    const Func* fn = id.func;
    int b = id.builtin;
    if (!fn && b < 0) {
      if (id.name.rfind("_esc", 0) == 0) fn = findEscaper(id.name);
      if (!fn) b = findBuiltin(id.name);
      if (!fn && b < 0) return fail(&id, "function \"" + id.name + "\" not defined");
    }
    if (fn) {
      auto call = [&](std::span<const Value> args) -> Eval {
        tw::Result<Value> r = (*fn)(args);
        if (!r) return fail(&id, "error calling " + id.name + ": " + r.error().text());
        tmp = std::move(*r);
        return &tmp;
      };
      size_t nargs = (c ? c->args.size() - 1 : 0) + (final ? 1 : 0);
      if (nargs == 1) {
        // One argument needs no copy: pass the value where it lies.
        if (final) return call(std::span<const Value>(final, 1));
        Value slot;
        Eval one = evalArg(*c->args[1], dot, slot);
        if (!one) return one;
        return call(std::span<const Value>(*one, 1));
      }
      Args a;
      if (auto got = collectArgs(c, dot, final, a); !got) return got.error();
      return call(a.span());
    }
    if (b == bAnd || b == bOr) return andOr(b == bOr, id, c, dot, final, tmp);
    if (!final && c && c->args.size() == 2) {
      // One argument needs no copy here either.
      Value slot;
      Eval one = evalArg(*c->args[1], dot, slot);
      if (!one) return one;
      Eval r = callBuiltin(static_cast<Builtin>(b), std::span<const Value>(*one, 1), tmp);
      if (!r) return fail(&id, r.error().text());
      return r;
    }
    Args a;
    if (auto got = collectArgs(c, dot, final, a); !got) return got.error();
    Eval r = callBuiltin(static_cast<Builtin>(b), a.span(), tmp);
    if (!r) return fail(&id, r.error().text());
    return r;
  }

  // and / or evaluate their arguments only as far as needed.
  Eval andOr(bool isOr, const IdentifierNode& id, const CommandNode* c, const Value& dot, const Value* final,
             Value& tmp) {
    size_t nargs = c ? c->args.size() - 1 : 0;
    if (nargs + (final ? 1 : 0) == 0)
      return fail(&id, "wrong number of args for " + id.name + ": want at least 1 got 0");
    Value t;
    const Value* v = nullptr;
    for (size_t i = 1; i <= nargs; i++) {
      Eval r = evalArg(*c->args[i], dot, t);
      if (!r) return r;
      v = *r;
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
};

}  // namespace

tw::Result<void> executeTree(const Tree& t, const TreeMap& trees, Sink& out, const Value& data,
                             uint32_t slots) {
  Exec e(trees, out, slots);
  return e.run(t, data);
}

}  // namespace tw::tmpl
