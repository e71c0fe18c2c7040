// The event engine under clients that stall: they hold no thread, their
// requests resume intact, and unfinished heads share a memory budget.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/exchange.h"
#include "http/request.h"
#include "http/response.h"
#include "http/workers.h"
#include "server_testutil.h"

namespace tw::http {
namespace {

using testing::Client;
using testing::Reply;
using testing::TestServer;

size_t threadCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Waits (within the clients' own receive time-out) until the server has
// sent something on c.
bool replyBegun(Client& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 10000) == 1;
}

constexpr size_t kPiece = 64 * 1024;
constexpr size_t kPieces = 128;  // 8 MiB: far more than the socket buffers hold

// Piece i is all one letter, so a reply that lost, doubled or swapped
// pieces shows.
std::string bigBody() {
  std::string s;
  for (size_t i = 0; i < kPieces; i++) s.append(kPiece, static_cast<char>('a' + i % 26));
  return s;
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

TEST(Engine, StalledClientsHoldNoThreadAndResumeIntact) {
  std::atomic<int> bodyWaiters{0}, bigDone{0};
  TestServer s([&](ResponseWriter& w, const Request& r) {
    if (r.path == "/big") {
      for (size_t i = 0; i < kPieces; i++) {
        if (!w.write(std::string(kPiece, static_cast<char>('a' + i % 26)))) return;
      }
      bigDone++;
    } else {
      if (r.method == "POST") bodyWaiters++;
      (void)w.write("ok " + r.method);
    }
  });
  // More stalled clients of each kind than the server may ever have threads.
  const size_t kEach = Workers::maxThreads() + 4;

  std::vector<std::unique_ptr<Client>> readers, senders;
  for (size_t i = 0; i < kEach; i++) {
    readers.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(readers.back()->send(get("/big")));
  }
  for (auto& c : readers) ASSERT_TRUE(replyBegun(*c));
  // Each of these has its reply ready; the head waits for the body.
  for (size_t i = 0; i < kEach; i++) {
    senders.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(senders.back()->send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nx"));
  }
  for (int i = 0; i < 10000 && bodyWaiters < static_cast<int>(kEach); i++) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 1);
  }
  ASSERT_EQ(bodyWaiters, static_cast<int>(kEach));

  // One thread per stalled client would be far more than the bound (the
  // test's own main thread comes on top).
  EXPECT_LE(threadCount(), Workers::maxThreads() + 1);
  // (The big replies are stuck indeed, not buffered whole by the kernel.)
  EXPECT_EQ(bigDone, 0);
  {
    Client quick(s.port());
    ASSERT_TRUE(quick.send(get("/q")));
    EXPECT_EQ(quick.read().body, "ok GET");
  }

  // All of them go on where they stopped.
  for (auto& c : senders) ASSERT_TRUE(c->send("123456789" + get("/after")));
  const std::string want = bigBody();
  for (auto& c : readers) {
    Reply r = c->read();
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(r.body == want) << "body of " << r.body.size() << " bytes differs";
  }
  for (auto& c : senders) {
    EXPECT_EQ(c->read().body, "ok POST");
    EXPECT_EQ(c->read().body, "ok GET");
  }
}

TEST(Engine, UnfinishedHeadsShareABudget) {
  constexpr size_t kBudget = 300 * 1024;
  TestServer s([](ResponseWriter& w, const Request&) { (void)w.write("ok"); }, kBudget);
  // Each head is well within its own limit, but four of them do not fit the
  // budget together.
  const std::string start = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(100 * 1024, 'p');
  // They come one after another: heads that grow at the same moment on
  // different threads each see the others' share, and may all be refused.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; i++) {
    clients.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(clients.back()->send(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Held together, they cannot all stay: a refusal comes.
  std::vector<pollfd> polls;
  for (auto& c : clients) polls.push_back({c->fd(), POLLIN, 0});
  ASSERT_GE(::poll(polls.data(), polls.size(), 10000), 1);
  const std::string tooLarge = rawErrorReply("431 Request Header Fields Too Large");
  int refused = 0, served = 0;
  for (auto& c : clients) {
    (void)c->send("\r\n\r\n");  // too late for a refused one
    Reply r = c->read();
    if (r.statusLine == "HTTP/1.1 431 Request Header Fields Too Large") {
      refused++;
      EXPECT_TRUE(c->readToEnd());
      std::string whole = r.statusLine + "\r\n";
      for (const auto& [k, v] : r.headers) whole += k + ": " + v + "\r\n";
      EXPECT_EQ(whole + "\r\n" + r.body, tooLarge);
    } else {
      served++;
      EXPECT_EQ(r.body, "ok");
    }
  }
  EXPECT_GE(refused, 1);
  EXPECT_GE(served, 1);
  clients.clear();
  // What the closed connections held is free again (the budget is given
  // back before the descriptor closes, so the refused ones are done).
  Client later(s.port());
  ASSERT_TRUE(later.send(start + "\r\n\r\n"));
  EXPECT_EQ(later.read().body, "ok");
}

}  // namespace
}  // namespace tw::http
