// The compiled form of a prepared page (internal): a pass after escaping
// turns each tree into blocks of flat operations, in which the shapes that
// pages print most (a field, a variable, a function of one, a printf of
// texts, a time by a layout) are evaluated without the general evaluator:
// field names resolve to slots once per record type, results of functions
// and times are written as text without a Value, and every layout is read
// once, here. Whatever an operation cannot finish (a value of another kind
// than its shape expects, a missing field, an argument of the wrong type)
// goes to the general executor with its node, before anything was written,
// so output and error texts are those of the tree walk.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tmpl/esc_funcs.h"
#include "tmpl/node.h"
#include "tmpl/time_fields.h"
#include "tmpl/tmpl.h"

namespace tw::tmpl {

// Dot or a variable, followed by record fields.
struct Term {
  std::string_view var;  // empty for dot
  std::vector<std::string_view> fields;
  uint32_t slot = 0;  // the slot cache of fields[0]; the others follow it
};

enum class ExprKind : uint8_t {
  Term,        // the term's value
  Literal,     // a constant of the tree
  Call,        // a function's text form on one argument
  Concat,      // printf of a format with only %s verbs, all arguments texts
  TimeFormat,  // a time term by a layout
  TimeUnix,    // a time term's .Unix
  FuncValue,   // a function of the set on one term, for a variable to hold
  // Conditions, evaluated for their truth alone:
  Eq,   // eq of two texts, integers or booleans
  Ne,   // ne of the same
  And,  // and / or of conditions, as far as needed
  Or,
  Not,
};

struct Expr {
  explicit Expr(ExprKind k) : kind(k) {}
  ExprKind kind;
  uint32_t term = 0;               // Term, TimeFormat, TimeUnix
  const Value* literal = nullptr;  // Literal
  const TextFunc* func = nullptr;  // Call
  const Func* fn = nullptr;        // FuncValue
  // Call, FuncValue, Not: one; Concat: one per verb; Eq, Ne: two; And, Or: any
  std::vector<uint32_t> args;
  // Concat: the text before each argument, then the text after the last.
  std::vector<std::string_view> texts;
  const TimeLayout* layout = nullptr;  // TimeFormat
};

enum class OpCode : uint8_t {
  Text,       // static text
  Print,      // an escaped term
  PrintText,  // an escaped expression that gives text
  Branch,     // if / with
  Range,
  Declare,  // $x := expression
  Assign,   // $x = expression
  Walk,     // the node, by the general executor
  Break,
  Continue,
};

inline constexpr uint32_t kNoBlock = UINT32_MAX;

struct Op {
  OpCode code;
  bool hasCond = false;  // Branch: the condition is exprs[expr]
  uint8_t nesc = 0;
  esc::Escaper esc[4] = {};
  const Node* node = nullptr;
  std::string_view text;                          // Text; Declare, Assign: the variable's name
  uint32_t expr = 0;                              // Print, PrintText, Declare, Assign, Branch with hasCond
  uint32_t body = kNoBlock, elseBody = kNoBlock;  // Branch, Range
};

// One tree's program: blocks[0] is its top level.
struct Program {
  std::vector<std::vector<Op>> blocks;
  std::vector<Term> terms;
  std::vector<Expr> exprs;
  std::vector<std::unique_ptr<TimeLayout>> layouts;
};

// Every program of a prepared page. The trees point at theirs (Tree::program)
// for as long as this lives.
struct CompiledPage {
  std::vector<std::unique_ptr<Program>> programs;
  uint32_t slots = 0;  // field slot caches an execution needs
};

// Compiles every tree of `trees` (escaped and with names resolved) and
// points each at its program. `funcs` is the set's function table, whose
// entries the trees' identifiers point into; `textForms` their text forms.
std::unique_ptr<CompiledPage> compilePage(TreeMap& trees, const FuncMap& funcs, const TextFuncMap& textForms);

}  // namespace tw::tmpl
