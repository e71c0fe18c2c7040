// Socket activation seen from outside: the test plays the service manager,
// holding a listening socket and handing it to each server it starts as
// descriptor 3 with LISTEN_FDS and LISTEN_PID.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

extern char** environ;

namespace {

using e2e::TempDir;
using namespace std::chrono_literals;

// A listening (or, with listen == false, only bound) TCP socket on a free
// loopback port.
struct Socket {
  int fd = -1;
  int port = 0;
  explicit Socket(bool listen = true, int type = SOCK_STREAM) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd, 4096), 0);
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
};

enum class PidIs { Child, Parent };

// A server started in cwd with passed[i] as descriptor 3 + i, LISTEN_FDS as
// given and LISTEN_PID naming the server itself or, to play a leftover,
// this test process.
class Activated {
 public:
  Activated(const std::string& cwd, const std::vector<std::string>& args, const std::vector<int>& passed,
            const std::string& listenFds, PidIs pidIs = PidIs::Child)
      : io_(std::make_unique<TempDir>()) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "LISTEN_", 7) != 0) env.emplace_back(*e);
    env.push_back("LISTEN_FDS=" + listenFds);
    env.push_back("LISTEN_PID=" + std::to_string(::getpid()) + std::string(12, ' '));
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* pidVar = envp[envp.size() - 2];
    std::vector<std::string> fullArgs = {TW_BINARY};
    fullArgs.insert(fullArgs.end(), args.begin(), args.end());
    for (auto& a : fullArgs) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = *io_ / "out", err = *io_ / "err";
    bool self = pidIs == PidIs::Child;

    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on: the test runs threads.
      if (::chdir(cwd.c_str()) != 0) _exit(127);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // Moved out of the way first, so that dup2 onto 3, 4, ... never
      // overwrites a descriptor still to be passed.
      int high[8];
      size_t n = std::min(passed.size(), std::size(high));
      for (size_t i = 0; i < n; ++i) high[i] = ::fcntl(passed[i], F_DUPFD_CLOEXEC, 100);
      for (size_t i = 0; i < n; ++i) ::dup2(high[i], 3 + static_cast<int>(i));
      if (self) {
        char digits[24];
        int n = 0;
        for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
        char* v = pidVar + std::strlen("LISTEN_PID=");
        for (int i = 0; i < n; ++i) v[i] = digits[n - 1 - i];
        v[n] = '\0';
      } else {
        pidVar[std::strcspn(pidVar, " ")] = '\0';
      }
      ::execve(TW_BINARY, argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Activated() { stop(SIGKILL); }
  Activated(const Activated&) = delete;
  Activated& operator=(const Activated&) = delete;

  // Ends the server with sig and waits for it; its exit status (128 + sig
  // when the signal ended it).
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    return wait();
  }
  int wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  std::string out() const { return e2e::readFile(*io_ / "out"); }
  std::string err() const { return e2e::readFile(*io_ / "err"); }

 private:
  std::unique_ptr<TempDir> io_;
  pid_t pid_ = -1;
};

// Shipped pages over a library with one folder.
struct Site {
  TempDir t;
  Site() {
    e2e::copyShippedAssets(t.path());
    e2e::makeDirs(t / "lib/Shelf");
  }
  std::string cwd() const { return t.path(); }
};

// Retries a request until the server answers (it may still be starting).
e2e::Reply getWhenUp(int port, const std::string& target) {
  e2e::Reply r;
  for (int i = 0; i < 500 && r.status == 0; ++i) {
    try {
      r = e2e::get(port, target);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  return r;
}

TEST(Activation, ServesThePassedSocketWithTheBannerAsGiven) {
  Site s;
  Socket passed;
  // The address given is taken by another socket: binding it would fail.
  Socket busy;
  Activated srv(s.cwd(), {"-dir", "lib", "-addr", busy.addr()}, {passed.fd}, "1");
  auto r = getWhenUp(passed.port, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Shelf"), std::string::npos);
  EXPECT_EQ(srv.out(), "Tarnwell running at " + busy.addr() + "\n");
  EXPECT_EQ(srv.err(), "");
}

TEST(Activation, VariablesNotMeantForTheServerLeaveStartUpAsItIs) {
  struct {
    const char* name;
    std::string listenFds;
    PidIs pidIs;
  } cases[] = {
      {"LISTEN_PID of another process", "1", PidIs::Parent},
      {"no descriptors", "0", PidIs::Child},
  };
  for (auto& c : cases) {
    Site s;
    Socket passed;
    int port;
    {
      Socket probe;
      port = probe.port;
    }
    std::string addr = "127.0.0.1:" + std::to_string(port);
    Activated srv(s.cwd(), {"-dir", "lib", "-addr", addr}, {passed.fd}, c.listenFds, c.pidIs);
    EXPECT_EQ(getWhenUp(port, "/").status, 200) << c.name << ": " << srv.err();
    EXPECT_EQ(srv.out(), "Tarnwell running at " + addr + "\n") << c.name;
  }
}

TEST(Activation, AHandOverThatCannotBeServedEndsStartUp) {
  Site s;
  Socket a, b;
  Socket unlistened(false);
  Socket datagram(false, SOCK_DGRAM);
  int file = ::open((s.t / "templates/index.html").c_str(), O_RDONLY | O_CLOEXEC);
  const std::string notTcp = "listen: descriptor 3 from the service manager is not a listening TCP socket\n";
  struct {
    const char* name;
    std::vector<int> passed;
    std::string listenFds, message;
  } cases[] = {
      {"two sockets",
       {a.fd, b.fd},
       "2",
       "listen: LISTEN_FDS=2: one listening socket expected from the service manager\n"},
      {"a socket that does not listen", {unlistened.fd}, "1", notTcp},
      {"a datagram socket", {datagram.fd}, "1", notTcp},
      {"a file", {file}, "1", notTcp},
      {"nothing at 3", {}, "1", notTcp},
  };
  for (auto& c : cases) {
    Activated srv(s.cwd(), {"-dir", "lib", "-addr", ":0"}, c.passed, c.listenFds);
    EXPECT_EQ(srv.wait(), 1) << c.name;
    EXPECT_EQ(srv.out(), "Tarnwell running at :0\n") << c.name;
    std::string err = srv.err();
    // After the "YYYY/MM/DD HH:MM:SS " of every fatal line.
    EXPECT_EQ(err.size() > 20 ? err.substr(20) : err, c.message) << c.name;
  }
  ::close(file);
}

// The socket stays with the test while the server is stopped and started
// again: requests under way when the stop comes are answered by the old
// server, connections made in between wait in the socket's queue for the
// next one, and none is refused or left without a reply.
TEST(Activation, ConnectionsMadeAcrossARestartAreAllAnswered) {
  Site s;
  Socket passed;
  const std::vector<std::string> args = {"-dir", "lib", "-addr", ":8080"};
  auto srv = std::make_unique<Activated>(s.cwd(), args, std::vector<int>{passed.fd}, "1");
  ASSERT_EQ(getWhenUp(passed.port, "/").status, 200) << srv->err();

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::mutex mu;
  std::vector<std::string> failures;
  auto client = [&] {
    while (!done) {
      {
        std::string why;
        try {
          e2e::Conn c(passed.port);
          c.send("GET /Shelf/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
          auto r = c.read(false, 20s);
          if (r.status == 200)
            ++answered;
          else
            why = "status " + std::to_string(r.status);
        } catch (const std::exception& e) {
          why = e.what();
        }
        if (!why.empty()) {
          std::lock_guard<std::mutex> g(mu);
          failures.push_back(why);
        }
      }
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back(client);

  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(srv->stop(SIGTERM), 0) << srv->err();
    // Nothing serves now; these and the clients' connections queue up.
    std::vector<std::unique_ptr<e2e::Conn>> waiting;
    for (int i = 0; i < 20; ++i) {
      waiting.push_back(std::make_unique<e2e::Conn>(passed.port));
      waiting.back()->send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    std::this_thread::sleep_for(300ms);
    srv = std::make_unique<Activated>(s.cwd(), args, std::vector<int>{passed.fd}, "1");
    for (auto& c : waiting) {
      auto r = c->read(false, 20s);
      EXPECT_EQ(r.status, 200) << "round " << round;
      EXPECT_NE(r.body.find("Shelf"), std::string::npos);
    }
    EXPECT_EQ(srv->out(), "Tarnwell running at :8080\n");
  }
  std::this_thread::sleep_for(200ms);
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  EXPECT_GT(answered.load(), 0);
}

}  // namespace
