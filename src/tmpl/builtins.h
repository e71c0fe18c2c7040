// The functions built into the template language (internal): their name
// table, and the built-ins that work on already evaluated arguments. and / or
// stay with the executor, which evaluates their arguments only as needed.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "tmpl/value.h"

namespace tw::tmpl {

enum Builtin : int {
  bAnd,
  bOr,
  bNot,
  bLen,
  bIndex,
  bSlice,
  bPrint,
  bPrintf,
  bPrintln,
  bEq,
  bNe,
  bLt,
  bLe,
  bGt,
  bGe,
  bHtml,
  bJs,
  bUrlquery,
  kBuiltinCount,
};

// The built-in's index, or -1.
int findBuiltin(std::string_view name);

// Constants that evaluation hands out by address instead of making a Value.
extern const Value kNilValue;
extern const Value kTrueValue;
extern const Value kFalseValue;

// Runs built-in `b` (any but and / or) on its arguments. The result is one
// of the constants above or lives in `tmp`. An error is its bare message
// ("wrong number of args for len: want 1 got 2", "error calling index: ...");
// the caller adds where in the template it happened.
tw::Result<const Value*> callBuiltin(Builtin b, std::span<const Value> args, Value& tmp);

}  // namespace tw::tmpl
