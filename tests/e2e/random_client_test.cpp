// A hostile client next to a well-behaved one: several connections send
// random request lines, targets and header blocks (some cut short, some over
// the size limit, some pipelined) while a probe keeps asking for a redirect
// and timing the answer. The server must stay up and keep answering the
// probe promptly. TW_FUZZ_CLIENT_SECONDS lengthens the run (default 4) and
// TW_FUZZ_CLIENT_SEED picks another sequence.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Broken and half-valid HTTP requests are put together from a seeded random generator and sent at
// a live server while its answers are timed. Four threads each own a generator and open connection
// after connection until a shared deadline. Meanwhile the test's main thread sends one known
// request over and over and records failures and the slowest answer. Results are judged after the
// threads have been joined.
class Garbage {
 public:
  // The same seed repeats the same requests with the same build; the standard leaves the
  // distribution's exact results to the library.
  explicit Garbage(uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1. n must be at least 1, because 0 - 1 wraps to the largest size_t.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // chance(20) is true for the draws 0 to 19 out of 0 to 99. Give it 0 to 100.
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  // The array's length is deduced, so tables can grow freely. An entry listed twice is drawn twice
  // as often.
  template <class T, size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }

  // The length runs from 0 to maxLen inclusive. The bytes may include NUL, CR and LF, so one piece
  // can end a line by itself.
  std::string bytes(size_t maxLen) {
    std::string s(below(maxLen + 1), '\0');
    for (char& c : s) c = static_cast<char>(below(256));
    return s;
  }

  std::string method() {
    static const char* const kMethods[] = {"GET", "HEAD",  "POST",  "PUT", "DELETE", "OPTIONS", "CONNECT",
                                           "get", "PATCH", "TRACE", "",    "G\x01T", "GET GET"};
    if (chance(5)) return bytes(8);
    return pick(kMethods);
  }

  std::string target() {
    static const char* const kPieces[] = {
        "/",   "//",     "browse", "file",     "raw",      "static",      "BROWSE", ".",     "..",
        "%2e", "%2E%2e", "%2F",    "%62rowse", "%",        "%z",          "%0",     "%00",   "%ff",
        "?",   "?x=1&y", "#frag",  "a.iso",    "\xc3\xa9", "\xff",        "\"",     "<",     ">",
        "\\",  " ",      "\t",     "*",        "http://h", "http://h:80", "h:443",  "[::1]", "~",
        ";",   "@",      "+",      "&",        "=",        "'",           "%%",     "/./",   "/../",
    };
    if (chance(5)) return bytes(40);
    std::string t;
    if (chance(80)) t = "/";
    // Zero to eleven pieces. With no slash and no pieces the target is empty.
    size_t n = below(12);
    for (size_t i = 0; i < n; ++i) t += pick(kPieces);
    if (chance(2)) t += std::string(below(70000), 'a');
    return t;
  }

  std::string version() {
    static const char* const kVersions[] = {"HTTP/1.1", "HTTP/1.1", "HTTP/1.0",  "HTTP/2.0", "HTTP/1.9",
                                            "HTTP/1",   "http/1.1", "HTTP/1.1 ", ""};
    return pick(kVersions);
  }

  // Lines are drawn independently, so repeated and contradictory headers, or no Host at all, come
  // up by themselves.
  std::string headerBlock() {
    static const char* const kLines[] = {
        "Host: x",
        "Host: x",
        "Host:",
        "Host: a b",
        "Host: [::1]:80",
        "Host: x\r\nHost: y",
        "Content-Length: 0",
        "Content-Length: 3",
        "Content-Length: -1",
        "Content-Length: 3, 4",
        "Content-Length: 99999999999999999999",
        "Transfer-Encoding: chunked",
        "Transfer-Encoding: gzip",
        "Transfer-Encoding: chunked, gzip",
        "Connection: close",
        "Connection: keep-alive",
        "Expect: 100-continue",
        "X: a\r\n folded",
        "Bad Name: x",
        ":empty",
        "X:\x01",
        "Range: bytes=0-1",
        "If-None-Match: *",
        "X-Long: ",
        "\n",
        "Host : x",
    };
    std::string h;
    size_t n = below(6);
    for (size_t i = 0; i < n; ++i) {
      if (chance(10)) {
        h += bytes(30);
      } else {
        h += pick(kLines);
        // Up to 199999 bytes more on the same line. After "X-Long: " that is just a long value;
        // after "Content-Length: 3" it also spoils the number.
        if (chance(3)) h += std::string(below(200000), 'v');
      }
      h += chance(95) ? "\r\n" : "\n";
    }
    return h;
  }

  // Chosen without regard to the headers, so a body may not match its stated length, or may be
  // read as the next request. About half are empty, 15% valid chunks, 3.5% a bad chunk size, the
  // rest random bytes.
  std::string body() {
    if (chance(50)) return "";
    if (chance(30)) return "3\r\nabc\r\n0\r\n\r\n";
    if (chance(10)) return "zz\r\n";
    return bytes(64);
  }

  std::string request() {
    // C++ does not fix the order in which these calls run, so another compiler may build other
    // requests from the same seed.
    std::string r = method() + pick(kSpaces) + target() + pick(kSpaces) + version();
    r += chance(95) ? "\r\n" : "\n";
    r += headerBlock();
    // One in ten lacks the blank line, which leaves the head unfinished unless the body happens to
    // supply it.
    if (chance(90)) r += "\r\n";
    r += body();
    // Replaces the whole request with 1052772 bytes that hold no line end.
    if (chance(1)) r = std::string(1048576 + 4096 + 100, 'A');
    return r;
  }

 private:
  static constexpr const char* kSpaces[] = {" ", " ", " ", "  ", "\t", ""};
  std::mt19937_64 rng_;
};

// Unset or empty gives the default, but text that is no number reads as 0. Zero seconds would
// leave no time for a probe and fail the check on probes.
long envNumber(const char* name, long dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : dflt;
}

TEST(RandomClient, SecondClientStaysPrompt) {
  e2e::TempDir work;
  e2e::copyShippedAssets(work.path());
  e2e::makeDirs(work / "lib");
  e2e::Server server(work.path(), work / "lib");

  const auto runFor = std::chrono::seconds(envNumber("TW_FUZZ_CLIENT_SECONDS", 4));
  const uint64_t seed = static_cast<uint64_t>(envNumber("TW_FUZZ_CLIENT_SEED", 1));
  // Fixed before any thread starts, so the senders and the probe stop at the same moment.
  const auto stopAt = Clock::now() + runFor;
  std::atomic<long> sent{0};

  std::vector<std::thread> fuzzers;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it; the rest is shared by reference and must
    // outlive the threads.
    fuzzers.emplace_back([&, t] {
      // Seed 1 gives 1000 to 1003 and seed 2 gives 2000 to 2003, so neighbouring seeds share no
      // sequence.
      Garbage g(seed * 1000 + static_cast<uint64_t>(t));
      while (Clock::now() < stopAt) {
        // An exception that left the thread would end the whole test program.
        try {
          e2e::Conn c(server.port());
          // One to four requests, sent without waiting for replies in between.
          size_t pipelined = 1 + (g.chance(20) ? g.below(4) : 0);
          for (size_t i = 0; i < pipelined; ++i) {
            std::string req = g.request();
            if (g.chance(10)) {
              // Dribble the first bytes to exercise partial reads.
              size_t cut = std::min<size_t>(req.size(), 1 + g.below(16));
              c.send(req.substr(0, cut));
              std::this_thread::sleep_for(milliseconds(1));
              c.send(req.substr(cut));
            } else {
              c.send(req);
            }
            ++sent;
          }
          // Read what comes back, but give up quickly: an incomplete request
          // is allowed to wait for ever on its own connection.
          if (!g.chance(20)) (void)c.readAll(milliseconds(30));
        } catch (const std::exception&) {
          // Connection refused is reported by the probe below.
        }
      }
    });
  }

  long probes = 0, failures = 0;
  Clock::duration worst{};
  while (Clock::now() < stopAt) {
    auto start = Clock::now();
    // A redirect needs no file from the library, so the time measured is mostly how soon the
    // server gets round to this client.
    e2e::Reply r = e2e::get(server.port(), "/raw?probe=1");
    auto took = Clock::now() - start;
    worst = std::max(worst, took);
    ++probes;
    // Counted instead of asserted, so the run goes on to the end and the summary is still printed.
    if (r.status != 307 || r.get("Location") != "/raw/?probe=1") ++failures;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // The threads use this function's variables, and destroying a thread that was not joined ends
  // the program.
  for (auto& t : fuzzers) t.join();

  auto worstMs = std::chrono::duration_cast<milliseconds>(worst).count();
  std::cout << "fuzz client: " << sent.load() << " requests sent, " << probes << " probes, worst probe "
            << worstMs << " ms\n";
  EXPECT_EQ(failures, 0);
  EXPECT_GT(probes, 0);
  EXPECT_LT(worstMs, 1000);
  // Still alive and still answering.
  int st = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and its process id once it has ended.
  EXPECT_EQ(::waitpid(server.pid(), &st, WNOHANG), 0) << "server ended, status " << st;
  EXPECT_EQ(e2e::get(server.port(), "/browse").get("Location"), "/browse/");
}

}  // namespace
