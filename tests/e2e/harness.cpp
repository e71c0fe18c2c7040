/*
 * Runs the server binary as a child process and talks to it over plain loopback sockets. Both
 * runBinary and Server start it through spawn, with its output sent to files that are read back
 * later; Server then probes the port until a connection succeeds. On the client side, Conn gathers
 * received bytes in one buffer through fill, and read cuts one reply at a time from its front,
 * leaving the rest for the next call. The free functions request and get wrap that in a connection
 * used for a single exchange.
 */
#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/ascii.h"
#include "common/sendall.h"

namespace e2e {

namespace {

// The address starts out zeroed, so bind sees port 0 and the kernel picks an unused one. The port
// is free again once the socket closes and another process may take it, which is why Server tries
// more than one.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Returns a connected socket that the caller must close, or -1. SOCK_CLOEXEC keeps a server
// started later from inheriting the connection and holding it open.
int connectTo(int port, int receiveBuffer = 0) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Both options must be set before connect, because the segment size and the first window are
  // announced in the opening handshake.
  if (receiveBuffer > 0) {
    int mss = 1460;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    ::setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Returns to the parent at once. A setup step that fails in the child shows up as exit code 126
// for a limit, or 127 for the directory or the exec.
pid_t spawn(const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
            const std::string& err, const std::vector<Limit>& limits = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    for (const Limit& l : limits) {
      rlimit r{l.soft, l.hard};
      if (::setrlimit(l.resource, &r) != 0) _exit(126);
    }
    // A test runner started in the background ignores SIGINT, and its
    // children would too.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // Blocked signals stay blocked across exec, so the mask is emptied here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Opened after the chdir, so a relative path would be taken from cwd. O_TRUNC drops the output
    // of an earlier start with the same paths.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    int n = ::open("/dev/null", O_RDONLY);
    dup2(n, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The program run is TW_BINARY whatever args holds; args[0] is just the name the program sees
    // for itself.
    execv(TW_BINARY, argv.data());
    // Reached when exec fails. _exit skips the exit handlers and buffered output that the child
    // copied from the test process.
    _exit(127);
  }
  return pid;
}
}  // namespace

void makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
}

std::vector<NulCase> nulByteCases(const std::string& lib, const std::string& folder, const std::string& image,
                                  const std::string& docsFile) {
  // The NUL is added as a one-character string because a "\0" literal would append nothing. For
  // image game the expected path is lib/game, the NUL byte, then .iso. The %2500 case expects this
  // message too: %25 decodes to a percent sign, which leaves %00 to be decoded once more.
  const std::string openFailed =
      "opening iso: open " + lib + "/" + image + std::string(1, '\0') + ".iso: invalid argument\n";
  const std::string kServerError = "500 Internal Server Error\n";
  return {
      {"/raw/readme.txt%00garbage", 500, kServerError},
      {"/raw/readme.txt%00", 500, kServerError},
      {"/raw/" + folder + "%00/", 500, kServerError},
      {"/static/style.css%00.js", 500, kServerError},
      {"/static/style.css%00.png", 500, kServerError},
      {"/" + folder + "%00x", 404, "Directory not found\n"},
      {"/" + folder + "%00x/", 404, "Directory not found\n"},
      {"/" + folder + "%00/", 404, "Directory not found\n"},
      {"/browse/" + image + "%00.iso", 404, openFailed},
      {"/browse/" + image + "%2500.iso/", 404, openFailed},
      {"/file/" + image + "%00.iso/DOCS/" + docsFile, 404, openFailed},
      {"/browse/" + image + ".iso/DOCS%00", 404, "cannot list directory\n"},
      {"/browse/" + image + ".iso/DOCS%00/x", 404, "cannot list directory\n"},
      {"/file/" + image + ".iso/DOCS/" + docsFile + "%00", 404, "file not found\n"},
      {"/file/" + image + ".iso/DOCS/" + docsFile + "%00x", 404, "file not found\n"},
      {"/file/" + image + ".iso/DOCS%00/" + docsFile, 404, "file not found\n"},
  };
}

std::string sourceDir() { return TW_SOURCE_DIR; }

void copyShippedAssets(const std::string& dir) {
  // cp needs an existing directory as the target when it is given two sources.
  makeDirs(dir);
  sh("cp -r " + shellQuote(sourceDir() + "/templates") + " " + shellQuote(sourceDir() + "/static") + " " +
     shellQuote(dir + "/"));
}

ProcessResult runBinary(const std::vector<std::string>& args, const std::string& cwd,
                        std::chrono::milliseconds timeout) {
  // The folder goes away when this function returns, so the output is read into the result before
  // that.
  TempDir io;
  std::string out = io / "out", err = io / "err";
  // The list includes the program name as its first element; it is filled in here only when the
  // list is empty.
  std::vector<std::string> argv = args;
  if (argv.empty()) argv.push_back(TW_BINARY);
  pid_t pid = spawn(argv, cwd, out, err);
  ProcessResult res;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child and sets status, so a timeout is reported as 128 + 9 = 137.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  res.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  res.out = readFile(out);
  res.err = readFile(err);
  return res;
}

Server::Server(const std::string& cwd, const std::string& dir, std::vector<std::string> extraArgs,
               std::vector<Limit> limits) {
  char tmpl[] = "/tmp/tw-srv-XXXXXX";
  // mkstemp writes a unique name into tmpl. The file itself is dropped, and the name serves as the
  // stem for the two output files.
  int fd = mkstemp(tmpl);
  ::close(fd);
  outPath_ = std::string(tmpl) + ".out";
  errPath_ = std::string(tmpl) + ".err";
  ::unlink(tmpl);
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    std::vector<std::string> args = {TW_BINARY, "-dir", dir, "-addr", "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    pid_ = spawn(args, cwd, outPath_, errPath_, limits);
    // Up to 500 probes 10 ms apart give the server about five seconds. An accepted connection
    // proves it is listening, and it sees that probe as a client that leaves without a request.
    for (int i = 0; i < 500; ++i) {
      int s = connectTo(port_);
      if (s >= 0) {
        ::close(s);
        return;
      }
      int st;
      // The server ended by itself, for instance because its port was taken. Clearing pid_ keeps
      // the code below from signalling a process already collected, and the next attempt picks a
      // new port.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // The destructor does not run when a constructor throws, so each attempt has already collected
  // its own child by this point.
  throw std::runtime_error("server did not start: " + readFile(errPath_));
}

Server::~Server() {
  // Once waitExit has collected the process, its number may belong to another one, so it must not
  // be signalled.
  if (pid_ > 0 && exitStatus_ == -1) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

int Server::waitExit(std::chrono::milliseconds timeout) {
  // A child can be collected only once, so later calls answer from the stored status.
  if (exitStatus_ != -1) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return exitStatus_;
    }
    // Checked after waitpid, so even a zero timeout looks at the process once.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::string Server::out() const { return readFile(outPath_); }
std::string Server::err() const { return readFile(errPath_); }

std::string Reply::get(std::string_view name) const {
  auto n = tw::asciiLower(name);
  for (auto& [k, v] : headers)
    if (tw::asciiLower(k) == n) return v;
  return "";
}
bool Reply::has(std::string_view name) const { return count(name) > 0; }
// Tells repeated headers apart, where get shows just the first. Through has it also separates a
// missing header from an empty one.
int Reply::count(std::string_view name) const {
  auto n = tw::asciiLower(name);
  int c = 0;
  for (auto& [k, v] : headers)
    if (tw::asciiLower(k) == n) ++c;
  return c;
}

Conn::Conn(int port, int receiveBuffer) {
  fd_ = connectTo(port, receiveBuffer);
  if (fd_ < 0) throw std::runtime_error("connect failed");
}
Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

bool Conn::send(std::string_view bytes) { return tw::test::sendAll(fd_, bytes); }

// Waits for data and appends one chunk to buf_. On false, eof_ tells the reason: set when the
// connection ended, including a receive error, and unset when time ran out.
bool Conn::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

Reply Conn::read(bool forHead, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Reply r;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) {
      r.closed = eof_;
      return r;
    }
  std::string head = buf_.substr(0, end);
  // Drops the head and its 4-byte end mark. What remains is the start of the body or of a later
  // reply.
  buf_.erase(0, end + 4);
  std::istringstream hs(head);
  std::string line;
  std::getline(hs, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.statusLine = line;
  // The code starts at index 9, after "HTTP/1.1 ", so the line needs at least 9 + 3 = 12
  // characters.
  if (line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    std::string v = line.substr(c + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, c), v);
  }
  // These replies end with their head even if they announce a length; waiting for a body would
  // swallow the next reply.
  bool noBody = forHead || r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200);
  if (!noBody) {
    if (tw::asciiLower(r.get("Transfer-Encoding")).find("chunked") != std::string::npos) {
      for (;;) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos)
          if (!fill(deadline)) goto done;
        // The size is hexadecimal, so 1a means 26 bytes. Parsing stops at the line break or at an
        // extension after a semicolon.
        size_t n = std::strtoul(buf_.c_str(), nullptr, 16);
        buf_.erase(0, le + 2);
        if (n == 0) {
          while ((le = buf_.find("\r\n")) == std::string::npos)
            if (!fill(deadline)) goto done;
          // Trailers end with an empty line.
          while (le != 0) {
            buf_.erase(0, le + 2);
            while ((le = buf_.find("\r\n")) == std::string::npos)
              if (!fill(deadline)) goto done;
          }
          buf_.erase(0, 2);
          break;
        }
        // The two extra bytes are the line break that closes each chunk; it is removed but not
        // added to the body.
        while (buf_.size() < n + 2)
          if (!fill(deadline)) goto done;
        r.body += buf_.substr(0, n);
        buf_.erase(0, n + 2);
      }
    } else if (r.has("Content-Length")) {
      size_t n = std::strtoull(r.get("Content-Length").c_str(), nullptr, 10);
      while (buf_.size() < n)
        if (!fill(deadline)) break;
      // If the connection ends or time runs out early, the body is what has arrived, shorter than
      // announced.
      size_t take = std::min(n, buf_.size());
      r.body = buf_.substr(0, take);
      buf_.erase(0, take);
    } else {
      // With neither chunks nor a length, the body runs until the server closes.
      while (fill(deadline)) {
      }
      r.body = buf_;
      buf_.clear();
    }
  }
done:
  // Tells of a close already seen while reading. One that follows a complete body may go unnoticed
  // here; waitClosed waits for it.
  r.closed = eof_;
  return r;
}

std::string Conn::readAll(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  std::string s = std::move(buf_);
  buf_.clear();
  return s;
}

bool Conn::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    // Data that arrives while waiting stays in buf_ for a later read. False without eof_ means the
    // time is up.
    if (!fill(deadline) && !eof_) return false;
  }
  return true;
}

Reply request(int port, std::string_view raw, bool forHead) {
  Conn c(port);
  c.send(raw);
  return c.read(forHead);
}

Reply get(int port, std::string_view target, std::string_view extraHeaders, std::string_view method) {
  std::string req(method);
  req += " ";
  req += target;
  req += " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  // Each extra header must bring its own line break, since the next line adds the empty line that
  // ends the head.
  req += extraHeaders;
  req += "\r\n";
  return request(port, req, method == "HEAD");
}

std::string canonical(const Reply& r) {
  std::vector<std::string> fields;
  for (const auto& [k, v] : r.headers) {
    // Date is left out because it changes with the clock, and sorting makes the order of fields
    // irrelevant.
    if (k != "Date") fields.push_back(k + ": " + v);
  }
  std::sort(fields.begin(), fields.end());
  std::string s = r.statusLine + "\n";
  for (const auto& f : fields) s += f + "\n";
  return s + "\n" + r.body;
}

}  // namespace e2e
