// Bounds of the stack the calling code runs on: the thread's own, or the
// request context's while one runs on this thread (the context layer
// registers it around each switch). Recursive code uses this to stop while
// enough of the stack is left.
#pragma once

#include <cstdint>

namespace tw::stack {

// [low, high): the stack grows down towards low. {0, 0} when unknown.
struct Span {
  uintptr_t low = 0;
  uintptr_t high = 0;
  explicit operator bool() const { return low != 0 && high > low; }
};

// The stack the caller is running on.
Span current();

// Called by the context layer on the thread that is about to run a context
// on `s` (and with {} once it is back on its own stack).
void setRunning(Span s);

}  // namespace tw::stack
