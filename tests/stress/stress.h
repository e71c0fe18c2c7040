// Support for the stress battery: what the server process costs right now
// (threads, descriptors), waiting for it to settle, a library that every
// case can aim at, and many client connections at once. The server itself
// is started by the end-to-end harness.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/harness.h"

namespace stress {

struct Usage {
  int threads = 0;
  int fds = 0;
};
// From /proc/<pid>/status and /proc/<pid>/fd; -1 fields when unreadable.
Usage usage(pid_t pid);
std::string describe(const Usage& u);

// What a server may run while it holds any number of stalled clients.
int cores();
int stalledThreadTarget();

// Raises this process's descriptor limit (soft, and hard when allowed) to at
// least n; false when it cannot. Servers started afterwards inherit it.
bool raiseFdLimit(long n);

// Calls pred every 50 ms until it holds or `bound` has passed; the result
// of the last call. A safety bound, never a measurement.
bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(120));

// Deterministic bytes for big files, so a body can be checked byte for byte.
std::string pattern(size_t n, unsigned seed = 1);

// A working directory with the shipped templates and assets, a library in
// lib/ and a secret file beside the library root that no reply may ever
// show. The library holds:
//   readme.txt             "hello\n"
//   big.bin                kBigSize bytes of pattern(kBigSize)
//   games/                 an empty folder
//   disc.iso               README.TXT "hello\n", BIG.BIN (as big.bin),
//                          DOCS/MANUAL.TXT "manual\n", MANY/ with kManyFiles files
struct Library {
  static constexpr size_t kBigSize = 2 << 20;
  static constexpr int kManyFiles = 1500;
  Library();
  e2e::TempDir root;
  std::string work, lib;
  std::string secret;  // the secret file's whole content
};

// A server over a Library, with its idle usage taken after one request of
// each kind has been served.
class Served {
 public:
  explicit Served(const Library& l, std::vector<e2e::Limit> limits = {});
  int port() const { return server_->port(); }
  pid_t pid() const { return server_->pid(); }
  const e2e::Server& server() const { return *server_; }
  e2e::Server& server() { return *server_; }
  Usage idle() const { return idle_; }
  Usage now() const { return usage(pid()); }

  // The process is still running and a plain request on a new connection
  // gets its exact reply.
  void expectServing() const;
  // Waits until descriptors are back to the idle count and threads to the
  // idle count plus one per core (a pool may keep warm workers; a thread
  // per departed client is what must not stay).
  void expectBackToIdle() const;

 private:
  std::unique_ptr<e2e::Server> server_;
  Usage idle_;
};

// A test suite whose tests share one Library and one server over it. A suite
// that must add to the library before the server starts makes both in its
// own SetUpTestSuite.
class SharedServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib_ = new Library;
    srv_ = new Served(*lib_);
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete lib_;
    srv_ = nullptr;
    lib_ = nullptr;
  }
  static inline Library* lib_ = nullptr;
  static inline Served* srv_ = nullptr;
};

// A client receive buffer that makes a big reply stall after a little,
// keeping what the kernel holds for each stalled download small.
inline constexpr int kSmallReceiveBuffer = 4096;

// Many connections to one port (receiveBuffer as for e2e::Conn).
std::vector<std::unique_ptr<e2e::Conn>> connectMany(int port, int n, int receiveBuffer = 0);
// Makes the next close of fd reset the connection instead of ending it.
void setResetOnClose(int fd);

}  // namespace stress
