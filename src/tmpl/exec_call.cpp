// The executor's calls: functions of the set, the escapers a prepared page
// names, built-ins, and the and/or that evaluate only as far as needed.
#include <new>
#include <span>

#include "tmpl/builtins.h"
#include "tmpl/esc_funcs.h"
#include "tmpl/escape.h"
#include "tmpl/exec_state.h"

namespace tw::tmpl {

// A call's arguments: the first few in place, made only as they are
// needed (most calls have two or three), the rest on the heap.
class Exec::Args {
 public:
  Args() = default;
  // A member-wise copy would duplicate the raw bytes of live Values, and both destructors would
  // then destroy them.
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  ~Args() {
    // After a move to the heap this still runs for the moved-from Values in place, because
    // inlineUsed_ keeps its count.
    for (size_t i = 0; i < inlineUsed_; i++) inl()[i].~Value();
  }
  // The reference is good only until the next call, which may move every argument to the heap;
  // collectArgs therefore finishes one argument before asking for the next slot.
  Value& slot() {
    if (heap_.empty() && inlineUsed_ < kInline) return *new (inl() + inlineUsed_++) Value();
    // span() must hand out one contiguous run, so the seventh argument moves the six in place to
    // the heap, with room reserved for twelve.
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

// Gathers the written arguments from args[1] on (args[0] is the function itself) and puts the
// piped value last, so {{x | f 1}} calls f with 1, then x.
tw::Result<void> Exec::collectArgs(const CommandNode* c, const Value& dot, const Value* final, Args& a) {
  size_t n = c ? c->args.size() : 0;
  for (size_t i = 1; i < n; i++) {
    Value& s = a.slot();
    Eval v = evalArg(*c->args[i], dot, s);
    if (!v) return v.error();
    // evalArg may answer with a pointer to a value elsewhere and leave the slot empty; only then
    // is a copy needed.
    if (*v != &s) s = **v;
  }
  if (final) a.slot() = *final;
  return {};
}

// A function already noted in the node wins, then a built-in noted there. Only when neither is set
// is the name looked up, which is how the "_esc" names of a prepared page are found.
Eval Exec::evalFunction(const IdentifierNode& id, const CommandNode* c, const Value& dot, const Value* final,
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
    // Without a command (evalArg passes none) there are no written arguments. A count of one
    // without a piped value thus means c is set and args[1] exists.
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
  // These must branch off before any argument is evaluated, since later ones may have to stay
  // unevaluated.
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

// Gives the deciding argument itself, not a bool: {{or "" "x"}} passes over the empty text and
// yields "x". If none decides, the last one is the result, the piped value counting as last.
Eval Exec::andOr(bool isOr, const IdentifierNode& id, const CommandNode* c, const Value& dot,
                 const Value* final, Value& tmp) {
  size_t nargs = c ? c->args.size() - 1 : 0;
  if (nargs + (final ? 1 : 0) == 0)
    return fail(&id, "wrong number of args for " + id.name + ": want at least 1 got 0");
  Value t;
  const Value* v = nullptr;
  for (size_t i = 1; i <= nargs; i++) {
    Eval r = evalArg(*c->args[i], dot, t);
    if (!r) return r;
    v = *r;
    // One test serves both: "or" stops at the first true argument, "and" at the first false one.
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

}  // namespace tw::tmpl
