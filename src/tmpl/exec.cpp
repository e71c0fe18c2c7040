// The executor: walks a tree, or runs its compiled program, statement by
// statement, and streams the output into a sink through a small buffer.
// What Exec is made of, and where each part lives: exec_state.h.
#include "tmpl/exec.h"

#include <cstring>

#include "base/stack.h"
#include "tmpl/builtins.h"
#include "tmpl/esc_funcs.h"
#include "tmpl/exec_state.h"
#include "tmpl/program.h"

namespace tw::tmpl {

namespace {

// Template calls are capped by count, but each call can sit inside many
// nested blocks, so the stack itself is watched too: execution stops while
// this much of the running stack is still free (for the sink's own calls).
constexpr uintptr_t kStackReserve = 256u << 10;
// Used when the stack's bounds cannot be learnt.
constexpr uintptr_t kStackFallbackBudget = 1u << 20;

std::string quoteName(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

tw::Result<void> Exec::run(const Tree& t, const Value& data) {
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

tw::Result<void> Exec::flush() {
  if (buf_.empty()) return {};
  auto r = sink_.write(buf_);
  buf_.clear();
  return r;
}

Step Exec::flushStep() {
  auto r = flush();
  if (!r) return r.error();
  return Flow::Normal;
}

tw::Error Exec::fail(const Node* at, const std::string& msg) const {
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

Step Exec::callTree(const Tree& t, const Value& dot, const Node* at) {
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

Step Exec::walkList(const ListNode& l, const Value& dot) {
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

Step Exec::walk(const Node& n, const Value& dot) {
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
          esc::appendEscaped(buf_, *simple, std::span<const esc::Escaper>(chain, nchain), escScratch_);
          return maybeFlush();
        }
        Value tmp;
        Eval v = evalPipeline(*a.pipe, dot, tmp, ncmds);
        if (!v) return v.error();
        esc::appendEscaped(buf_, **v, std::span<const esc::Escaper>(chain, nchain), escScratch_);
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

Step Exec::walkIfWith(const BranchNode& b, const Value& dot) {
  const Value* simple = simplePipeline(*b.pipe, b.pipe->cmds.size(), dot);
  return ifWith(
      b, dot, simple, [&](const Value& d) { return walkList(*b.list, d); },
      [&](const Value& d) { return b.elseList ? walkList(*b.elseList, d) : Step(Flow::Normal); });
}

template <class Body, class Else>
Step Exec::ifWith(const BranchNode& b, const Value& dot, const Value* simple, Body&& body, Else&& orElse) {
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

Step Exec::walkRange(const RangeNode& r, const Value& dot) {
  return range(
      r, dot, [&](const Value& e) { return walkList(*r.list, e); },
      [&](const Value& d) { return walkList(*r.elseList, d); });
}

template <class Body, class Else>
Step Exec::range(const RangeNode& r, const Value& dot, Body&& body, Else&& orElse) {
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

Step Exec::walkTemplate(const TemplateNode& t, const Value& dot) {
  const Tree* target = t.target;
  if (!target) {
    auto it = trees_.find(t.name);
    if (it == trees_.end() || !it->second) return fail(&t, "template " + quoteName(t.name) + " not defined");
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

Step Exec::runBlock(const Program& p, uint32_t block, const Value& dot) {
  for (const Op& op : p.blocks[block]) {
    Step f = runOp(p, op, dot);
    if (!f || *f != Flow::Normal) [[unlikely]]
      return f;
  }
  return Flow::Normal;
}

inline Step Exec::runOp(const Program& p, const Op& op, const Value& dot) {
  switch (op.code) {
    case OpCode::Text: buf_ += op.text; return maybeFlush();
    case OpCode::Print: {
      const Value* v = evalValue(p, p.exprs[op.expr], dot);
      if (!v) return walk(*op.node, dot);
      esc::appendEscaped(buf_, *v, std::span<const esc::Escaper>(op.esc, op.nesc), escScratch_);
      return maybeFlush();
    }
    case OpCode::PrintText: {
      // The text is made in the output and escaped where it lies.
      const size_t at = buf_.size();
      if (!evalText(p, p.exprs[op.expr], dot, buf_)) {
        buf_.resize(at);
        return walk(*op.node, dot);
      }
      esc::escapeTail(buf_, at, std::span<const esc::Escaper>(op.esc, op.nesc), escScratch_);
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
    case OpCode::Declare: {
      Value v;
      if (!evalInto(p, p.exprs[op.expr], dot, v)) return walk(*op.node, dot);
      vars_.emplace_back(op.text, std::move(v));
      return Flow::Normal;
    }
    case OpCode::Assign: {
      Value* var = nullptr;
      for (size_t i = vars_.size(); i > varBase_ && !var; i--)
        if (sameName(vars_[i - 1].first, op.text)) var = &vars_[i - 1].second;
      if (!var) return walk(*op.node, dot);  // which reports the undefined variable
      // The other shapes write the variable only once their value is made
      // (a text into the buffer of the text it held), but a term may lie
      // inside the variable's own value.
      // (No compiled expression changes the variable stack.)
      if (p.exprs[op.expr].kind != ExprKind::Term)
        return evalInto(p, p.exprs[op.expr], dot, *var) ? Step(Flow::Normal) : walk(*op.node, dot);
      Value v;
      if (!evalInto(p, p.exprs[op.expr], dot, v)) return walk(*op.node, dot);
      *var = std::move(v);
      return Flow::Normal;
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

tw::Result<void> executeTree(const Tree& t, const TreeMap& trees, Sink& out, const Value& data,
                             uint32_t slots) {
  Exec e(trees, out, slots);
  return e.run(t, data);
}

}  // namespace tw::tmpl
