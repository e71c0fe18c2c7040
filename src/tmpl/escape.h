// The hook through which a set prepares its pages for contextual HTML
// escaping. The set calls escapeTemplate once per page, under its lock, on a
// TreeMap that belongs to that page alone (a copy of every tree of the set),
// and afterwards only executes what is in that map; so the pass may rewrite
// any tree in it and add trees, and nothing else sees them.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "tmpl/node.h"
#include "tmpl/value.h"

namespace tw::tmpl {

// Prepares page `name` of `trees` for contextual escaping: rewrites its
// actions (and adds derived copies of called templates to `trees`). On failure
// nothing in `trees` is changed and the error names the template and line.
tw::Result<void> escapeTemplate(TreeMap& trees, const std::string& name);
// Escaping functions the rewritten trees call by name (names start with "_esc");
// nullptr for any other name.
const Func* findEscaper(std::string_view name);

}  // namespace tw::tmpl
