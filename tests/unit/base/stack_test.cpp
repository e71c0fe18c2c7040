/*
 * Checks that the reported stack span is the calling thread's own, unless that thread has set
 * another as running.
 */
#include "base/stack.h"

#include <gtest/gtest.h>

#include <thread>

namespace tw::stack {
namespace {

bool holds(Span s, const void* p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  // An unset span holds nothing, and high is one past the last byte.
  return s && s.low <= a && a < s.high;
}

TEST(Stack, ThreadStackUnlessAContextIsRunning) {
  char local;
  EXPECT_TRUE(holds(current(), &local));
  std::thread([] {
    char other;
    EXPECT_TRUE(holds(current(), &other));
  }).join();

  alignas(16) static char fake[4096];
  const Span ctx{reinterpret_cast<uintptr_t>(fake), reinterpret_cast<uintptr_t>(fake) + sizeof fake};
  setRunning(ctx);
  EXPECT_EQ(current().low, ctx.low);
  EXPECT_EQ(current().high, ctx.high);
  // Another thread is not affected.
  std::thread([] {
    char other;
    EXPECT_TRUE(holds(current(), &other));
  }).join();
  // Without this reset the fake span would stay in force on this thread.
  setRunning({});
  EXPECT_TRUE(holds(current(), &local));
}

}  // namespace
}  // namespace tw::stack
