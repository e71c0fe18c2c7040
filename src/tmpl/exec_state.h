// The executor's state, and the table of its work (internal to the exec
// units). One run of a page is one Exec; its members are split by what they
// do:
//   exec.cpp           running a tree: statements of the parsed form
//                      (text, actions, if/with, range, template calls), the
//                      compiled programs' statements, output and errors;
//   exec_eval.cpp      evaluation of pipelines, commands, fields and
//                      arguments on Values;
//   exec_call.cpp      calls of functions and built-ins, and/or;
//   exec_compiled.cpp  the compiled programs' expressions (program.h):
//                      texts, truths and equality.
// The small lookups that several units need or that the hot loops call
// (variables, plain terms, terms through the field slot caches) are
// defined here, so that they stay inline.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "tmpl/esc_funcs.h"
#include "tmpl/node.h"
#include "tmpl/program.h"
#include "tmpl/tmpl.h"

namespace tw::tmpl {

// Output is gathered into chunks of about this size before each sink write.
constexpr size_t kFlushAt = 8192;

enum class Flow { Normal, Break, Continue };

// What walking a node gives: how to go on, or the error that stops the run.
// Every statement of a page gives one, so the way on is a byte and the
// error, which ends the run, lives on the heap.
class [[nodiscard]] Step {
 public:
  Step(Flow f) : flow_(f) {}
  Step(tw::Error&& e) : err_(std::make_unique<tw::Error>(std::move(e))) {}
  Step(const tw::Error& e) : err_(std::make_unique<tw::Error>(e)) {}
  explicit operator bool() const { return !err_; }
  Flow operator*() const { return flow_; }
  const tw::Error& error() const { return *err_; }

 private:
  Flow flow_ = Flow::Normal;
  std::unique_ptr<tw::Error> err_;
};
// What evaluating gives: the value (a constant, a variable, a node's literal,
// or the caller's scratch slot), or the error.
using Eval = tw::Result<const Value*>;

class Exec {
 public:
  Exec(const TreeMap& trees, Sink& sink, uint32_t slots) : trees_(trees), sink_(sink), slots_(slots) {
    buf_.reserve(kFlushAt + 512);
  }

  tw::Result<void> run(const Tree& t, const Value& data);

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
  esc::ChainScratch escScratch_;  // for the escapers of printed values
  // The calendar fields of the time last printed by a layout: a row that
  // prints one time by several layouts works them out once.
  tw::Time civilTime_;
  tw::Civil civil_{};
  bool civilKnown_ = false;

  const tw::Civil& civilOf(const tw::Time& t) {
    if (!civilKnown_ || t.unix != civilTime_.unix || t.offset != civilTime_.offset) {
      civil_ = t.civil();
      civilTime_ = t;
      civilKnown_ = true;
    }
    return civil_;
  }

  bool stackExhausted() const {
    char here;
    return reinterpret_cast<uintptr_t>(&here) < stackLimit_;
  }

  // ---- output and errors ----

  tw::Result<void> flush();
  // Flow::Normal once the output is buffered or written.
  Step maybeFlush() {
    if (buf_.size() < kFlushAt) [[likely]]
      return Flow::Normal;
    return flushStep();
  }
  [[gnu::noinline]] Step flushStep();

  // The error at `at`, worded with where it happened in which template.
  [[gnu::cold, gnu::noinline]] tw::Error fail(const Node* at, const std::string& msg) const;

  // ---- variables ----

  // Compiled statements name their variables by one copy of each name,
  // so most matches are found by address; sizes and the byte after "$"
  // settle most others before the bytes are compared.
  static bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.data() == b.data()) return true;
    return a.size() < 2 || (a[1] == b[1] && a == b);
  }
  const Value* lookupVar(std::string_view name) {
    for (size_t i = vars_.size(); i > varBase_; i--)
      if (sameName(vars_[i - 1].first, name)) return &vars_[i - 1].second;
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

  // ---- statements (exec.cpp) ----

  Step callTree(const Tree& t, const Value& dot, const Node* at);
  Step walkList(const ListNode& l, const Value& dot);
  Step walk(const Node& n, const Value& dot);
  Step walkIfWith(const BranchNode& b, const Value& dot);
  // if / with, the condition's value already known when `simple` is set;
  // body and orElse run the two lists.
  template <class Body, class Else>
  Step ifWith(const BranchNode& b, const Value& dot, const Value* simple, Body&& body, Else&& orElse);
  Step walkRange(const RangeNode& r, const Value& dot);
  // body runs the loop's list on an element, orElse its else list.
  template <class Body, class Else>
  Step range(const RangeNode& r, const Value& dot, Body&& body, Else&& orElse);
  Step walkTemplate(const TemplateNode& t, const Value& dot);
  Step runBlock(const Program& p, uint32_t block, const Value& dot);
  // One op of a block. Only runBlock runs it, with it inlined: that loop is
  // where a compiled page spends its time.
  [[gnu::always_inline]] inline Step runOp(const Program& p, const Op& op, const Value& dot);

  // ---- compiled expressions (exec_compiled.cpp) ----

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
  bool evalInto(const Program& p, const Expr& e, const Value& dot, Value& out);
  // The truth of a condition: 1 or 0, or -1 where the general path must decide.
  int evalTruth(const Program& p, const Expr& e, const Value& dot);
  // Whether two operands of eq are equal: texts, integers or booleans of
  // the same kind; -1 for anything else.
  int equalTo(const Program& p, const Expr& a, const Expr& b, const Value& dot);
  // Appends the expression's text; false where the general path must decide
  // (what was appended is then to be dropped).
  bool evalText(const Program& p, const Expr& e, const Value& dot, std::string& out);

  // ---- evaluation (exec_eval.cpp) ----

  // Runs the pipeline's first `ncmds` commands (all by default). When the
  // caller has no use for the value (a statement that only declares or
  // assigns one variable), it is moved into the variable and nil returned.
  Eval evalPipeline(const PipeNode& p, const Value& dot, Value& out, size_t ncmds = SIZE_MAX,
                    bool used = true);
  static bool hasArgs(const CommandNode* c, const Value* final) { return final || (c && c->args.size() > 1); }
  tw::Result<void> notAFunction(const Node& first, const CommandNode* c, const Value* final) const;
  Eval evalCommand(const CommandNode& c, const Value& dot, const Value* final, Value& tmp);
  // Runs `first` as the head of a command whose other words are c's args
  // (none when c is null) followed by the piped value `final`, if any.
  Eval evalOperand(const Node& first, const CommandNode* c, const Value& dot, const Value* final, Value& tmp);
  // Fields ident[from..] of `recv`; the last one gets the command's other
  // arguments (and the piped value), which only methods of times accept.
  Eval evalFieldChain(const Value& dot, const Value& recv, const std::vector<std::string>& ident, size_t from,
                      const Node* at, const CommandNode* c, const Value* final, Value& tmp);
  Eval evalField(const Value& dot, const Value& recv, const std::string& name, const Node* at,
                 const CommandNode* withArgs, const Value* final, Value& tmp);
  // Evaluates the arguments of a time field (at most two) and hands them on.
  Eval timeMethod(const Value& dot, const tw::Time& t, const std::string& name, const Node* at,
                  const CommandNode* withArgs, const Value* final, Value& tmp);
  Eval evalArg(const Node& n, const Value& dot, Value& tmp);

  // ---- function calls (exec_call.cpp) ----

  // A call's arguments, made only as they are needed.
  class Args;
  tw::Result<void> collectArgs(const CommandNode* c, const Value& dot, const Value* final, Args& a);
  Eval evalFunction(const IdentifierNode& id, const CommandNode* c, const Value& dot, const Value* final,
                    Value& tmp);
  // and / or evaluate their arguments only as far as needed.
  Eval andOr(bool isOr, const IdentifierNode& id, const CommandNode* c, const Value& dot, const Value* final,
             Value& tmp);
};

}  // namespace tw::tmpl
