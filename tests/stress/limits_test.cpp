// The server at the edges of what the machine gives it: out of descriptors,
// out of address space for request stacks, asked to stop while downloads
// run, and fed chunk framing past what can be trusted. One row per edge:
// how the edge is reached, the replies that are right there (the true
// reply, or 503 "Service Unavailable" with Retry-After: 1; never a wrong
// status for a resource that exists, never a connection closed with
// nothing written), and that the server is as before once the edge is
// gone, or, for a stop, that it ends cleanly.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress.h"

namespace {

using namespace std::chrono_literals;
using ConnList = std::vector<std::unique_ptr<e2e::Conn>>;

bool underAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// The reply for a request the server cannot serve for want of resources.
::testing::AssertionResult unavailable(const e2e::Reply& r) {
  if (r.statusLine == "HTTP/1.1 503 Service Unavailable" && r.get("Retry-After") == "1" &&
      r.get("Content-Type") == "text/plain; charset=utf-8" && r.body == "Service Unavailable\n") {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "not the 503 reply: " << r.statusLine << " Retry-After: \"" << r.get("Retry-After")
         << "\", body \"" << r.body.substr(0, 200) << "\"";
}

// The parts of a reply that must not change with the server's load.
std::string essence(const e2e::Reply& r) {
  return r.statusLine + "\nContent-Type: " + r.get("Content-Type") + "\n\n" + r.body;
}

std::string request(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// Waits until the server's descriptor count has not moved for a while.
void waitForSteadyDescriptors(const stress::Served& s) {
  int last = -1, same = 0;
  stress::waitUntil(
      [&] {
        int now = s.now().fds;
        same = now == last ? same + 1 : 0;
        last = now;
        return same >= 6;
      },
      20s);
}

// Reads from each connection until it has `want` bytes or has ended;
// gives what each received.
std::vector<std::string> readFirstBytes(const ConnList& conns, size_t want, std::chrono::seconds bound) {
  std::vector<std::string> got(conns.size());
  std::vector<bool> open(conns.size(), true);
  auto deadline = std::chrono::steady_clock::now() + bound;
  size_t left = conns.size();
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (open[i]) {
        fds.push_back({conns[i]->fd(), POLLIN, 0});
        which.push_back(i);
      }
    }
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      size_t i = which[k];
      char buf[4096];
      ssize_t n = ::recv(fds[k].fd, buf, std::min(sizeof buf, want - got[i].size()), MSG_DONTWAIT);
      if (n > 0) got[i].append(buf, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN) || got[i].size() >= want) {
        open[i] = false;
        --left;
      }
    }
  }
  return got;
}

// n clients that ask for a big image page and stop reading after its first
// bytes; gives what each received of them (64 bytes at most).
std::vector<std::string> stalledPageCrowd(const stress::Served& srv, int n, ConnList& crowd) {
  for (int i = 0; i < n; ++i) {
    crowd.push_back(std::make_unique<e2e::Conn>(srv.port(), stress::kSmallReceiveBuffer));
    EXPECT_TRUE(crowd.back()->send(request("/browse/disc.iso/MANY/")));
  }
  return readFirstBytes(crowd, 64, 60s);
}

// ---- the edges ---------------------------------------------------------------

// A server allowed 256 descriptors, flooded by 400 connections that hold
// theirs: requests on connections it kept from before get their true
// reply, or 503 when a file cannot be opened for want of descriptors.
void descriptorFlood(const stress::Library& lib) {
  ASSERT_TRUE(stress::raiseFdLimit(4096));
  stress::Served srv(lib, {{RLIMIT_NOFILE, 256, 256}});
  const std::vector<std::string> targets = {"/",
                                            "/browse/disc.iso/",
                                            "/browse/disc.iso/DOCS/",
                                            "/file/disc.iso/README.TXT",
                                            "/raw/readme.txt",
                                            "/static/style.css"};
  ConnList kept;
  std::vector<std::string> want;
  for (const auto& t : targets) {
    kept.push_back(std::make_unique<e2e::Conn>(srv.port()));
    ASSERT_TRUE(kept.back()->send(request(t)));
    e2e::Reply r = kept.back()->read();
    ASSERT_EQ(r.status, 200) << t;
    ASSERT_FALSE(r.closed) << t;
    want.push_back(essence(r));
  }

  ConnList flood;
  for (int i = 0; i < 400; ++i) flood.push_back(std::make_unique<e2e::Conn>(srv.port()));
  waitForSteadyDescriptors(srv);

  std::map<std::string, int> seen;
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < targets.size(); ++i) {
      if (!kept[i]) continue;
      SCOPED_TRACE(targets[i] + ", round " + std::to_string(round));
      ASSERT_TRUE(kept[i]->send(request(targets[i])));
      e2e::Reply r = kept[i]->read(false, 15s);
      ASSERT_NE(r.status, 0) << "no reply on a kept connection";
      if (r.status == 503) {
        EXPECT_TRUE(unavailable(r));
        seen["503"]++;
      } else {
        EXPECT_TRUE(essence(r) == want[i])
            << "a wrong reply: " << r.statusLine << ", body \"" << r.body.substr(0, 120) << "\"";
        seen[std::to_string(r.status)]++;
      }
      if (r.closed) kept[i].reset();
    }
  }
  for (const auto& [status, n] : seen) std::cout << n << " x " << status << " ";
  std::cout << "on kept connections under the flood\n";

  flood.clear();
  kept.clear();
  srv.expectServing();
  srv.expectBackToIdle();
}

// Stalled page renders each hold a request stack; under an address-space
// limit new stacks soon cannot be mapped. Every connection still gets a
// reply, the stalled ones 200 and the rest 503.
void stacksExhausted(const stress::Library& lib) {
  if (underAddressSanitizer()) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  ASSERT_TRUE(stress::raiseFdLimit(8192));
  stress::Served srv(lib);
  // Room for the threads a burst may add and some hundreds of stacks, far
  // fewer than the crowd needs.
  const rlim_t extra = rlim_t{1536} << 20;
  rlim_t size = 0;
  {
    std::ifstream st("/proc/" + std::to_string(srv.pid()) + "/status");
    std::string line;
    while (std::getline(st, line)) {
      if (line.rfind("VmSize:", 0) == 0) size = std::stoull(line.substr(7)) << 10;
    }
  }
  ASSERT_GT(size, 0u);
  rlimit as{size + extra, size + extra};
  ASSERT_EQ(::prlimit(srv.pid(), RLIMIT_AS, &as, nullptr), 0);

  const int kCrowd = 2500;
  ConnList crowd;
  std::vector<std::string> got = stalledPageCrowd(srv, kCrowd, crowd);
  int ok = 0, unavailableCount = 0, silent = 0, other = 0;
  for (int i = 0; i < kCrowd; ++i) {
    const std::string& g = got[i];
    if (g.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) {
      ok++;
    } else if (g.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0) {
      unavailableCount++;
    } else if (g.empty()) {
      silent++;
    } else if (other++ < 5) {
      ADD_FAILURE() << "client " << i << " got \"" << g << "\"";
    }
  }
  std::cout << ok << " x 200 (stalled), " << unavailableCount << " x 503, " << silent << " with nothing, "
            << other << " other of " << kCrowd << "\n";
  EXPECT_EQ(silent, 0) << "connections closed (or left) with nothing written";
  EXPECT_EQ(other, 0);
  EXPECT_GT(unavailableCount + silent, 0) << "the limit never bit: the case shows nothing";

  crowd.clear();
  as = {RLIM_INFINITY, RLIM_INFINITY};
  ::prlimit(srv.pid(), RLIMIT_AS, &as, nullptr);
  srv.expectServing();
  srv.expectBackToIdle();
}

// An image page made from its listing holds no descriptor while its client
// reads slowly: 600 such clients at a limit of 1024 leave the listener
// taking new ones (counted as one descriptor each, with their connections,
// they would eat into the reserve and pause it).
void stalledImagePagesHoldNoDescriptor(const stress::Library& lib) {
  ASSERT_TRUE(stress::raiseFdLimit(4096));
  stress::Served srv(lib, {{RLIMIT_NOFILE, 1024, 1024}});
  const int kCrowd = 600;
  ConnList crowd;
  std::vector<std::string> got = stalledPageCrowd(srv, kCrowd, crowd);
  int ok = static_cast<int>(std::count_if(
      got.begin(), got.end(), [](const std::string& g) { return g.rfind("HTTP/1.1 200 OK\r\n", 0) == 0; }));
  EXPECT_EQ(ok, kCrowd);
  waitForSteadyDescriptors(srv);
  EXPECT_LT(srv.now().fds, kCrowd + 100) << "the stalled pages hold descriptors";

  auto start = std::chrono::steady_clock::now();
  srv.expectServing();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a new client waited";
  EXPECT_EQ(srv.server().err().find("Not accepting"), std::string::npos) << srv.server().err();

  crowd.clear();
  srv.expectBackToIdle();
}

// A client that reads a download a little at a time.
struct SlowDownload {
  std::unique_ptr<e2e::Conn> conn;
  std::string target, range, want;
  std::string got;  // all bytes received: head and body
};

// The download's bytes as far as they have come: head, then body.
void readSome(SlowDownload& d, size_t most) {
  char buf[16384];
  size_t n = 0;
  while (n < most) {
    pollfd p{d.conn->fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    ssize_t r = ::recv(d.conn->fd(), buf, std::min(sizeof buf, most - n), 0);
    if (r <= 0) return;
    d.got.append(buf, static_cast<size_t>(r));
    n += static_cast<size_t>(r);
  }
}

std::string bodyOf(const std::string& whole) {
  size_t end = whole.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : whole.substr(end + 4);
}

std::vector<SlowDownload> startDownloads(const stress::Served& srv) {
  const std::string big = stress::pattern(stress::Library::kBigSize);
  std::vector<SlowDownload> v;
  v.push_back({nullptr, "/raw/big.bin", "", big, ""});
  v.push_back({nullptr, "/file/disc.iso/BIG.BIN", "", big, ""});
  v.push_back({nullptr, "/raw/big.bin", "bytes=1000-1999999", big.substr(1000, 1999000), ""});
  for (auto& d : v) {
    d.conn = std::make_unique<e2e::Conn>(srv.port(), stress::kSmallReceiveBuffer);
    std::string head = "GET " + d.target + " HTTP/1.1\r\nHost: x\r\n";
    if (!d.range.empty()) head += "Range: " + d.range + "\r\n";
    EXPECT_TRUE(d.conn->send(head + "\r\n"));
  }
  // Each is under way: its head and some of its body have come.
  for (auto& d : v) {
    stress::waitUntil(
        [&] {
          readSome(d, 4096);
          return d.got.find("\r\n\r\n") != std::string::npos && bodyOf(d.got).size() > 1000;
        },
        10s);
    EXPECT_GT(bodyOf(d.got).size(), 1000u) << d.target;
  }
  return v;
}

// Whether a new connection can be made and gets a reply.
bool servesNewConnection(int port) {
  try {
    e2e::Conn c(port);
    return c.send(request("/raw/readme.txt")) && c.read(false, 1s).status != 0;
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// SIGTERM while three downloads are read slowly: the listener goes at once,
// an idle kept connection is closed, the downloads finish byte for byte,
// then the process exits 0 with one log line.
void stopDuringDownloads(const stress::Library& lib) {
  stress::Served srv(lib);
  e2e::Conn idle(srv.port());
  ASSERT_TRUE(idle.send(request("/raw/readme.txt")));
  ASSERT_EQ(idle.read().status, 200);
  std::vector<SlowDownload> downloads = startDownloads(srv);
  const std::string errBefore = srv.server().err();

  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(srv.server().waitExit(0ms), -1) << "the process ended with downloads in flight";
  EXPECT_FALSE(servesNewConnection(srv.port())) << "a new connection was still served after the signal";
  EXPECT_TRUE(idle.waitClosed(2s)) << "an idle kept connection stayed open";

  // Slowly: 16 KiB every 10 ms.
  auto deadline = std::chrono::steady_clock::now() + 25s;
  for (bool more = true; more && std::chrono::steady_clock::now() < deadline;) {
    more = false;
    for (auto& d : downloads) {
      if (bodyOf(d.got).size() < d.want.size()) {
        readSome(d, 16384);
        more = true;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  for (auto& d : downloads) {
    SCOPED_TRACE(d.target + " " + d.range);
    std::string body = bodyOf(d.got);
    EXPECT_EQ(body.size(), d.want.size());
    EXPECT_TRUE(body == d.want) << "the body differs from the file";
  }
  EXPECT_EQ(srv.server().waitExit(10s), 0);
  std::vector<std::string> logged = lines(srv.server().err().substr(errBefore.size()));
  ASSERT_EQ(logged.size(), 1u) << srv.server().err();
  EXPECT_TRUE(std::regex_match(logged[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+)"))) << logged[0];
}

// SIGINT while downloads are stalled keeps the process waiting for them; a
// second signal ends it at once.
void secondSignalEndsAtOnce(const stress::Library& lib) {
  stress::Served srv(lib);
  std::vector<SlowDownload> downloads = startDownloads(srv);
  ASSERT_EQ(::kill(srv.pid(), SIGINT), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(srv.server().waitExit(0ms), -1) << "the first signal did not wait for the downloads";
  ASSERT_EQ(::kill(srv.pid(), SIGTERM), 0);
  EXPECT_NE(srv.server().waitExit(1s), -1) << "the second signal did not end the process";
}

// Chunk framing that cannot be trusted ends the connection after the
// reply, at once; the request sent after it is never answered.
void chunkFramingPastItsLimits(const stress::Library& lib) {
  stress::Served srv(lib);
  const std::string post = "POST /raw?a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string smuggled = "GET /raw?smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Chunked {
    std::string name, body;
  } cases[] = {
      {"size of 2^63", "8000000000000000\r\nabc\r\n0\r\n\r\n" + smuggled},
      {"size of 2^64 - 1", "ffffffffffffffff\r\nabc\r\n0\r\n\r\n" + smuggled},
      {"quoted extension left open", "3;a=\"abc\r\nabc\r\n0\r\n\r\n" + smuggled},
      {"quoted extension left open in a later chunk", "1\r\na\r\n3;a=\"abc\r\nabc\r\n0\r\n\r\n" + smuggled},
      {"extension bytes going on", "3;a=" + std::string(8 * 1024, 'x')},
      // Not broken, but past what is skipped: known at its size line.
      {"size of 2^63 - 1", "7fffffffffffffff\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Conn conn(srv.port());
    ASSERT_TRUE(conn.send(post + c.body));
    e2e::Reply r = conn.read(false, 5s);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 307 Temporary Redirect");
    EXPECT_EQ(r.get("Location"), "/raw/?a");
    EXPECT_EQ(r.get("Connection"), "close");
    EXPECT_EQ(conn.readAll(5s), "");
    EXPECT_TRUE(conn.waitClosed(1s));
  }
  srv.expectServing();
  srv.expectBackToIdle();
}

// ---- the table ---------------------------------------------------------------

struct Edge {
  const char* name;
  std::function<void(const stress::Library&)> run;
};

const Edge kEdges[] = {
    {"DescriptorFloodAtLowLimit", descriptorFlood},
    {"StacksExhaustedByAddressLimit", stacksExhausted},
    {"StalledImagePagesHoldNoDescriptor", stalledImagePagesHoldNoDescriptor},
    {"StopDuringThreeDownloads", stopDuringDownloads},
    {"SecondSignalEndsAtOnce", secondSignalEndsAtOnce},
    {"ChunkFramingPastItsLimits", chunkFramingPastItsLimits},
};

void PrintTo(const Edge& e, std::ostream* os) { *os << e.name; }

class AtTheEdge : public ::testing::TestWithParam<Edge> {};

TEST_P(AtTheEdge, RepliesHonestlyAndRecovers) {
  stress::Library lib;
  GetParam().run(lib);
}

INSTANTIATE_TEST_SUITE_P(Limits, AtTheEdge, ::testing::ValuesIn(kEdges));

}  // namespace
