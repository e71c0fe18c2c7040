// The executor's evaluation of pipelines, commands, field chains (and the
// methods of times) and arguments on Values.
#include <algorithm>

#include "tmpl/builtins.h"
#include "tmpl/exec_state.h"
#include "tmpl/time_fields.h"

namespace tw::tmpl {

// Runs the first `ncmds` commands, each getting the value before it as its last argument; walk
// passes fewer than all to leave out the trailing escapers. The result may point to `out` or to a
// value elsewhere. At least one command must run, since v is null until then.
Eval Exec::evalPipeline(const PipeNode& p, const Value& dot, Value& out, size_t ncmds, bool used) {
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
      // With three commands the first writes t[0], the second reads it and writes t[1], and the
      // third reads that and writes `out`.
      Eval r = evalCommand(*p.cmds[i], dot, v, i + 1 == n ? out : t[k]);
      if (!r) return r;
      v = *r;
      k ^= 1;
    }
  }
  if (!p.decl.empty() && v != &out) {
    // Declarations may grow the variable stack that v points into.
    Value copy = *v;
    // Goes through `copy` because v could lie inside the value that `out` holds, which the
    // assignment replaces.
    out = std::move(copy);
    v = &out;
  }
  // The step above has made v point to `out`, so with one name and no reader the value can be
  // moved into the variable instead of copied. `out` is then spent, hence the nil returned in its
  // place.
  if (!used && p.decl.size() == 1) {
    const auto& d = p.decl[0];
    if (p.isAssign) {
      if (auto set = setVar(d.get(), d->ident[0], std::move(out)); !set) return set.error();
    } else {
      vars_.emplace_back(d->ident[0], std::move(out));
    }
    return &kNilValue;
  }
  // Each name gets the same value; for a range that declares its names, these are the places its
  // loop later overwrites with index and element. New variables stay on the stack after the
  // return, until the enclosing block or template call cuts it back to its mark.
  for (const auto& d : p.decl) {
    if (p.isAssign) {
      if (auto set = setVar(d.get(), d->ident[0], *v); !set) return set.error();
    } else {
      vars_.emplace_back(d->ident[0], *v);
    }
  }
  return v;
}

tw::Result<void> Exec::notAFunction(const Node& first, const CommandNode* c, const Value* final) const {
  if (hasArgs(c, final)) return fail(&first, "can't give argument to non-function " + first.str());
  return {};
}

Eval Exec::evalCommand(const CommandNode& c, const Value& dot, const Value* final, Value& tmp) {
  return evalOperand(*c.args[0], &c, dot, final, tmp);
}

// The result may point into `tmp`, dot, a variable or the tree itself, so it must be used or
// copied before any of these changes. `tmp` is written only when a value has to be made. With `c`
// and `final` null the operand is evaluated without arguments.
Eval Exec::evalOperand(const Node& first, const CommandNode* c, const Value& dot, const Value* final,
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
      // ident[0] is the variable's name and the rest are fields, so $x.A.B starts its field chain
      // at index 1.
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
        // The result may point into `copy`, which ends with this block, so it is moved out through
        // `tmp`.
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
    // As a command nil is an error, while as an argument evalArg accepts it: {{nil}} fails, but
    // {{eq .X nil}} gets as far as the call.
    case NodeType::Nil: return fail(&first, "nil is not a command");
    // What is left is dot and the literals, which evalArg answers directly. The node types it
    // would send back here have their own cases above, so the two cannot call each other
    // endlessly.
    default:
      if (auto ok = notAFunction(first, c, final); !ok) return ok.error();
      return evalArg(first, dot, tmp);
  }
}

// Follows the names from ident[from] on, each step reading the value the last one found. Arguments
// belong to the last name alone: in .T.Format "2006", T is looked up without any.
Eval Exec::evalFieldChain(const Value& dot, const Value& recv, const std::vector<std::string>& ident,
                          size_t from, const Node* at, const CommandNode* c, const Value* final, Value& tmp) {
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

// A missing field is an error on a record but nil on a map, and any field of nil is nil again. So
// .M.x.y gives nil when the map M has no x, rather than failing. A field found is returned in
// place and lives only as long as `recv`.
Eval Exec::evalField(const Value& dot, const Value& recv, const std::string& name, const Node* at,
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

// `t` refers into the receiver while the arguments are evaluated, which is one reason evalOperand
// copies a variable before a call with arguments.
Eval Exec::timeMethod(const Value& dot, const tw::Time& t, const std::string& name, const Node* at,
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
      // Checked before the write, as argv has two places. Too few arguments are not caught here;
      // timeField gets the actual count through the span.
      if (argc == 2) return fail(at, "wrong number of args for " + name);
      Eval a = evalArg(*withArgs->args[i], dot, argv[argc]);
      if (!a) return a;
      if (*a != &argv[argc]) argv[argc] = **a;
      argc++;
    }
    if (final) {
      if (argc == 2) return fail(at, "wrong number of args for " + name);
      // The piped value comes after the written ones, as in collectArgs.
      argv[argc++] = *final;
    }
  }
  Eval r = timeField(t, name, std::span<const Value>(argv, argc), tmp);
  if (!r) return fail(at, r.error().text());
  return r;
}

// Constants, literals and dot are returned where they lie, without touching `tmp`; callers compare
// the result with &tmp to learn whether a copy is needed.
Eval Exec::evalArg(const Node& n, const Value& dot, Value& tmp) {
  switch (n.type) {
    case NodeType::Dot: return &dot;
    case NodeType::Nil: return &kNilValue;
    case NodeType::Bool: return static_cast<const BoolNode&>(n).val ? &kTrueValue : &kFalseValue;
    case NodeType::Number: return &static_cast<const NumberNode&>(n).value;
    case NodeType::String: return &static_cast<const StringNode&>(n).value;
    case NodeType::Pipe: return evalPipeline(static_cast<const PipeNode&>(n), dot, tmp);
    case NodeType::Field:
    case NodeType::Variable:
      // A null here only means that the short way did not settle it; evalOperand then evaluates
      // the term in full and reports any error.
      if (const Value* simple = simpleTerm(n, dot)) return simple;
      [[fallthrough]];
    case NodeType::Chain:
    case NodeType::Identifier:
      // Evaluated as a command of its own with no arguments.
      return evalOperand(n, nullptr, dot, nullptr, tmp);
    default: return fail(&n, "can't handle argument " + n.str());
  }
}

}  // namespace tw::tmpl
