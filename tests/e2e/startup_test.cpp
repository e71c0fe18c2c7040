// The process entry seen from outside: flags, the library check, the
// template set, the banner and listen failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/harness.h"

namespace {

using e2e::runBinary;
using e2e::TempDir;

// Runs the server binary with chosen arguments and working directory, then compares its exit
// status, stdout and stderr with the expected texts. The last test instead keeps a server up and
// asks it for a page. Each test makes its own temporary directory, so files do not pass between
// them. Status 2 goes with flag and template failures, 1 with a bad library directory or a failed
// listen, and 0 with help.
const std::string kUsage = "Usage of " TW_BINARY
                           ":\n  -addr string\n    \tAddress (default \":8080\")\n"
                           "  -dir string\n    \tDirectory to serve (default \".\")\n";

// A working directory with one trivial page.
struct Work {
  TempDir t;
  Work() { e2e::writeFile(t / "templates/index.html", "<!DOCTYPE html><p>{{.Title}}</p>"); }
  std::string path() const { return t.path(); }
};

// Strips the "YYYY/MM/DD HH:MM:SS " prefix, checking its shape.
std::string logMessage(const std::string& line) {
  EXPECT_GE(line.size(), 20u) << line;
  // EXPECT_GE does not leave the function, so a short line must return here before p[10] to p[19]
  // are read.
  if (line.size() < 20) return line;
  std::string p = line.substr(0, 20);
  // Counting from 0, the slashes sit at 4 and 7, the spaces at 10 and 19 and the colons at 13 and
  // 16.
  for (size_t i : {4u, 7u}) EXPECT_EQ(p[i], '/') << line;
  EXPECT_EQ(p[10], ' ') << line;
  for (size_t i : {13u, 16u}) EXPECT_EQ(p[i], ':') << line;
  EXPECT_EQ(p[19], ' ') << line;
  return line.substr(20);
}

TEST(Startup, FlagErrorsAndHelp) {
  Work w;
  struct {
    std::vector<std::string> args;
    int status;
    std::string errHead;  // stderr before the usage text
  } cases[] = {
      {{"-dir"}, 2, "flag needs an argument: -dir\n"},
      {{"-x"}, 2, "flag provided but not defined: -x\n"},
      {{"--nope=1", "-dir", "."}, 2, "flag provided but not defined: -nope\n"},
      {{"---x"}, 2, "bad flag syntax: ---x\n"},
      {{"-help"}, 0, ""},
      {{"--h"}, 0, ""},
  };
  // For "--nope=1" the message names the flag as -nope, with one dash and no value, while "---x"
  // is echoed whole.
  for (auto& c : cases) {
    std::vector<std::string> argv = {TW_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runBinary(argv, w.path());
    EXPECT_EQ(r.exitStatus, c.status) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.errHead + kUsage) << c.args[0];
  }
}

TEST(Startup, InvalidDirectory) {
  Work w;
  e2e::writeFile(w.t / "plain.txt", "x");
  // An explicit empty -dir= is refused like a missing path; it does not fall back to the default
  // ".".
  for (std::string dir : {"", "missing", "plain.txt"}) {
    auto r = runBinary({TW_BINARY, "-dir=" + dir, "-addr", "127.0.0.1:0"}, w.path());
    EXPECT_EQ(r.exitStatus, 1) << dir;
    EXPECT_EQ(r.out, "") << dir;
    EXPECT_EQ(logMessage(r.err), "Invalid directory: " + dir + "\n") << dir;
  }
}

TEST(Startup, TemplateFailuresPanicBeforeTheBanner) {
  struct {
    const char* name;
    std::function<void(const std::string&)> setup;
    std::string mustMention;
  } cases[] = {
      {"no templates dir", [](const std::string&) {}, "templates/*.html"},
      {"nothing matches", [](const std::string& d) { e2e::writeFile(d + "/templates/page.HTML", "x"); },
       "templates/*.html"},
      {"unknown function",
       [](const std::string& d) {
         e2e::writeFile(d + "/templates/index.html", "line one\n{{nosuchfunc 1}}\n");
       },
       "index.html"},
      {"unreadable entry", [](const std::string& d) { e2e::makeDirs(d + "/templates/dir.html"); },
       "dir.html"},
  };
  for (auto& c : cases) {
    TempDir t;
    // The library directory exists, so the run gets past that check and fails on the templates.
    e2e::makeDirs(t / "lib");
    c.setup(t.path());
    auto r = runBinary({TW_BINARY, "-dir", "lib", "-addr", "127.0.0.1:0"}, t.path());
    EXPECT_EQ(r.exitStatus, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err.rfind("panic: ", 0), 0u) << c.name << ": " << r.err;
    // Only the first line of stderr is searched, so a name that turns up further down does not
    // count.
    std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(first.find(c.mustMention), std::string::npos) << c.name << ": " << first;
  }
}

TEST(Startup, BannerThenListenFailure) {
  Work w;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 1), 0);
  // Port 0 let the kernel pick a free port, which is read back here. The socket stays open until
  // the run is over, so the address is taken.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto r = runBinary({TW_BINARY, "-addr", addr}, w.path());
  ::close(s);
  EXPECT_EQ(r.exitStatus, 1);
  // The banner comes before the listen, so it is on stdout even though the listen fails.
  EXPECT_EQ(r.out, "Tarnwell running at " + addr + "\n");
  EXPECT_EQ(logMessage(r.err), "listen tcp " + addr + ": bind: address already in use\n");
}

TEST(Startup, ReadingStopsAtTheFirstPlainArgument) {
  Work w;
  // "serve" ends the flags, so -dir /nonexistent is never read and the
  // library is "."; the process then serves (or fails to listen on :8080).
  auto r = runBinary({TW_BINARY, "serve", "-dir", "/nonexistent"}, w.path(), std::chrono::milliseconds(700));
  // The exit status is left unchecked, since it depends on whether the port was free.
  EXPECT_EQ(r.out, "Tarnwell running at :8080\n");
  EXPECT_EQ(r.err.find("Invalid directory"), std::string::npos) << r.err;
}

TEST(Startup, SymlinkToDirectoryIsAccepted) {
  Work w;
  e2e::makeDirs(w.t / "real");
  ASSERT_EQ(::symlink("real", (w.t / "link").c_str()), 0);
  e2e::Server srv(w.path(), "link");
  auto rep = e2e::get(srv.port(), "/");
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(srv.out(), "Tarnwell running at 127.0.0.1:" + std::to_string(srv.port()) + "\n");
}

}  // namespace
