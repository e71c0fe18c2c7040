// The executor's evaluation of compiled expressions (program.h): terms
// through the field slot caches, texts, truths and equality, each giving
// up where the general evaluation must decide.
#include <charconv>

#include "tmpl/builtins.h"
#include "tmpl/exec_state.h"
#include "tmpl/program.h"

namespace tw::tmpl {

// On false, `out` is left as it was, and the caller falls back to walking the node. runOp counts
// on this when it passes a live variable as `out`.
bool Exec::evalInto(const Program& p, const Expr& e, const Value& dot, Value& out) {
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
      // The text is built aside because the expression may read the very variable that `out` is,
      // as in an assignment that appends to its own old text. The scratch strings are used as a
      // stack, so each take is matched by one decrement, on failure too.
      std::string& s = takeScratch();
      bool ok = evalText(p, e, dot, s);
      if (ok) out.setText(s);
      scratchUsed_--;
      return ok;
    }
    case ExprKind::FuncValue: {
      // The argument may lie in `out` itself, so `out` is assigned only after the function has
      // returned.
      const Value* a = evalValue(p, p.exprs[e.args[0]], dot);
      if (!a) return false;
      // A failure is left for the general path to call again and report.
      tw::Result<Value> r = (*e.fn)(std::span<const Value>(a, 1));
      if (!r) return false;
      out = std::move(*r);
      return true;
    }
    default: return false;
  }
}

// Gives 1 for true, 0 for false and -1 for "cannot tell here". With -1, runOp turns to the general
// evaluation, so the -1 must be passed on and never treated as a truth value.
int Exec::evalTruth(const Program& p, const Expr& e, const Value& dot) {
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
      // Negating -1 directly would give 0, turning "cannot tell" into false.
      return t < 0 ? -1 : !t;
    }
    case ExprKind::And:
    case ExprKind::Or: {
      // Both stop at the first argument that settles them, as the
      // built-ins do.
      const int settles = e.kind == ExprKind::Or ? 1 : 0;
      for (uint32_t a : e.args) {
        int t = evalTruth(p, p.exprs[a], dot);
        // An undecided argument ends the search as well, since going on could let a later argument
        // settle what an earlier one should have. For "or", 0 then 1 gives 1, 1 then -1 gives 1
        // without looking at the second, and 0 then -1 gives -1.
        if (t < 0 || t == settles) return t;
      }
      // No argument settled it, so the result is the opposite: 0 for "or", 1 for "and".
      return !settles;
    }
    case ExprKind::Eq:
    case ExprKind::Ne: {
      int t = equalTo(p, p.exprs[e.args[0]], p.exprs[e.args[1]], dot);
      return t < 0 ? -1 : e.kind == ExprKind::Eq ? t : !t;
    }
    // Only a variable is set to one: never a condition.
    case ExprKind::FuncValue: return -1;
  }
  return -1;
}

// Answers 1, 0 or -1 like evalTruth. Only two strings, two ints or two bools are compared as
// values; other kinds and mixed pairs give -1, so the built-in decides or reports the error.
int Exec::equalTo(const Program& p, const Expr& a, const Expr& b, const Value& dot) {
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
  // evalText would turn the number into digits, and a time at 5 would then equal the text "5".
  if (a.kind == ExprKind::TimeUnix || b.kind == ExprKind::TimeUnix) return -1;
  if (isValue(a) || isValue(b)) {
    // A made text against a text that lies in the data: compared where it lies.
    const Value* y = evalValue(p, isValue(a) ? a : b, dot);
    if (!y || y->kind() != Kind::String) return -1;
    std::string& x = takeScratch();
    // Equality is symmetric, so whichever side is the made text goes into the scratch string.
    int t = evalText(p, isValue(a) ? b : a, dot, x) ? x == y->asString() : -1;
    scratchUsed_--;
    return t;
  }
  std::string& x = takeScratch();
  std::string& y = takeScratch();
  // If the first text fails the second is not made, yet both strings were taken and both are given
  // back below.
  int t = evalText(p, a, dot, x) && evalText(p, b, dot, y) ? x == y : -1;
  scratchUsed_ -= 2;
  return t;
}

// Appends to `out` and never clears it. On false, part of the text may already be there, so the
// caller must cut it back, as runOp does for PrintText, or drop the string.
bool Exec::evalText(const Program& p, const Expr& e, const Value& dot, std::string& out) {
  switch (e.kind) {
    case ExprKind::Term:
    case ExprKind::Literal: {
      const Value* v = evalValue(p, e, dot);
      // Only strings count as text here; a number or nil is left to the general path.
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
      // The inner text needs a string of its own, because `out` may already hold earlier output
      // that the function must not see as its input.
      std::string& s = takeScratch();
      bool ok = evalText(p, a, dot, s) && e.func->callText(out, s);
      scratchUsed_--;
      return ok;
    }
    case ExprKind::Concat:
      // There is one more fixed text than arguments, one before each and one at the end: texts "<"
      // and ">" around the argument "a" give "<a>".
      for (size_t i = 0; i < e.args.size(); i++) {
        out += e.texts[i];
        if (!evalText(p, p.exprs[e.args[i]], dot, out)) return false;
      }
      out += e.texts.back();
      return true;
    case ExprKind::TimeFormat: {
      const Value* v = evalTerm(p.terms[e.term], dot);
      if (!v || v->kind() != Kind::Time) return false;
      const tw::Time t = v->asTime();
      e.layout->append(out, t, civilOf(t));
      return true;
    }
    case ExprKind::TimeUnix: {
      const Value* v = evalTerm(p.terms[e.term], dot);
      if (!v || v->kind() != Kind::Time) return false;
      // A 64-bit integer takes at most 20 characters with its sign, so to_chars has room enough.
      // It writes no terminator, hence the append up to r.ptr.
      char digits[24];
      auto r = std::to_chars(digits, digits + sizeof digits, v->asTime().unix);
      out.append(digits, r.ptr);
      return true;
    }
    default: return false;  // conditions are no texts
  }
  return false;
}

}  // namespace tw::tmpl
