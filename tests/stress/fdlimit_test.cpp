// A server that runs out of descriptors: more clients than it may open
// files for. It logs each failed accept with its back-off, goes on serving
// the connections it has, takes the waiting ones as descriptors come free,
// and ends up as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "stress/stress.h"

namespace {

TEST(DescriptorLimit, FloodedServerLogsAcceptErrorsAndRecovers) {
  ASSERT_TRUE(stress::raiseFdLimit(4096));
  stress::Library lib;
  stress::Served srv(lib);
  rlimit low{64, 64};
  rlimit old{};
  ASSERT_EQ(::prlimit(srv.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  low.rlim_max = old.rlim_max;
  ASSERT_EQ(::prlimit(srv.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  ASSERT_LT(srv.idle().fds, 40) << "too little room under the limit for the test to mean anything";

  const int kFlood = 150;
  auto flood = stress::connectMany(srv.port(), kFlood);
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(flood[i]->send("GET /raw?flood=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  EXPECT_TRUE(stress::waitUntil([&] {
    return srv.server().err().find("http: Accept error: ") != std::string::npos;
  })) << "no accept error logged with "
      << kFlood << " clients and a limit of 64";

  // Each client gets its answer in turn: the first ones at once, the rest
  // as the ones before them leave and free their descriptors.
  for (int i = 0; i < kFlood; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    e2e::Reply r = flood[i]->read(false, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 307);
    EXPECT_EQ(r.get("Location"), "/raw/?flood=" + std::to_string(i));
    flood[i].reset();
  }
  srv.expectServing();

  // Every line: date, time, the message with its delay; the delay starts
  // at 5ms and doubles while accepting keeps failing, up to 1s.
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: .+; retrying in (\d+ms|1s))");
  std::istringstream err(srv.server().err());
  std::string l, prev;
  int lines = 0;
  for (std::smatch m; std::getline(err, l);) {
    SCOPED_TRACE(l);
    ASSERT_TRUE(std::regex_match(l, m, line));
    std::string d = m[1];
    static const std::vector<std::string> steps = {"5ms",   "10ms",  "20ms",  "40ms", "80ms",
                                                   "160ms", "320ms", "640ms", "1s"};
    auto at = std::find(steps.begin(), steps.end(), d);
    ASSERT_NE(at, steps.end());
    if (d != "5ms") {
      // Only straight after the step below it (or 1s again).
      EXPECT_TRUE(prev == *(at - 1) || (d == "1s" && prev == "1s")) << "after " << prev;
    }
    prev = d;
    ++lines;
  }
  std::cout << lines << " accept errors logged, the last retrying in " << prev << "\n";
  EXPECT_GT(lines, 0);
  srv.expectBackToIdle();
}

}  // namespace
