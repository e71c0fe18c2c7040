// The processor tick counts read from /proc/stat's first line.
#include "base/cpuidle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/fdbudget.h"

namespace tw {
namespace {

TEST(CpuTicks, FirstLineOfProcStat) {
  struct Row {
    std::string text;
    bool ok;
    uint64_t idle, total;
  } rows[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  100 2 30 400 5 6 7 8 9 10\ncpu0 1 2 3 4\n", true, 405, 558},
      // Older kernels give fewer fields; iowait counts with idle.
      {"cpu  1 2 3 4\n", true, 4, 10},
      {"cpu  1 2 3 4 5", true, 9, 15},
      // Only the all-processor line, and only numbers.
      {"cpu0 1 2 3 4\n", false, 0, 0},
      {"cpu  1 2 3\n", false, 0, 0},
      {"intr 1 2 3 4\n", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Row& r : rows) {
    auto t = parseCpuTicks(r.text.data(), r.text.size());
    ASSERT_EQ(t.has_value(), r.ok) << r.text;
    if (!t) continue;
    EXPECT_EQ(t->idle, r.idle) << r.text;
    EXPECT_EQ(t->total, r.total) << r.text;
  }
}

// Made with no descriptor to spare, the reader tells nothing at first, and
// once descriptors are back it reads the machine's idle time after all.
TEST(SpareCpu, AFirstLookThatRanOutIsNotKept) {
  if (::access("/proc/stat", R_OK) != 0) GTEST_SKIP() << "no /proc/stat here";
  std::optional<SpareCpu> spare;
  {
    test::DescriptorBudget none;
    spare.emplace();
    EXPECT_FALSE(spare->since().has_value());
  }
  // The first sample that reads sets the baseline; the answer comes once
  // a clock tick has gone by.
  (void)spare->since();
  std::optional<bool> answer;
  for (int i = 0; i < 100 && !answer; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    answer = spare->since();
  }
  EXPECT_TRUE(answer.has_value());
}

}  // namespace
}  // namespace tw
