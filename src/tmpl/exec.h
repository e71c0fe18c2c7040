// Running a tree on a value (internal).
#pragma once

#include <cstdint>

#include "base/result.h"
#include "tmpl/node.h"
#include "tmpl/tmpl.h"

namespace tw::tmpl {

// {{template}} calls nest at most this deep; deeper is an execution error,
// well before the thread's stack could run out.
inline constexpr int kMaxTemplateDepth = 1000;

// Executes `t` with `data` as dot into `out`. {{template}} calls without a
// target are looked up in `trees`, which must not change meanwhile. Trees
// with a program run it; `slots` is the number of field slot caches their
// page's programs use (CompiledPage::slots).
tw::Result<void> executeTree(const Tree& t, const TreeMap& trees, Sink& out, const Value& data,
                             uint32_t slots = 0);

}  // namespace tw::tmpl
