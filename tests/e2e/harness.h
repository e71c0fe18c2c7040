// End-to-end test support: a temporary tree, the real server binary started
// in it on a free loopback port, and raw HTTP over sockets.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/tempdir.h"

namespace e2e {

using tw::test::TempDir;

using tw::test::makeIso;
using tw::test::readFile;
using tw::test::sh;
using tw::test::shellQuote;
using tw::test::writeFile;
void makeDirs(const std::string& path);

// The project's own templates/ and static/ folders.
std::string sourceDir();
// Copies the project's templates/ and static/ into dir.
void copyShippedAssets(const std::string& dir);

struct ProcessResult {
  int exitStatus = -1;  // exit code, or 128 + signal
  std::string out, err;
};
// Runs the server binary with args in cwd, waiting for it to end (at most
// `timeout`; then it is killed).
ProcessResult runBinary(const std::vector<std::string>& args, const std::string& cwd,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A resource limit the server starts under (soft and hard).
struct Limit {
  int resource = RLIMIT_NOFILE;
  rlim_t soft = 0, hard = 0;
};

// A running server: started in `cwd` with `-dir <dir>` on a free loopback
// port, with SIGINT and SIGTERM at their defaults and no signal blocked
// whatever this process has; stopped (SIGKILL) at destruction.
class Server {
 public:
  Server(const std::string& cwd, const std::string& dir, std::vector<std::string> extraArgs = {},
         std::vector<Limit> limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Waits up to `timeout` for the process to end: its exit status (exit
  // code, or 128 + signal), or -1 while it still runs. Once it has ended,
  // pid() names no process any more.
  int waitExit(std::chrono::milliseconds timeout);
  // What the server wrote to stdout / stderr so far.
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int exitStatus_ = -1;
  std::string outPath_, errPath_;
};

struct Reply {
  std::string statusLine;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;     // de-chunked
  bool closed = false;  // the server closed the connection after this reply

  // First value of a header (names compare without case), "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  int count(std::string_view name) const;
};

// One client connection.
class Conn {
 public:
  // receiveBuffer > 0: a client that offers that small a window from its
  // first segment on, with the segment size of an Ethernet link rather than
  // loopback's 64 KiB; a reply it does not read then stalls after a few
  // dozen KiB instead of filling megabytes of kernel buffers.
  explicit Conn(int port, int receiveBuffer = 0);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool send(std::string_view bytes);
  // Reads one reply; forHead: no body follows whatever the headers say.
  // Returns status 0 when the connection ended (or timed out) before a head.
  Reply read(bool forHead = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads everything until the server closes (or timeout).
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server has closed its side (reads give EOF) within timeout.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// Sends a request on a new connection and reads one reply.
Reply request(int port, std::string_view raw, bool forHead = false);
// "GET <target> HTTP/1.1\r\nHost: x\r\n<extra>\r\n" with Connection: close.
Reply get(int port, std::string_view target, std::string_view extraHeaders = "",
          std::string_view method = "GET");

// A reply as one text: status line, header fields sorted (Date left out),
// an empty line, the body. Two replies to one request compare equal so.
std::string canonical(const Reply& r);

// A path with a NUL byte in it, on every route: the byte reaches the file
// system whole, which refuses the name ("invalid argument"), and inside an
// image it is part of a name that then matches nothing. For a library
// folder `lib` that holds readme.txt, the folder `folder` and the image
// `image`.iso, whose DOCS directory holds the file `docsFile`.
struct NulCase {
  std::string target;
  int status;
  std::string body;
};
std::vector<NulCase> nulByteCases(const std::string& lib, const std::string& folder, const std::string& image,
                                  const std::string& docsFile);

// A test suite whose tests share one temporary tree and one server over it:
// the suite's SetUpTestSuite makes t_, then srv_; both go after its last
// test.
class SharedServerTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete srv_;
    delete t_;
    srv_ = nullptr;
    t_ = nullptr;
  }
  static Reply get(std::string_view target, std::string_view extraHeaders = "",
                   std::string_view method = "GET") {
    return e2e::get(srv_->port(), target, extraHeaders, method);
  }
  // The library folder of the tree.
  static std::string lib() { return *t_ / "lib"; }

  static inline TempDir* t_ = nullptr;
  static inline Server* srv_ = nullptr;
};

}  // namespace e2e
