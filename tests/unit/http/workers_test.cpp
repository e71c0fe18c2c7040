#include "http/workers.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace tw::http {
namespace {

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <class F>
bool waitFor(F done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Events that hold their thread make the watcher add threads to the set;
// once they are over, a tidy round ends the added ones well before their
// idle timeout, and the round itself stops: the process goes idle.
TEST(Workers, TidyEndsTheAddedThreadsAndThenRests) {
  Workers w;
  ASSERT_TRUE(w.open());
  const size_t before = threadCount();
  std::atomic<int> done{0};
  std::vector<Fd> events;
  for (int i = 0; i < 6; i++) {
    Fd e(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = &done;
    ASSERT_EQ(::epoll_ctl(w.epollOf(0), EPOLL_CTL_ADD, e.get(), &ev), 0);
    events.push_back(std::move(e));
  }
  auto holdThread = [](void*, void* tag, uint32_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    static_cast<std::atomic<int>*>(tag)->fetch_add(1);
  };
  std::thread runner([&] { (void)w.run(holdThread, nullptr, &done); });

  size_t peak = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        peak = std::max(peak, threadCount());
        return done.load() == 6;
      },
      std::chrono::seconds(10)));
  // The runner serves the first set; each other set and the watcher have a
  // thread of their own.
  const size_t settled = before + w.sets() + 1;
  if (peak <= settled) {
    w.stop();
    runner.join();
    GTEST_SKIP() << "no thread was added (no processor to spare)";
  }

  // A thread the watcher was adding as the events ended may start after a
  // round, and on a busy machine long after; the next round reaches it.
  EXPECT_TRUE(waitFor(
      [&] {
        w.tidy();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return threadCount() <= settled;
      },
      std::chrono::seconds(5)))
      << threadCount() << " threads, " << settled << " expected";
  const double cpu = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_LT(cpuSeconds() - cpu, 0.05) << "the tidy round must end";

  w.stop();
  runner.join();
}

}  // namespace
}  // namespace tw::http
