#include "stress/stress.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

namespace stress {

using namespace std::chrono_literals;

Usage usage(pid_t pid) {
  Usage u{-1, -1};
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atoi(line.c_str() + 8);
  }
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fdDir.c_str())) {
    u.fds = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // The processors' load is read from a descriptor that the server
      // opens at its first burst and keeps: not a cost of any client, and
      // counted it would make the idle level depend on whether a burst came
      // before it was taken.
      char target[64];
      ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == "/proc/stat") continue;
      u.fds++;
    }
    ::closedir(d);
  }
  return u;
}

std::string describe(const Usage& u) {
  return std::to_string(u.threads) + " threads, " + std::to_string(u.fds) + " descriptors";
}

int cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }
// The workers' bound (their watcher included), plus the threads every
// server runs besides: the stop-signal watcher and the allocator's
// background thread.
int stalledThreadTarget() { return 2 * cores() + 16 + 2; }

bool raiseFdLimit(long n) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur != RLIM_INFINITY && static_cast<long>(r.rlim_cur) >= n) return true;
  rlimit want = r;
  want.rlim_cur = static_cast<rlim_t>(n);
  if (want.rlim_max != RLIM_INFINITY && static_cast<long>(want.rlim_max) < n)
    want.rlim_max = static_cast<rlim_t>(n);
  if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return true;
  // Not allowed to raise the hard limit: go as far as it lets us.
  if (r.rlim_max == RLIM_INFINITY || static_cast<long>(r.rlim_max) >= n) {
    want.rlim_max = r.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &want) == 0;
  }
  return false;
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(50ms);
  }
}

std::string pattern(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

Library::Library() {
  work = root / "work";
  lib = work + "/lib";
  e2e::copyShippedAssets(work);
  // Beside the library root and beside the static folder: a reply that
  // climbs out of either would show it.
  secret = "TW-SECRET-" + std::to_string(std::random_device{}()) + "-never-served\n";
  e2e::writeFile(work + "/secret.txt", secret);
  e2e::writeFile(root / "secret.txt", secret);

  std::string big = pattern(kBigSize);
  e2e::writeFile(lib + "/readme.txt", "hello\n");
  e2e::writeFile(lib + "/big.bin", big);
  e2e::makeDirs(lib + "/games");

  std::string src = root / "src";
  e2e::writeFile(src + "/README.TXT", "hello\n");
  e2e::writeFile(src + "/BIG.BIN", big);
  e2e::writeFile(src + "/DOCS/MANUAL.TXT", "manual\n");
  e2e::makeDirs(src + "/MANY");
  e2e::sh("cd " + e2e::shellQuote(src + "/MANY") + " && seq -f 'entry-%04g.txt' 1 " +
          std::to_string(kManyFiles) + " | xargs touch");
  e2e::makeIso(src, lib + "/disc.iso");
}

Served::Served(const Library& l, std::vector<e2e::Limit> limits) {
  server_ = std::make_unique<e2e::Server>(l.work, l.lib, std::vector<std::string>{}, std::move(limits));
  // The first request of each kind may fill caches that stay. Each is
  // asked on a kept connection too, so that what only such a connection
  // runs has run once: the sanitizers' first look at a type needs a pipe,
  // which a server out of descriptors cannot open, and then reports a
  // fault that is not there.
  {
    e2e::Conn kept(port());
    for (const char* t : {"/", "/browse/disc.iso/", "/file/disc.iso/README.TXT", "/raw/readme.txt",
                          "/static/style.css", "/raw?warm"}) {
      e2e::Reply r = e2e::get(port(), t);
      EXPECT_NE(r.status, 0) << t;
      kept.send(std::string(std::string_view(t) == "/raw?warm" ? "POST " : "GET ") + t +
                " HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nb");
      EXPECT_NE(kept.read().status, 0) << t << " on a kept connection";
    }
  }
  // A connection just closed may still be open on the server's side for a
  // moment: the idle count is the lowest seen over a short while.
  idle_ = usage(pid());
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(50ms);
    Usage u = usage(pid());
    idle_.threads = std::min(idle_.threads, u.threads);
    idle_.fds = std::min(idle_.fds, u.fds);
  }
}

void Served::expectServing() const {
  int st = 0;
  ASSERT_EQ(::waitpid(pid(), &st, WNOHANG), 0) << "the server ended, status " << st << "\n" << server_->err();
  e2e::Reply r = e2e::get(port(), "/raw?alive=1");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 307 Temporary Redirect");
  EXPECT_EQ(r.get("Location"), "/raw/?alive=1");
  e2e::Reply f = e2e::get(port(), "/raw/readme.txt");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "hello\n");
}

void Served::expectBackToIdle() const {
  const int threadSlack = cores();
  bool back = waitUntil([&] {
    Usage u = now();
    return u.fds <= idle_.fds && u.threads <= idle_.threads + threadSlack;
  });
  EXPECT_TRUE(back) << "idle was " << describe(idle_) << " (threads may exceed it by " << threadSlack
                    << "), now " << describe(now());
}

std::vector<std::unique_ptr<e2e::Conn>> connectMany(int port, int n, int receiveBuffer) {
  std::vector<std::unique_ptr<e2e::Conn>> v;
  v.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v.push_back(std::make_unique<e2e::Conn>(port, receiveBuffer));
  return v;
}

void setResetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace stress
