// Request contexts: their own stack (as the stack guards see it), suspension
// and resumption on any thread, and a pool that gives stacks back.
#include "http/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "base/stack.h"

namespace tw::http {
namespace {

struct Probe {
  RequestContext* self = nullptr;
  int steps = 0;
  bool onOwnStack = true;
  stack::Span seen;
};

void body(void* arg) {
  auto* p = static_cast<Probe*>(arg);
  for (int i = 0; i < 3; i++) {
    char local;
    const stack::Span s = stack::current();
    const auto at = reinterpret_cast<uintptr_t>(&local);
    p->onOwnStack &= s.low <= at && at < s.high && s.high - s.low == StackPool::stackSize();
    p->seen = s;
    p->steps++;
    p->self->suspend();
  }
}

TEST(RequestContext, RunsOnItsOwnStackAndResumesOnAnyThread) {
  StackPool pool(2);
  constexpr int kContexts = 5;
  std::vector<Probe> probes(kContexts);
  std::vector<std::unique_ptr<RequestContext>> ctxs;
  for (auto& p : probes) {
    ctxs.push_back(RequestContext::make(pool, &body, &p));
    ASSERT_TRUE(ctxs.back());
    p.self = ctxs.back().get();
  }
  // Each step on another thread; all suspended at once in between.
  for (int step = 0; step < 4; step++) {
    std::thread([&] {
      for (auto& c : ctxs) EXPECT_EQ(c->run(), step == 3);
    }).join();
    for (auto& p : probes) EXPECT_EQ(p.steps, std::min(step + 1, 3));
    if (step < 3) {
      EXPECT_EQ(pool.mapped(), static_cast<size_t>(kContexts));
    }
  }
  for (auto& p : probes) EXPECT_TRUE(p.onOwnStack);
  EXPECT_NE(probes[0].seen.low, probes[1].seen.low);
  // Back on the thread's own stack once no context runs.
  char local;
  const auto at = reinterpret_cast<uintptr_t>(&local);
  EXPECT_TRUE(stack::current().low <= at && at < stack::current().high);
  // Ended contexts gave their stacks back; the pool keeps two of them.
  EXPECT_EQ(pool.mapped(), 2u);
  ctxs.clear();
  Probe again;
  auto c = RequestContext::make(pool, &body, &again);
  again.self = c.get();
  EXPECT_FALSE(c->run());
  EXPECT_EQ(pool.mapped(), 2u);  // a kept stack was reused
  while (!c->run()) {
  }
}

// Each lane gets back the stack it gave; the kept stacks stay within the
// pool's bound; tidying empties the lanes too, so their pages go back.
TEST(StackPool, LanesKeepTheirOwnStack) {
  StackPool pool(2);
  StackPool::Stack a = pool.take(1), b = pool.take(2);
  ASSERT_TRUE(a.low && b.low);
  pool.give(a);
  pool.give(b);
  StackPool::Stack a2 = pool.take(1), b2 = pool.take(2);
  EXPECT_EQ(a2.low, a.low);
  EXPECT_EQ(b2.low, b.low);

  // Three given back to one lane with room for two: one goes.
  StackPool::Stack c = pool.take(1);
  pool.give(a2);
  pool.give(b2);
  pool.give(c);
  EXPECT_EQ(pool.mapped(), 2u);

  StackPool::Stack d = pool.take(1);
  ASSERT_TRUE(d.low);
  d.low[d.size - 1] = 'x';
  pool.give(d);
  pool.releaseFree();
  // The lane no longer holds it; it comes from the shared list, emptied.
  StackPool::Stack e = pool.take(3), f = pool.take(3);
  EXPECT_TRUE(e.low == d.low || f.low == d.low);
  EXPECT_EQ(d.low[d.size - 1], 0);
  EXPECT_EQ(pool.mapped(), 2u);
  pool.give(e);
  pool.give(f);
}

}  // namespace
}  // namespace tw::http
