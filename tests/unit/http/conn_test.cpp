#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <string>
#include <thread>

#include "http/exchange.h"
#include "http/reqhead.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "server_testutil.h"

namespace tw::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Reply;
using testing::TestServer;

// The tests' handler: the path says what to do.
//   /size/N        N body bytes ('a'), written in one call
//   /pieces/N/K    N bytes written K at a time
//   /html          a small HTML page, no Content-Type set
//   /empty         writes nothing
//   /cl/N/M        announces Content-Length N, writes M bytes
//   /status/N      status N, then tries to write "x"
//   /file/N/L      sends L bytes of the N-byte fixture file from offset 0
//   /filecl/N/L    the same with Content-Type and Content-Length L announced
//   /block         waits until the test opens the gate, then writes "done"
//   /parts/K       K times: "<i>" then the whole fixture file; "end" last;
//                  counts in `partsDone` once the handler has returned
//   /swap          the fixture file, then (closed, and another opened,
//                  likely under the same number) 300,000 bytes of 'z'
//   /inject        header values with line ends in them
//   /throw         throws
//   /oom           sets a header, then runs out of memory
//   anything else  "method path?query" as text
struct Fixture : ::testing::Test {
  std::atomic<int> lastWriteFailed{-1};
  std::string filePath;
  std::atomic<int> blocked{0};
  std::atomic<int> partsDone{0};
  std::promise<void> gate;
  std::shared_future<void> gateOpen = gate.get_future().share();

  void SetUp() override {
    char tmpl[] = "/tmp/tw-server-test-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    std::string data;
    for (int i = 0; i < 100000; i++) data += static_cast<char>('0' + i % 10);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
    filePath = tmpl;
  }
  void TearDown() override { ::unlink(filePath.c_str()); }

  static std::string seg(const std::string& p, int i) {
    size_t pos = 0;
    for (int k = 0; k <= i; k++) pos = p.find('/', pos) + 1;
    return p.substr(pos, p.find('/', pos) - pos);
  }

  HandlerFunc handler() {
    return [this](ResponseWriter& w, const Request& r) {
      const std::string& p = r.path;
      if (p.starts_with("/size/")) {
        (void)w.write(std::string(std::stoul(seg(p, 1)), 'a'));
      } else if (p.starts_with("/pieces/")) {
        size_t n = std::stoul(seg(p, 1)), k = std::stoul(seg(p, 2));
        for (size_t done = 0; done < n; done += k) (void)w.write(std::string(std::min(k, n - done), 'a'));
      } else if (p == "/html") {
        (void)w.write("<html><body>hi</body></html>");
      } else if (p == "/empty") {
      } else if (p.starts_with("/cl/")) {
        w.header().set("Content-Length", seg(p, 1));
        lastWriteFailed = w.write(std::string(std::stoul(seg(p, 2)), 'a')).ok() ? 0 : 1;
      } else if (p.starts_with("/status/")) {
        w.writeHeader(std::stoi(seg(p, 1)));
        lastWriteFailed = w.write("x").ok() ? 0 : 1;
      } else if (p.starts_with("/file/") || p.starts_with("/filecl/")) {
        int fd = ::open(filePath.c_str(), O_RDONLY);
        uint64_t n = std::stoull(seg(p, 1)), len = std::stoull(seg(p, 2));
        if (p.starts_with("/filecl/")) {
          w.header().set("Content-Type", "text/x-digits");
          w.header().set("Content-Length", std::to_string(len));
        }
        if (n < 100000) (void)!::truncate(filePath.c_str(), static_cast<off_t>(n));
        auto sent = w.sendFile(fd, 0, len);
        lastWriteFailed = sent.ok() ? 0 : 1;
        ::close(fd);
      } else if (p.starts_with("/parts/")) {
        int fd = ::open(filePath.c_str(), O_RDONLY);
        const int k = std::stoi(seg(p, 1));
        for (int i = 0; i < k; i++) {
          (void)w.write("<" + std::to_string(i) + ">");
          (void)w.sendFile(fd, 0, 100000);
        }
        (void)w.write("end");
        ::close(fd);
        partsDone++;
      } else if (p == "/swap") {
        int fd = ::open(filePath.c_str(), O_RDONLY);
        (void)w.sendFile(fd, 0, 100000);
        ::close(fd);
        std::string other = filePath + ".z";
        int z = ::open(other.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        (void)!::write(z, std::string(300000, 'z').data(), 300000);
        (void)w.sendFile(z, 0, 300000);
        ::close(z);
        ::unlink(other.c_str());
      } else if (p == "/inject") {
        w.header().set("X-Note", " a\r\nSet-Cookie: x=1\r\n ");
        w.header().set("X-Bare", "b\nc\rd");
        // A break at every place of a value long enough to be looked at in
        // words and a tail, and bytes near CR and LF that must stay.
        for (size_t at = 1; at <= 18; at++) {
          for (char brk : {'\r', '\n'}) {
            std::string v = "<" + std::string(18, 'v') + ">";
            v[at] = brk;
            w.header().set((brk == '\r' ? "X-Cr-" : "X-Lf-") + std::to_string(at), v);
          }
        }
        w.header().set("X-Kept", "a\tb\x0e\x1f\x7f\x8a\x8d\xff-0123456789");
        // A head longer than the writer's own room for it.
        w.header().set("X-Long", std::string(3000, 'L') + "\r\n" + std::string(10, 'M'));
        (void)w.write("ok");
      } else if (p == "/block") {
        blocked++;
        gateOpen.wait();
        (void)w.write("done");
      } else if (p == "/oom") {
        w.header().set("Content-Disposition", "attachment");
        throw std::bad_alloc();
      } else if (p == "/throw") {
        throw std::runtime_error("boom");
      } else {
        w.header().set("Content-Type", "text/plain");
        (void)w.write(r.method + " " + r.path + "?" + r.rawQuery);
      }
    };
  }
};

std::string get(const std::string& path, const std::string& extra = "", const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

TEST_F(Fixture, KeepAliveAndPipelinedRequestsAnsweredInOrder) {
  TestServer s(handler());
  Client c(s.port());
  ASSERT_TRUE(c.send(get("/one") + get("/two?x=1", "", "HEAD") + get("/three", "", "POST")));
  Reply a = c.read(), b = c.read(true), d = c.read();
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.body, "GET /one?");
  EXPECT_EQ(b.value("Content-Length"), "13");
  EXPECT_EQ(b.body, "");
  EXPECT_EQ(d.body, "POST /three?");
  // The connection is still usable, and nothing extra was sent.
  EXPECT_TRUE(c.buffered().empty());
  ASSERT_TRUE(c.send(get("/four")));
  EXPECT_EQ(c.read().body, "GET /four?");
  // A request split over many writes is read all the same.
  std::string req = get("/five");
  for (char ch : req) {
    ASSERT_TRUE(c.send(std::string(1, ch)));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(c.read().body, "GET /five?");
}

// A field left out of a row is a header the reply must not carry.
struct FramingCase {
  std::string request;
  bool head = false;
  std::string status;
  std::string contentLength = "<none>";
  std::string transferEncoding = "<none>";
  std::string connection = "<none>";
  std::string contentType = "<none>";
  size_t bodySize = 0;
  bool closes = false;
};

TEST_F(Fixture, ReplyFraming) {
  const std::string text = "text/plain; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  const FramingCase cases[] = {
      // Small bodies are sized; larger ones go chunked on 1.1.
      {.request = get("/size/10"),
       .status = "HTTP/1.1 200 OK",
       .contentLength = "10",
       .contentType = text,
       .bodySize = 10},
      {.request = get("/size/2048"),
       .status = "HTTP/1.1 200 OK",
       .contentLength = "2048",
       .contentType = text,
       .bodySize = 2048},
      {.request = get("/size/2049"),
       .status = "HTTP/1.1 200 OK",
       .transferEncoding = "chunked",
       .contentType = text,
       .bodySize = 2049},
      {.request = get("/pieces/100000/100"),
       .status = "HTTP/1.1 200 OK",
       .transferEncoding = "chunked",
       .contentType = text,
       .bodySize = 100000},
      {.request = get("/pieces/2000/10"),
       .status = "HTTP/1.1 200 OK",
       .contentLength = "2000",
       .contentType = text,
       .bodySize = 2000},
      {.request = get("/html"),
       .status = "HTTP/1.1 200 OK",
       .contentLength = "28",
       .contentType = html,
       .bodySize = 28},
      {.request = get("/empty"), .status = "HTTP/1.1 200 OK", .contentLength = "0"},
      // HEAD: the same head without the body; an empty one is not sized.
      {.request = get("/size/10", "", "HEAD"),
       .head = true,
       .status = "HTTP/1.1 200 OK",
       .contentLength = "10",
       .contentType = text},
      {.request = get("/size/5000", "", "HEAD"),
       .head = true,
       .status = "HTTP/1.1 200 OK",
       .contentType = text},
      {.request = get("/empty", "", "HEAD"), .head = true, .status = "HTTP/1.1 200 OK"},
      // HTTP/1.0: the end of a large body is the end of the connection.
      {.request = "GET /size/10 HTTP/1.0\r\n\r\n",
       .status = "HTTP/1.0 200 OK",
       .contentLength = "10",
       .contentType = text,
       .bodySize = 10,
       .closes = true},
      {.request = "GET /size/5000 HTTP/1.0\r\n\r\n",
       .status = "HTTP/1.0 200 OK",
       .contentType = text,
       .bodySize = 5000,
       .closes = true},
      {.request = "GET /size/10 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       .status = "HTTP/1.0 200 OK",
       .contentLength = "10",
       .connection = "keep-alive",
       .contentType = text,
       .bodySize = 10},
      {.request = "GET /size/5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       .status = "HTTP/1.0 200 OK",
       .contentType = text,
       .bodySize = 5000,
       .closes = true},
      {.request = "GET /size/10 HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       .status = "HTTP/1.0 200 OK",
       .contentLength = "10",
       .contentType = text,
       .bodySize = 10,
       .closes = true},
      // No transfer codings in HTTP/1.0: such a request ends the connection.
      {.request = "POST /size/10 HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       .status = "HTTP/1.0 200 OK",
       .contentLength = "10",
       .contentType = text,
       .bodySize = 10,
       .closes = true},
      // The client asked to close.
      {.request = get("/size/10", "Connection: close\r\n"),
       .status = "HTTP/1.1 200 OK",
       .contentLength = "10",
       .connection = "close",
       .contentType = text,
       .bodySize = 10,
       .closes = true},
      {.request = get("/size/5000", "Connection: Close\r\n"),
       .status = "HTTP/1.1 200 OK",
       .transferEncoding = "chunked",
       .connection = "close",
       .contentType = text,
       .bodySize = 5000,
       .closes = true},
      // Announced lengths: kept; a short body ends the connection.
      {.request = get("/cl/5/5"),
       .status = "HTTP/1.1 200 OK",
       .contentLength = "5",
       .contentType = text,
       .bodySize = 5},
      {.request = get("/cl/10/5"),
       .status = "HTTP/1.1 200 OK",
       .contentLength = "10",
       .contentType = text,
       .bodySize = 5,
       .closes = true},
      {.request = get("/cl/10/5", "", "HEAD"),
       .head = true,
       .status = "HTTP/1.1 200 OK",
       .contentLength = "10",
       .contentType = text},
      {.request = get("/cl/5000/5000"),
       .status = "HTTP/1.1 200 OK",
       .contentLength = "5000",
       .contentType = text,
       .bodySize = 5000},
      // Statuses without a body, and reason phrases.
      {.request = get("/status/304"), .status = "HTTP/1.1 304 Not Modified"},
      {.request = get("/status/204"), .status = "HTTP/1.1 204 No Content"},
      {.request = get("/status/416"),
       .status = "HTTP/1.1 416 Requested Range Not Satisfiable",
       .contentLength = "1",
       .contentType = text,
       .bodySize = 1},
      {.request = get("/status/207"),
       .status = "HTTP/1.1 207 Multi-Status",
       .contentLength = "1",
       .contentType = text,
       .bodySize = 1},
      {.request = get("/status/599"),
       .status = "HTTP/1.1 599 status code 599",
       .contentLength = "1",
       .contentType = text,
       .bodySize = 1},
      // Target "*".
      {.request = get("*", "", "OPTIONS"), .status = "HTTP/1.1 200 OK", .contentLength = "0"},
      {.request = get("*"),
       .status = "HTTP/1.1 400 Bad Request",
       .contentLength = "0",
       .connection = "close",
       .closes = true},
      {.request = "GET * HTTP/1.0\r\n\r\n",
       .status = "HTTP/1.0 400 Bad Request",
       .contentLength = "0",
       .closes = true},
      // Expectations other than 100-continue cannot be met.
      {.request = get("/size/10", "Expect: something\r\n"),
       .status = "HTTP/1.1 417 Expectation Failed",
       .contentLength = "0",
       .connection = "close",
       .closes = true},
  };
  TestServer s(handler());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client cl(s.port());
    ASSERT_TRUE(cl.send(c.request));
    Reply r = cl.read(c.head);
    EXPECT_EQ(r.statusLine, c.status);
    EXPECT_EQ(r.value("Content-Length"), c.contentLength);
    EXPECT_EQ(r.value("Transfer-Encoding"), c.transferEncoding);
    EXPECT_EQ(r.value("Connection"), c.connection);
    EXPECT_EQ(r.value("Content-Type"), c.contentType);
    EXPECT_EQ(r.body.size(), c.bodySize);
    EXPECT_TRUE(r.get("Date") != nullptr);
    if (c.closes) {
      EXPECT_TRUE(cl.closedNoMore());
    } else {
      // The connection stays, and nothing follows the reply but the reply
      // to the next request.
      ASSERT_TRUE(cl.send(get("/next")));
      Reply next = cl.read();
      EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(next.body, "GET /next?");
    }
  }
}

TEST_F(Fixture, LineEndsInHeaderValuesCannotSplitTheHead) {
  TestServer s(handler());
  Client c(s.port());
  ASSERT_TRUE(c.send(get("/inject") + get("/x")));
  Reply r = c.read();
  EXPECT_EQ(r.value("X-Note"), "a  Set-Cookie: x=1");
  EXPECT_EQ(r.value("X-Bare"), "b c d");
  EXPECT_EQ(r.get("Set-Cookie"), nullptr);
  for (size_t at = 1; at <= 18; at++) {
    std::string want = "<" + std::string(18, 'v') + ">";
    want[at] = ' ';
    EXPECT_EQ(r.value("X-Cr-" + std::to_string(at)), want) << at;
    EXPECT_EQ(r.value("X-Lf-" + std::to_string(at)), want) << at;
  }
  EXPECT_EQ(r.value("X-Kept"), "a\tb\x0e\x1f\x7f\x8a\x8d\xff-0123456789");
  EXPECT_EQ(r.value("X-Long"), std::string(3000, 'L') + "  " + std::string(10, 'M'));
  EXPECT_EQ(r.headers.size(), 2 + 36 + 2 + 3u) << "no field more than those set and the framing's";
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(c.read().body, "GET /x?");
}

TEST_F(Fixture, WritesPastTheAnnouncedLengthOrOnBodilessStatusesFail) {
  TestServer s(handler());
  Client c(s.port());
  ASSERT_TRUE(c.send(get("/cl/3/5")));
  Reply r = c.read();
  EXPECT_EQ(r.value("Content-Length"), "3");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(lastWriteFailed, 1);
  EXPECT_TRUE(c.closedNoMore());

  Client d(s.port());
  ASSERT_TRUE(d.send(get("/status/304") + get("/cl/3/3")));
  EXPECT_EQ(d.read().statusLine, "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(d.read().body, "aaa");
  EXPECT_EQ(lastWriteFailed, 0);
}

TEST_F(Fixture, SendFile) {
  TestServer s(handler());
  std::string digits;
  for (int i = 0; i < 100000; i++) digits += static_cast<char>('0' + i % 10);
  {
    // Small: through the buffer, sized and sniffed.
    Client c(s.port());
    ASSERT_TRUE(c.send(get("/file/100000/300")));
    Reply r = c.read();
    EXPECT_EQ(r.value("Content-Length"), "300");
    EXPECT_EQ(r.value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, digits.substr(0, 300));
  }
  {
    // Large: chunked on 1.1, the whole file, and the connection goes on.
    Client c(s.port());
    ASSERT_TRUE(c.send(get("/file/100000/100000") + get("/x")));
    Reply r = c.read();
    EXPECT_EQ(r.value("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.body, digits);
    EXPECT_EQ(c.read().body, "GET /x?");
  }
  {
    // HEAD: nothing of the file is sent.
    Client c(s.port());
    ASSERT_TRUE(c.send(get("/file/100000/100000", "", "HEAD") + get("/x")));
    Reply r = c.read(true);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(c.read().body, "GET /x?");
  }
}

// Small files go out with the head in one call, larger ones by sendfile
// after it; either way the framing holds and the connection carries on
// (a head held back for the file's bytes must not stay held back).
TEST_F(Fixture, SendFileAroundTheBufferSizes) {
  struct Case {
    std::string path;
    std::string method = "GET";
    std::string contentLength = "<none>";
    std::string transferEncoding = "<none>";
    std::string contentType;
    size_t bodySize;
  };
  const std::string sniffed = "text/plain; charset=utf-8";
  const Case cases[] = {
      {.path = "/file/100000/512", .contentLength = "512", .contentType = sniffed, .bodySize = 512},
      // Fits the reply buffer, so it is sized.
      {.path = "/file/100000/1500", .contentLength = "1500", .contentType = sniffed, .bodySize = 1500},
      {.path = "/file/100000/2049", .transferEncoding = "chunked", .contentType = sniffed, .bodySize = 2049},
      {.path = "/file/100000/16384",
       .transferEncoding = "chunked",
       .contentType = sniffed,
       .bodySize = 16384},
      {.path = "/file/100000/16385",
       .transferEncoding = "chunked",
       .contentType = sniffed,
       .bodySize = 16385},
      {.path = "/filecl/100000/300", .contentLength = "300", .contentType = "text/x-digits", .bodySize = 300},
      {.path = "/filecl/100000/4096",
       .contentLength = "4096",
       .contentType = "text/x-digits",
       .bodySize = 4096},
      {.path = "/filecl/100000/16385",
       .contentLength = "16385",
       .contentType = "text/x-digits",
       .bodySize = 16385},
      {.path = "/filecl/100000/100000",
       .contentLength = "100000",
       .contentType = "text/x-digits",
       .bodySize = 100000},
      {.path = "/filecl/100000/100000",
       .method = "HEAD",
       .contentLength = "100000",
       .contentType = "text/x-digits",
       .bodySize = 0},
      {.path = "/filecl/100000/4096",
       .method = "HEAD",
       .contentLength = "4096",
       .contentType = "text/x-digits",
       .bodySize = 0},
  };
  std::string digits;
  for (int i = 0; i < 100000; i++) digits += static_cast<char>('0' + i % 10);
  TestServer s(handler());
  Client c(s.port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    ASSERT_TRUE(c.send(get(k.path, "", k.method)));
    Reply r = c.read(k.method == "HEAD");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.value("Content-Length"), k.contentLength);
    EXPECT_EQ(r.value("Transfer-Encoding"), k.transferEncoding);
    EXPECT_EQ(r.value("Content-Type"), k.contentType);
    EXPECT_EQ(r.body, digits.substr(0, k.bodySize));
    EXPECT_TRUE(c.quietFor(5ms)) << "unexpected bytes or close: " << c.buffered();
  }
}

// A client that does not read a file reply does not hold up its request:
// the handler returns (and its descriptor closes) while most of the reply
// is still to go, and the rest comes whole, in order and framed, followed
// by the next reply on the connection.
TEST_F(Fixture, FileRepliesGoOnAfterTheirRequestHasEnded) {
  TestServer s(handler());
  std::string digits;
  for (int i = 0; i < 100000; i++) digits += static_cast<char>('0' + i % 10);
  Client c(s.port(), 4096);
  ASSERT_TRUE(c.send(get("/parts/30") + get("/x")));
  for (int i = 0; i < 500 && partsDone.load() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(partsDone.load(), 1) << "the handler waited for the client";

  std::string want;
  for (int i = 0; i < 30; i++) want += "<" + std::to_string(i) + ">" + digits;
  want += "end";
  Reply r = c.read();
  EXPECT_EQ(r.value("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body.size(), want.size());
  EXPECT_TRUE(r.body == want) << "the reply's bytes differ";
  EXPECT_EQ(c.read().body, "GET /x?");
}

// What the connection sends later comes from the file the handler named,
// though the handler has since closed it and opened another under the same
// descriptor number.
TEST_F(Fixture, DeferredRangesKeepTheirOwnFile) {
  TestServer s(handler());
  std::string digits;
  for (int i = 0; i < 100000; i++) digits += static_cast<char>('0' + i % 10);
  Client c(s.port(), 4096);
  ASSERT_TRUE(c.send(get("/swap")));
  std::this_thread::sleep_for(200ms);  // the reply stalls, then is read
  Reply r = c.read();
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.body == digits + std::string(300000, 'z')) << "the reply's bytes differ";
}

TEST_F(Fixture, SendFileOfAShrunkenFileStopsShortAndCloses) {
  TestServer s(handler());
  {
    // Chunked framing: what the file still has, well framed, then the end.
    Client c(s.port());
    ASSERT_TRUE(c.send(get("/file/50000/100000")));
    Reply r = c.read();
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body.size(), 50000u);
  }
  // With a Content-Length the reply cannot be completed: what there is,
  // then the connection ends.
  for (auto [shrunk, announced] : {std::pair{20000, 100000}, std::pair{1000, 4000}}) {
    SCOPED_TRACE(announced);
    Client c(s.port());
    ASSERT_TRUE(
        c.send(get("/filecl/" + std::to_string(shrunk) + "/" + std::to_string(announced)) + get("/x")));
    Reply r = c.read();
    EXPECT_EQ(r.value("Content-Length"), std::to_string(announced));
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.body.size(), static_cast<size_t>(shrunk));
  }
}

TEST_F(Fixture, RequestBodiesAreSkipped) {
  TestServer s(handler());
  {
    Client c(s.port());
    ASSERT_TRUE(
        c.send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world" + get("/b") +
               "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" +
               get("/d")));
    for (std::string want : {"POST /a?", "GET /b?", "POST /c?", "GET /d?"}) EXPECT_EQ(c.read().body, want);
  }
  {
    // A body that arrives after the reply began is still skipped.
    Client c(s.port());
    ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n"));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(c.send(std::string(100000, 'z') + get("/b")));
    EXPECT_EQ(c.read().body, "POST /a?");
    EXPECT_EQ(c.read().body, "GET /b?");
  }
  {
    // Too big to skip: the reply says so and the connection ends.
    Client c(s.port());
    ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n"));
    Reply r = c.read();
    EXPECT_EQ(r.body, "POST /a?");
    EXPECT_EQ(r.value("Connection"), "close");
    EXPECT_TRUE(c.readToEnd());
  }
  {
    // The same for a chunked body that goes on and on.
    Client c(s.port());
    ASSERT_TRUE(c.send("POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::string chunk = "10000\r\n" + std::string(0x10000, 'q') + "\r\n";
    for (int i = 0; i < 5; i++) ASSERT_TRUE(c.send(chunk));
    Reply r = c.read();
    EXPECT_EQ(r.value("Connection"), "close");
    EXPECT_TRUE(c.readToEnd());
  }
  {
    // Broken chunk framing: the reply goes out, then the connection ends.
    Client c(s.port());
    ASSERT_TRUE(
        c.send("POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n" + get("/b")));
    Reply r = c.read();
    EXPECT_EQ(r.value("Connection"), "close");
    EXPECT_TRUE(c.closedNoMore());
  }
  {
    // OPTIONS * skips no more than 4 KiB.
    Client c(s.port());
    ASSERT_TRUE(
        c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b') +
               "OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'b')));
    Reply a = c.read(), b = c.read();
    EXPECT_EQ(a.value("Connection"), "<none>");
    EXPECT_EQ(b.value("Connection"), "close");
    EXPECT_EQ(b.value("Content-Length"), "0");
  }
}

TEST_F(Fixture, ExpectContinueWithoutTheBody) {
  TestServer s(handler());
  Client c(s.port());
  // No handler reads bodies, so none is asked for: the reply comes at once,
  // and the connection closes because the body may still be on its way.
  ASSERT_TRUE(c.send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  Reply r = c.read();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "PUT /up?");
  EXPECT_EQ(r.value("Connection"), "close");
  EXPECT_TRUE(c.closedNoMore());
  // When the body came along anyway, it is skipped and the connection stays.
  Client d(s.port());
  ASSERT_TRUE(d.send("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello" +
                     get("/next")));
  EXPECT_EQ(d.read().value("Connection"), "<none>");
  EXPECT_EQ(d.read().body, "GET /next?");
}

TEST_F(Fixture, UnreadableRequestsGetTheRawReplyAndClose) {
  TestServer s(handler());
  struct Case {
    std::string bytes;
    std::string reply;
  };
  std::string big = "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", rawErrorReply("400 Bad Request: missing required Host header")},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", rawErrorReply("400 Bad Request")},
      {"BAD\r\n\r\n", rawErrorReply("400 Bad Request")},
      {big, rawErrorReply("431 Request Header Fields Too Large")},
      // Answered first, then the unreadable one.
      {get("/ok") + "GET / HTTP/9\r\n\r\n", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40));
    Client cl(s.port());
    ASSERT_TRUE(cl.send(c.bytes));
    if (c.reply == "ok") {
      EXPECT_EQ(cl.read().body, "GET /ok?");
      EXPECT_TRUE(cl.readToEnd());
      EXPECT_EQ(cl.buffered(), rawErrorReply("400 Bad Request"));
      continue;
    }
    EXPECT_TRUE(cl.readToEnd());
    EXPECT_EQ(cl.buffered(), c.reply);
  }
}

TEST_F(Fixture, ThrowingHandlerDropsOnlyItsConnection) {
  TestServer s(handler());
  Client c(s.port());
  ASSERT_TRUE(c.send(get("/throw")));
  EXPECT_TRUE(c.closedNoMore());
  // Running out of memory is told to the client, with nothing of what the
  // handler had set.
  Client o(s.port());
  ASSERT_TRUE(o.send(get("/oom")));
  Reply r = o.read();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r.value("Retry-After"), "1");
  EXPECT_EQ(r.value("Content-Disposition"), "<none>");
  EXPECT_EQ(r.body, "Service Unavailable\n");
  EXPECT_TRUE(o.closedNoMore());
  Client d(s.port());
  ASSERT_TRUE(d.send(get("/x")));
  EXPECT_EQ(d.read().body, "GET /x?");
}

// The end of the input is noticed however it comes: in the same segment as
// the last bytes of a head, right behind whole requests, or after a reply
// has gone. The server closes each connection (the client would wait for
// its time-out otherwise) after exactly the replies it owes.
TEST_F(Fixture, TheEndOfInputClosesTheConnectionWheneverItComes) {
  struct Case {
    const char* name;
    std::string first;  // sent, then its reply read
    std::string last;   // sent right before the end of the input
    size_t owed;        // replies to `last`
  };
  const Case cases[] = {
      {"half a head", "", "GET /one HTTP/1.1\r\nHo", 0},
      {"a whole request", "", get("/one"), 1},
      {"half a head after a reply", get("/one"), "GET /two HTT", 0},
      {"a pipelined pair after a reply", get("/one"), get("/two") + get("/three"), 2},
      {"nothing after a large reply", get("/size/3000000"), "", 0},
  };
  TestServer s(handler());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(s.port());
    if (!k.first.empty()) {
      ASSERT_TRUE(c.send(k.first));
      EXPECT_EQ(c.read().statusLine, "HTTP/1.1 200 OK");
    }
    if (!k.last.empty()) {
      ASSERT_TRUE(c.send(k.last));
    }
    ::shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.readToEnd()) << "the server did not close";
    const std::string& rest = c.buffered();
    size_t replies = 0;
    for (size_t at = rest.find("HTTP/1.1 200 OK"); at != std::string::npos;
         at = rest.find("HTTP/1.1 200 OK", at + 1))
      replies++;
    EXPECT_EQ(replies, k.owed);
  }
}

TEST_F(Fixture, SlowClientsDoNotDelayOthers) {
  TestServer s(handler());
  // One client stops in the middle of its head ...
  Client slow(s.port());
  ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHo"));
  // ... another asks for a large reply and never reads it ...
  Client stuck(s.port());
  int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(stuck.send(get("/pieces/50000000/65536")));
  // Its reply has begun (and cannot go on) ...
  pollfd p{stuck.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  // ... and others are served all the same (the client's receive time-out
  // bounds each wait).
  for (int i = 0; i < 3; i++) {
    Client c(s.port());
    ASSERT_TRUE(c.send(get("/quick")));
    EXPECT_EQ(c.read().body, "GET /quick?");
  }
  // The slow one finishes in its own time.
  ASSERT_TRUE(slow.send("st: t\r\n\r\n"));
  EXPECT_EQ(slow.read().body, "GET /slow?");
}

TEST_F(Fixture, HandlersThatBlockDoNotDelayOthers) {
  TestServer s(handler());
  // The gate opens however the test ends, so the server can stop.
  struct Opener {
    std::promise<void>& gate;
    bool done = false;
    void open() {
      if (!done) gate.set_value();
      done = true;
    }
    ~Opener() { open(); }
  } opener{gate};
  // More waiting handlers than the server has threads at the start, spread
  // over all of its connections, and fewer than its bound on threads.
  const int kBlocked = static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 8;
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kBlocked; i++) {
    waiting.push_back(std::make_unique<Client>(s.port()));
    ASSERT_TRUE(waiting.back()->send(get("/block")));
  }
  auto until = std::chrono::steady_clock::now() + 5s;
  while (blocked < kBlocked && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(blocked, kBlocked);
  for (int i = 0; i < 3; i++) {
    Client c(s.port());
    ASSERT_TRUE(c.send(get("/quick")));
    EXPECT_EQ(c.read().body, "GET /quick?");
  }
  opener.open();
  for (auto& c : waiting) EXPECT_EQ(c->read().body, "done");
}

TEST(Listen, FailuresNameTheOperationAndAddress) {
  struct Case {
    std::string addr;
    std::string want;
  };
  const Case cases[] = {
      {":99999", "listen tcp: address 99999: invalid port"},
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"a:b:80", "listen tcp: address a:b:80: too many colons in address"},
      {":nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"},
  };
  for (const auto& c : cases) {
    Server s([](ResponseWriter&, const Request&) {});
    auto r = s.listen(c.addr);
    ASSERT_FALSE(r.ok()) << c.addr;
    EXPECT_EQ(r.error().text(), c.want);
  }
  {
    // The resolver's own reason varies with the machine's DNS set-up.
    Server s([](ResponseWriter&, const Request&) {});
    auto r = s.listen("nosuchhost.invalid:80");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with("listen tcp: lookup nosuchhost.invalid: ")) << r.error().text();
  }
  Server a([](ResponseWriter&, const Request&) {});
  ASSERT_TRUE(a.listen("127.0.0.1:0").ok());
  Server b([](ResponseWriter&, const Request&) {});
  auto r = b.listen("127.0.0.1:" + std::to_string(a.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "listen tcp 127.0.0.1:" + std::to_string(a.port()) + ": bind: address already in use");
}

TEST(Listen, EmptyHostServesIPv4AndIPv6) {
  Server s([](ResponseWriter& w, const Request&) { (void)w.write("hi"); });
  ASSERT_TRUE(s.listen(":0").ok());
  std::thread t([&] { (void)s.serve(); });
  {
    Client c(s.port());
    ASSERT_TRUE(c.send(get("/")));
    EXPECT_EQ(c.read().body, "hi");
  }
  {
    Fd fd(::socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(s.port()));
    a.sin6_addr = in6addr_loopback;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string req = get("/");
      ASSERT_EQ(::send(fd.get(), req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
      char buf[512];
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      EXPECT_TRUE(std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200 OK\r\n"));
    }
  }
  s.stop();
  t.join();
}

}  // namespace
}  // namespace tw::http

namespace tw::http {
namespace {

// Out of descriptors, the server logs, waits 5ms, 10ms, ... and carries on
// once descriptors are free again. Run in a child process, which may lower
// its own descriptor limit without harming the test runner.
TEST(Accept, BacksOffWhileOutOfDescriptors) {
  char logTmpl[] = "/tmp/tw-accept-log-XXXXXX";
  int logFd = ::mkstemp(logTmpl);
  ASSERT_GE(logFd, 0);
  int portPipe[2];
  ASSERT_EQ(::pipe(portPipe), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(logFd, 2);
    ::close(portPipe[0]);
    Server s([](ResponseWriter& w, const Request&) { (void)w.write("ok"); });
    if (!s.listen("127.0.0.1:0")) ::_exit(3);
    int port = s.port();
    int probe = ::dup(0);
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = static_cast<rlim_t>(probe + 2);  // room for two connections
    ::close(probe);
    ::setrlimit(RLIMIT_NOFILE, &rl);
    (void)!::write(portPipe[1], &port, sizeof port);
    (void)s.serve();
    ::_exit(0);
  }
  ::close(portPipe[1]);
  int port = 0;
  ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(portPipe[0]);
  {
    auto held1 = std::make_unique<Client>(port);
    auto held2 = std::make_unique<Client>(port);
    ASSERT_TRUE(held1->send(get("/")));
    EXPECT_EQ(held1->read().body, "ok");
    Client third(port);
    ASSERT_TRUE(third.send(get("/")));
    std::this_thread::sleep_for(100ms);
    held1.reset();
    held2.reset();
    EXPECT_EQ(third.read().body, "ok");
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::string log;
  char buf[4096];
  ssize_t n;
  ::lseek(logFd, 0, SEEK_SET);
  while ((n = ::read(logFd, buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
  ::close(logFd);
  ::unlink(logTmpl);
  const std::string what = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port) +
                           ": accept4: too many open files; retrying in ";
  size_t first = log.find(what + "5ms\n");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(what + "10ms\n", first), std::string::npos) << log;
  EXPECT_NE(log.find(what + "20ms\n", first), std::string::npos) << log;
  // Each line carries the logger's date prefix.
  EXPECT_EQ(log[4], '/');
}

}  // namespace
}  // namespace tw::http
