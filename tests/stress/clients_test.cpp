// Clients that hold connections without finishing anything, that come and
// go by the thousand, that vanish in the middle of a reply or pour requests
// down one connection. Each case checks the replies it does get, that the
// server still answers, and that its threads and descriptors come back to
// their idle levels once the clients have gone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "stress/stress.h"

namespace {

using namespace std::chrono_literals;
using ConnList = std::vector<std::unique_ptr<e2e::Conn>>;

// Loads a real server with many raw connections and checks that waiting clients do not cost it
// threads. Each test raises the descriptor limit, builds a Library and then a Served over it,
// applies its load, checks replies and drops its connections before expectBackToIdle, since open
// ones would still hold descriptors. Redirect queries carry the client's number, so a reply sent
// to the wrong connection shows in Location. Where a test uses worker threads, they gather results
// that the main thread asserts on after joining them.
constexpr long kFdLimit = 4096;

// href goes in unescaped, which holds for the locations built here: they contain no character that
// HTML would escape.
std::string redirectBody(const std::string& href) {
  return "<a href=\"" + href + "\">Temporary Redirect</a>.\n\n";
}

// A 307 to the prefix with the query, as GET gets it.
void expectRedirect(const e2e::Reply& r, const std::string& location, bool withBody = true) {
  EXPECT_EQ(r.statusLine, "HTTP/1.1 307 Temporary Redirect");
  EXPECT_EQ(r.get("Location"), location);
  // Callers pass withBody as false for POST, whose redirect comes with an empty body.
  EXPECT_EQ(r.body, withBody ? redirectBody(location) : "");
  EXPECT_FALSE(r.closed);
}

// Shows that a connection still works after whatever came before. A failed ASSERT_TRUE leaves only
// this function, so the caller's loop goes on.
void expectReadme(e2e::Conn& c) {
  ASSERT_TRUE(c.send("GET /raw/readme.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  e2e::Reply r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello\n");
  EXPECT_FALSE(r.closed);
}

// The most threads seen while `hold` runs its rounds.
int sampleThreads(const stress::Served& s, int rounds, std::chrono::milliseconds every,
                  const std::function<void(int)>& round = {}) {
  // The count is taken once per round, after the sleep: 10 rounds of 100 ms watch about a second,
  // and a peak between two samples goes unseen.
  int most = 0;
  for (int r = 0; r < rounds; ++r) {
    // The default is an empty std::function, which tests false, so such a call just waits and
    // samples.
    if (round) round(r);
    std::this_thread::sleep_for(every);
    most = std::max(most, s.now().threads);
  }
  return most;
}

// Reads up to n bytes (fewer when the server closes first or nothing comes
// for a while).
size_t readSome(int fd, size_t n) {
  char buf[16384];
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    // Ten seconds without data end the read, so a stalled server cannot hang the test.
    if (::poll(&p, 1, 10000) <= 0) break;
    // Asking for at most n - got keeps the total within n: for n = 20000, after a full first read
    // of 16384, the next asks for 3616.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got), 0);
    // Zero is the server's close and a negative value an error such as a reset; the bytes read so
    // far still count.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Connections at odd indexes are set to reset and the rest close normally, so the server meets
// both endings. The option acts only at the close, which comes when clear() destroys the
// connections, so it has to be set first.
void closeHalfWithReset(ConnList& conns) {
  for (size_t i = 0; i < conns.size(); ++i) {
    if (conns[i] && i % 2) stress::setResetOnClose(conns[i]->fd());
  }
  conns.clear();
}

// Covers two kinds of idle connection: 1,000 that have not sent a byte, and 300 that have had one
// request answered and are kept alive.
TEST(Clients, IdleConnectionsHoldNoThread) {
  ASSERT_TRUE(stress::raiseFdLimit(kFdLimit));
  stress::Library lib;
  stress::Served srv(lib);
  ConnList silent = stress::connectMany(srv.port(), 1000);
  ConnList used = stress::connectMany(srv.port(), 300);
  for (size_t i = 0; i < used.size(); ++i) {
    ASSERT_TRUE(used[i]->send("GET /raw?used=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    expectRedirect(used[i]->read(), "/raw/?used=" + std::to_string(i));
  }
  int most = sampleThreads(srv, 10, 100ms);
  EXPECT_LE(most, stress::stalledThreadTarget()) << "threads while 1,300 connections sit idle";
  srv.expectServing();
  // Idle connections are still good for a request.
  for (size_t i = 0; i < silent.size(); i += 10) {
    ASSERT_TRUE(silent[i]->send("GET /raw?late=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    expectRedirect(silent[i]->read(), "/raw/?late=" + std::to_string(i));
  }
  // A second request on every third used connection shows that keep-alive outlasted the wait.
  for (size_t i = 0; i < used.size(); i += 3) expectReadme(*used[i]);
  closeHalfWithReset(silent);
  closeHalfWithReset(used);
  srv.expectServing();
  srv.expectBackToIdle();
}

TEST(Clients, SlowlorisHeadsAreAnsweredOnceComplete) {
  ASSERT_TRUE(stress::raiseFdLimit(kFdLimit));
  stress::Library lib;
  stress::Served srv(lib);
  const int kConns = 500;
  ConnList conns = stress::connectMany(srv.port(), kConns);
  auto head = [](int i) {
    return "GET /raw?slow=" + std::to_string(i) +
           " HTTP/1.1\r\nHost: x\r\nUser-Agent: slowloris\r\nX-Pad: " + std::string(40, 'p') + "\r\n\r\n";
  };
  const size_t kStep = 3;
  // len is measured on client 0, whose head is among the shortest at 109 bytes. The loop sends 108
  // bytes in 36 steps of 3. Client 0 then lacks one byte, client 42 two and client 499 three, so
  // no head is complete.
  size_t sent = 0, len = head(0).size();
  int most = 0;
  // Everything but the last byte, a few bytes at a time to every client.
  while (sent + 1 < len) {
    size_t n = std::min(kStep, len - 1 - sent);
    for (int i = 0; i < kConns; ++i) ASSERT_TRUE(conns[i]->send(head(i).substr(sent, n)));
    sent += n;
    std::this_thread::sleep_for(10ms);
    most = std::max(most, srv.now().threads);
  }
  EXPECT_LE(most, stress::stalledThreadTarget()) << "threads while 500 heads trickle in";
  // Nothing is answered before its head is complete.
  for (int i = 0; i < kConns; i += 50) {
    pollfd p{conns[i]->fd(), POLLIN, 0};
    // With a zero timeout poll only looks: 0 means that neither data nor a close is waiting.
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a reply before the end of the head, client " << i;
  }
  srv.expectServing();
  // substr(sent) gives each client its own missing tail, one to three bytes long.
  for (int i = 0; i < kConns; ++i) ASSERT_TRUE(conns[i]->send(head(i).substr(sent)));
  for (int i = 0; i < kConns; ++i) {
    SCOPED_TRACE(i);
    expectRedirect(conns[i]->read(), "/raw/?slow=" + std::to_string(i));
    if (i % 5 == 0) expectReadme(*conns[i]);
  }
  closeHalfWithReset(conns);
  srv.expectServing();
  srv.expectBackToIdle();
}

// Request bodies that come one byte at a time, and downloads that nobody
// reads: both wait on the client, and neither may hold a thread meanwhile.
TEST(Clients, SlowBodiesAndNonReadingDownloadsHoldNoThread) {
  ASSERT_TRUE(stress::raiseFdLimit(kFdLimit));
  stress::Library lib;
  stress::Served srv(lib);
  const int kBodies = 1000, kDownloads = 200, kRounds = 10;
  const size_t kLength = kRounds + 2;  // one byte at the start, one per round, one to finish

  ConnList bodies = stress::connectMany(srv.port(), kBodies);
  for (int i = 0; i < kBodies; ++i) {
    // Odd clients send each byte as a chunk of its own, even ones declare all 12 bytes up front,
    // so both ways of framing a body are left waiting.
    bool chunked = i % 2;
    std::string head = "POST /raw?body=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n" +
                       (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                : "Content-Length: " + std::to_string(kLength) + "\r\n") +
                       "\r\n";
    ASSERT_TRUE(bodies[i]->send(head + (chunked ? "1\r\nb\r\n" : "b")));
  }
  // The small receive buffer fills soon, so the server has to wait on these clients early in the
  // file.
  ConnList downloads = stress::connectMany(srv.port(), kDownloads, stress::kSmallReceiveBuffer);
  // Odd downloads come from a plain library file, even ones from a file inside the disc image.
  auto downloadTarget = [](int i) { return i % 2 ? "/raw/big.bin" : "/file/disc.iso/BIG.BIN"; };
  for (int i = 0; i < kDownloads; ++i) {
    ASSERT_TRUE(downloads[i]->send(std::string("GET ") + downloadTarget(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }

  // The assertion returns from the lambda only, so a failed send cuts that round short but the
  // sampling goes on.
  int most = sampleThreads(srv, kRounds, 300ms, [&](int) {
    for (int i = 0; i < kBodies; ++i) ASSERT_TRUE(bodies[i]->send(i % 2 ? "1\r\nb\r\n" : "b"));
  });
  std::cout << "at most " << most << " threads while " << kBodies << " bodies trickle in and " << kDownloads
            << " downloads go unread (target " << stress::stalledThreadTarget() << ")\n";
  EXPECT_LE(most, stress::stalledThreadTarget())
      << "threads while " << kBodies << " request bodies trickle in and " << kDownloads
      << " downloads go unread (" << stress::cores() << " cores)";
  srv.expectServing();

  // This completes each body: the zero-length chunk ends the chunked ones, and the others get byte
  // 12 after 1 at the start and 10 in the rounds.
  for (int i = 0; i < kBodies; ++i) ASSERT_TRUE(bodies[i]->send(i % 2 ? "0\r\n\r\n" : "b"));
  for (int i = 0; i < kBodies; ++i) {
    SCOPED_TRACE("body " + std::to_string(i));
    e2e::Reply r = bodies[i]->read();
    expectRedirect(r, "/raw/?body=" + std::to_string(i), /*withBody=*/false);
    EXPECT_EQ(r.get("Content-Length"), "0");
    if (i % 10 == 0) expectReadme(*bodies[i]);
  }

  const std::string big = stress::pattern(stress::Library::kBigSize);
  for (int i = 0; i < kDownloads; ++i) {
    if (i % 10) {
      // The rest go away unread: half with a FIN, half with a reset.
      if (i % 2) stress::setResetOnClose(downloads[i]->fd());
      downloads[i].reset();
      continue;
    }
    SCOPED_TRACE(std::string("download ") + downloadTarget(i));
    e2e::Reply r = downloads[i]->read(false, 60s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get("Content-Length"), std::to_string(big.size()));
    EXPECT_EQ(r.get("Content-Type"), "application/octet-stream");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two huge bodies.
    EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes differs";
    expectReadme(*downloads[i]);
  }
  bodies.clear();
  downloads.clear();
  srv.expectServing();
  srv.expectBackToIdle();
}

TEST(Clients, ChurnWithFinAndReset) {
  ASSERT_TRUE(stress::raiseFdLimit(kFdLimit));
  stress::Library lib;
  stress::Served srv(lib);
  // 2,000 connections in all; i % 8 picks how each one ends, so a thread runs each case 62 or 63
  // times.
  const int kThreads = 4, kEach = 500;
  std::atomic<int> wrong{0}, refused{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::unique_ptr<e2e::Conn> c;
        try {
          c = std::make_unique<e2e::Conn>(srv.port(), i % 8 == 7 ? stress::kSmallReceiveBuffer : 0);
        } catch (const std::exception&) {
          // The constructor throws when it cannot connect. An exception that left the thread
          // function would end the whole test process, so it is counted here instead.
          ++refused;
          continue;
        }
        // Thread and turn together are unique, so a redirect meant for another client cannot pass
        // in case 4.
        const std::string q = std::to_string(t) + "-" + std::to_string(i);
        const std::string req = "GET /raw?churn=" + q + " HTTP/1.1\r\nHost: x\r\n\r\n";
        switch (i % 8) {
          case 0: break;                                    // connect, FIN
          case 1: stress::setResetOnClose(c->fd()); break;  // connect, reset
          case 2: c->send(req.substr(0, req.size() / 2)); break;
          case 3:
            // Half a request leaves the server with an incomplete head when the reset arrives.
            c->send(req.substr(0, req.size() / 2));
            stress::setResetOnClose(c->fd());
            break;
          case 4: {
            c->send(req);
            e2e::Reply r = c->read();
            if (r.status != 307 || r.get("Location") != "/raw/?churn=" + q) ++wrong;
            break;
          }
          case 5:
            c->send(req);
            stress::setResetOnClose(c->fd());
            break;
          case 6:
            // Ten of the 100 declared bytes are sent, so the client vanishes while the rest of the
            // body is still due.
            c->send("POST /raw?churn HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
            stress::setResetOnClose(c->fd());
            break;
          case 7:
            c->send("GET /raw/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
            readSome(c->fd(), 1024);
            stress::setResetOnClose(c->fd());
            break;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0) << "replies that were not the redirect asked for";
  EXPECT_EQ(refused.load(), 0) << "connections refused";
  srv.expectServing();
  srv.expectBackToIdle();
}

TEST(Clients, DisconnectsMidReply) {
  ASSERT_TRUE(stress::raiseFdLimit(kFdLimit));
  stress::Library lib;
  stress::Served srv(lib);
  // The page is big enough to be cut anywhere.
  e2e::Reply page = e2e::get(srv.port(), "/browse/disc.iso/MANY");
  ASSERT_EQ(page.status, 200);
  ASSERT_NE(page.body.find("entry-1500.txt"), std::string::npos);
  // The longest cut below is 200 KiB, so a page above 256 KiB is not read to its end.
  ASSERT_GT(page.body.size(), 256u * 1024);

  const char* targets[] = {"/browse/disc.iso/MANY", "/raw/big.bin", "/file/disc.iso/BIG.BIN"};
  const int kThreads = 4, kEach = 45;
  std::atomic<int> silent{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        e2e::Conn c(srv.port(), stress::kSmallReceiveBuffer);
        // Adding t staggers the targets between threads; the 45 turns of one thread ask for each
        // target 15 times.
        const char* target = targets[(t + i) % 3];
        c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        // Somewhere in the head or the body.
        size_t want = 1 + (static_cast<size_t>(t * kEach + i) * 7919) % (200 * 1024);
        // want spreads the cuts over 1 byte to 200 KiB in a repeatable way: request 0 stops at 1
        // byte, request 1 at 7920, and request 26 at 1095, since 26 * 7919 = 205894 wraps at
        // 204800.
        if (readSome(c.fd(), want) == 0) ++silent;
        if (i % 2) stress::setResetOnClose(c.fd());
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(silent.load(), 0) << "requests that got no byte of a reply";
  srv.expectServing();
  srv.expectBackToIdle();
}

TEST(Clients, PipeliningFlood) {
  ASSERT_TRUE(stress::raiseFdLimit(kFdLimit));
  stress::Library lib;
  stress::Served srv(lib);
  const int kConns = 4, kRequests = 1500;
  auto request = [](int c, int k) {
    // Only the last request asks for a close, so a connection that ends sooner shows as a low
    // answered count.
    std::string close = k == kRequests - 1 ? "Connection: close\r\n" : "";
    switch (k % 3) {
      case 0:
        return "GET /raw?pipe=" + std::to_string(c) + "-" + std::to_string(k) + " HTTP/1.1\r\nHost: x\r\n" +
               close + "\r\n";
      case 1: return "HEAD /raw/readme.txt HTTP/1.1\r\nHost: x\r\n" + close + "\r\n";
      default: return "GET /raw/readme.txt HTTP/1.1\r\nHost: x\r\n" + close + "\r\n";
    }
  };
  ConnList conns = stress::connectMany(srv.port(), kConns);
  // Each connection gets a writer and a reader. One thread sending all 1,500 requests before
  // reading could block for good once unread replies fill the buffers.
  std::vector<std::thread> writers, readers;
  std::vector<int> wrong(kConns, 0), answered(kConns, 0);
  std::vector<bool> closedAtEnd(kConns, false);
  for (int c = 0; c < kConns; ++c) {
    writers.emplace_back([&, c] {
      std::string all;
      for (int k = 0; k < kRequests; ++k) all += request(c, k);
      conns[c]->send(all);
    });
    readers.emplace_back([&, c] {
      for (int k = 0; k < kRequests; ++k) {
        // Every third reply answers a HEAD and must be read as such: it names a length of 6 but
        // has no body, and taking six bytes would eat into the next status line.
        e2e::Reply r = conns[c]->read(k % 3 == 1, 30s);
        if (r.status == 0) break;
        ++answered[c];
        bool ok = false;
        switch (k % 3) {
          case 0: {
            std::string loc = "/raw/?pipe=" + std::to_string(c) + "-" + std::to_string(k);
            ok = r.status == 307 && r.get("Location") == loc && r.body == redirectBody(loc);
            break;
          }
          case 1: ok = r.status == 200 && r.get("Content-Length") == "6" && r.body.empty(); break;
          default: ok = r.status == 200 && r.body == "hello\n"; break;
        }
        if (!ok) ++wrong[c];
      }
      closedAtEnd[c] = conns[c]->waitClosed(30s);
    });
  }
  // Meanwhile one client pours requests in and never reads a reply.
  {
    e2e::Conn hog(srv.port());
    std::string one = "GET /raw/readme.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string all;
    for (int k = 0; k < 3000; ++k) all += one;
    size_t off = 0;
    while (off < all.size()) {
      // MSG_DONTWAIT makes send fail instead of blocking once the buffers are full, which ends the
      // loop; MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE.
      ssize_t n = ::send(hog.fd(), all.data() + off, all.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;  // the server stopped reading: it is waiting for us to read
      off += static_cast<size_t>(n);
    }
    // This runs inside the block on purpose: hog is still connected and its replies are still
    // unread.
    srv.expectServing();
    stress::setResetOnClose(hog.fd());
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  for (int c = 0; c < kConns; ++c) {
    EXPECT_EQ(answered[c], kRequests) << "connection " << c;
    EXPECT_EQ(wrong[c], 0) << "connection " << c;
    EXPECT_TRUE(closedAtEnd[c]) << "connection " << c << " stayed open after Connection: close";
  }
  conns.clear();
  srv.expectServing();
  srv.expectBackToIdle();
}

}  // namespace
