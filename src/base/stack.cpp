#include "base/stack.h"

#include <pthread.h>

namespace tw::stack {

namespace {

Span threadStack() {
  pthread_attr_t a;
  if (pthread_getattr_np(pthread_self(), &a) != 0) return {};
  void* addr = nullptr;
  size_t size = 0;
  int r = pthread_attr_getstack(&a, &addr, &size);
  pthread_attr_destroy(&a);
  if (r != 0) return {};
  auto low = reinterpret_cast<uintptr_t>(addr);
  return {low, low + size};
}

// Per thread: its own stack (learnt once) and the context stack running on
// it, if any. Both are reached only through the functions below, which are
// kept out of line so no caller's frame holds a thread-local address across
// a context switch that may move it to another thread.
thread_local Span running;

}  // namespace

[[gnu::noinline]] Span current() {
  if (running) return running;
  thread_local const Span own = threadStack();
  return own;
}

[[gnu::noinline]] void setRunning(Span s) { running = s; }

}  // namespace tw::stack
