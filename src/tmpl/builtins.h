// The functions built into the template language (internal).
#pragma once

#include <string_view>

namespace tw::tmpl {

enum Builtin : int {
  bAnd, bOr, bNot, bLen, bIndex, bSlice, bPrint, bPrintf, bPrintln, bEq, bNe, bLt, bLe, bGt, bGe,
  bHtml, bJs, bUrlquery, kBuiltinCount,
};

// The built-in's index, or -1.
int findBuiltin(std::string_view name);

}  // namespace tw::tmpl
