// Template source to trees (internal).
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "tmpl/node.h"
#include "tmpl/value.h"

namespace tw::tmpl {

// Parser nesting (control blocks inside each other, parenthesised pipelines)
// is capped so hostile input cannot exhaust the stack.
inline constexpr int kMaxParseDepth = 200;

// Parses one file. The first tree is the file's top level, named `name`; the
// others are its {{define}}s and {{block}}s in source order. Functions are
// resolved against the built-ins and `funcs`; any other name fails.
tw::Result<std::vector<std::unique_ptr<Tree>>> parseTemplate(std::string_view name, std::string_view text,
                                                             const FuncMap& funcs);

}  // namespace tw::tmpl
