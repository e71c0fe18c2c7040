// Routing and the server's own replies, seen over raw sockets: redirects,
// the replies to requests that never reach a handler, and connection reuse.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace {

using e2e::Conn;
using e2e::Reply;

// One server for the suite: an empty library, the shipped templates.
class Routing : public ::testing::Test {
 protected:
  // Runs once before the first test. The templates and the library folder are in place before the
  // server that uses them starts.
  static void SetUpTestSuite() {
    work_ = new e2e::TempDir;
    e2e::copyShippedAssets(work_->path());
    e2e::makeDirs(*work_ / "lib");
    server_ = new e2e::Server(work_->path(), *work_ / "lib");
  }
  // The server goes first, since it works inside the folder that is deleted after it.
  static void TearDownTestSuite() {
    delete server_;
    delete work_;
    server_ = nullptr;
    work_ = nullptr;
  }
  static int port() { return server_->port(); }

  // Static because the suite set-up is static and googletest makes a new fixture object for each
  // test.
  static e2e::TempDir* work_;
  static e2e::Server* server_;
};
e2e::TempDir* Routing::work_ = nullptr;
e2e::Server* Routing::server_ = nullptr;

// The caller passes the address already escaped for HTML, for example with &amp;amp; in place of
// "&".
std::string redirectBody(const std::string& href) {
  return "<a href=\"" + href + "\">Temporary Redirect</a>.\n\n";
}

TEST_F(Routing, RequestLineTable) {
  // location "" means: no redirect, some handler answered (status not 307).
  struct Case {
    // The empty defaults let rows leave out location and body.
    std::string method, target, location{}, body{};
  } cases[] = {
      {.method = "GET", .target = "/browse", .location = "/browse/", .body = redirectBody("/browse/")},
      {.method = "GET", .target = "/file", .location = "/file/", .body = redirectBody("/file/")},
      {.method = "GET", .target = "/raw?x=1", .location = "/raw/?x=1", .body = redirectBody("/raw/?x=1")},
      {.method = "GET", .target = "/static", .location = "/static/", .body = redirectBody("/static/")},
      {.method = "GET", .target = "/%62rowse", .location = "/browse/", .body = redirectBody("/browse/")},
      {.method = "GET",
       .target = "/browse/a/../b",
       .location = "/browse/b",
       .body = redirectBody("/browse/b")},
      {.method = "GET", .target = "//browse/x", .location = "/browse/x", .body = redirectBody("/browse/x")},
      {.method = "GET",
       .target = "/browse/a/./b/",
       .location = "/browse/a/b/",
       .body = redirectBody("/browse/a/b/")},
      {.method = "GET", .target = "/browse/.", .location = "/browse/", .body = redirectBody("/browse/")},
      {.method = "GET",
       .target = "/browse/my%20disc.iso//A",
       .location = "/browse/my%20disc.iso/A",
       .body = redirectBody("/browse/my%20disc.iso/A")},
      {.method = "GET",
       .target = "/a//b?q=1&r='",
       .location = "/a/b?q=1&r='",
       .body = redirectBody("/a/b?q=1&amp;r=&#39;")},
      {.method = "GET",
       .target = "//x?n=\xc3\xa9",
       .location = "/x?n=%c3%a9",
       .body = redirectBody("/x?n=\xc3\xa9")},
      {.method = "GET", .target = "/a\"b//c", .location = "/a%22b/c", .body = redirectBody("/a%22b/c")},
      {.method = "GET",
       .target = "http://example.com/raw",
       .location = "/raw/",
       .body = redirectBody("/raw/")},
      {.method = "POST", .target = "/browse", .location = "/browse/"},
      {.method = "DELETE", .target = "//raw/x", .location = "/raw/x"},
      {.method = "CONNECT", .target = "example.com:443", .location = "/"},
      {.method = "GET", .target = "/"},
      {.method = "GET", .target = "/browse/%2e%2e/x"},
      {.method = "GET", .target = "/BROWSE/x"},
      {.method = "GET", .target = "/browsex"},
      {.method = "GET", .target = "/browse%2Fx"},
      {.method = "POST", .target = "/"},
      {.method = "DELETE", .target = "/raw/x"},
  };
  // The table shows that matching uses the decoded path, so /%62rowse counts as /browse, while
  // escaped dots and slashes in /browse/%2e%2e/x and /browse%2Fx are not cleaned into a redirect.
  // Location and body are escaped differently: for the query n=\xc3\xa9 the header has %c3%a9 and
  // the body the raw bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = e2e::get(port(), c.target, "", c.method);
    // Status 0 means that nothing came back. The assertion ends the test, so later rows are not
    // tried.
    ASSERT_NE(r.status, 0) << "no reply";
    if (c.location.empty()) {
      // The status itself is left open, since these rows are about routing: a 404 from a handler
      // is as good as a 200.
      EXPECT_NE(r.status, 307);
      EXPECT_FALSE(r.has("Location"));
      continue;
    }
    EXPECT_EQ(r.statusLine, "HTTP/1.1 307 Temporary Redirect");
    EXPECT_EQ(r.get("Location"), c.location);
    // For POST, DELETE and CONNECT the expected body is empty: just GET gets the small HTML page
    // here.
    EXPECT_EQ(r.body, c.body);
    if (c.method == "GET")
      EXPECT_EQ(r.get("Content-Type"), "text/html; charset=utf-8");
    else
      EXPECT_FALSE(r.has("Content-Type"));
  }
}

TEST_F(Routing, HeadRedirectHasTheHeadersButNoBody) {
  Conn c(port());
  c.send("HEAD /browse HTTP/1.1\r\nHost: x\r\n\r\n");
  // The reader has to be told, because the reply's headers can announce a body that a HEAD reply
  // does not carry.
  Reply r = c.read(/*forHead=*/true);
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.get("Location"), "/browse/");
  EXPECT_EQ(r.get("Content-Type"), "text/html; charset=utf-8");
  // Nothing after the head: the next reply on the connection starts clean.
  c.send("GET /raw HTTP/1.1\r\nHost: x\r\n\r\n");
  // Had the server sent the redirect's HTML after the HEAD reply, those bytes would stand where
  // this status line is expected.
  Reply next = c.read();
  EXPECT_EQ(next.statusLine, "HTTP/1.1 307 Temporary Redirect");
  EXPECT_EQ(next.get("Location"), "/raw/");
}

TEST_F(Routing, AsteriskTarget) {
  // The asterisk stands for the server as a whole, which OPTIONS may ask about. GET may not, and
  // gets a bare 400 below.
  Reply opt = e2e::request(port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(opt.status, 200);
  EXPECT_EQ(opt.get("Content-Length"), "0");
  EXPECT_EQ(opt.body, "");

  // Held open by the test, which does not ask for a close, so that the close seen below is the
  // server's own decision.
  Conn c(port());
  c.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply bad = c.read();
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "");
  EXPECT_EQ(bad.get("Connection"), "close");
  EXPECT_TRUE(c.waitClosed());
}

// Raw error replies: exact status line and body, then the connection closes.
TEST_F(Routing, UnparseableRequestsGetRawRepliesAndClose) {
  struct Case {
    std::string name, raw, status;
  } cases[] = {
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"bad Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request: malformed Host header"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"bad request line", "GARBAGE\r\n\r\n", ""},
      {"bad version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", ""},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", ""},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", ""},
      {"gzip last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh connection, because the server closes it after the error.
    Conn conn(port());
    conn.send(c.raw);
    Reply r = conn.read();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.get("Connection"), "close");
    // Rows with an exact text must match in full, and the body repeats the status line without
    // "HTTP/1.1 ". The other rows fix the beginning alone, which leaves the detail after "400 Bad
    // Request" free.
    if (!c.status.empty()) {
      EXPECT_EQ(r.statusLine, "HTTP/1.1 " + c.status);
      EXPECT_EQ(r.body, c.status);
    } else {
      // rfind with position 0 can match at the start alone, so this is a test for a prefix.
      EXPECT_EQ(r.statusLine.rfind("HTTP/1.1 400 Bad Request", 0), 0u) << r.statusLine;
      EXPECT_EQ(r.body.rfind("400 Bad Request", 0), 0u) << r.body;
    }
    EXPECT_TRUE(conn.waitClosed());
  }
}

TEST_F(Routing, OversizedHeadGets431AndClose) {
  Conn c(port());
  // The header value by itself is 1052672 bytes, so the request line and the other headers push
  // the head past the limit.
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1048576 + 4096, 'a') + "\r\n\r\n";
  c.send(big);  // the server may stop reading early; what counts is the reply
  Reply r = c.read();
  EXPECT_EQ(r.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.get("Connection"), "close");
  EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(Routing, HeadJustUnderTheLimitIsServed) {
  // Request line plus header block close to the limit, but inside it.
  std::string head = "GET /raw HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: ";
  // Fills the head to 8 bytes below 1052672. The four bytes of line ends added next bring it to
  // 1052668, so it stays 4 bytes inside the limit.
  head += std::string(1048576 + 4096 - head.size() - 8, 'a');
  head += "\r\n\r\n";
  Reply r = e2e::request(port(), head);
  // The redirect shows that the request was parsed and routed as usual, not just spared the 431.
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.get("Location"), "/raw/");
}

TEST_F(Routing, KeepAliveAcrossRedirects) {
  Conn c(port());
  // "/" comes last so that a handler's reply, and not just redirects, is shown to leave the
  // connection usable.
  const char* targets[] = {"/browse", "//browse/x", "/static", "/"};
  for (const char* t : targets) {
    SCOPED_TRACE(t);
    // Stops at the first failed write, since the later targets depend on the same connection.
    ASSERT_TRUE(c.send(std::string("GET ") + t + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    Reply r = c.read();
    ASSERT_NE(r.status, 0);
    // An HTTP/1.1 request without a Connection header asks to keep the connection, so the server
    // must not end it.
    EXPECT_FALSE(r.closed);
    if (std::string(t) == "/")
      EXPECT_NE(r.status, 307);
    else
      EXPECT_EQ(r.status, 307);
  }
  // Two requests in one write are answered in order.
  c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\nGET /raw?a HTTP/1.1\r\nHost: x\r\n\r\n");
  // Each read takes one reply, so the second address shows that the bytes after the first request
  // were kept and answered. The query "a" survives without an equals sign.
  EXPECT_EQ(c.read().get("Location"), "/file/");
  EXPECT_EQ(c.read().get("Location"), "/raw/?a");
}

TEST_F(Routing, RequestSplitAcrossSmallWrites) {
  Conn c(port());
  std::string req = "GET /raw/a/../b?x=1 HTTP/1.1\r\nHost: x\r\nUser-Agent: split\r\n\r\n";
  // The request is 60 bytes, so it goes out in 20 writes. The last cut falls between the CR and
  // the LF that end the User-Agent line, so the parser must remember a half-read line end.
  for (size_t i = 0; i < req.size(); i += 3) {
    ASSERT_TRUE(c.send(req.substr(i, 3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Reply r = c.read();
  EXPECT_EQ(r.status, 307);
  // The same answer as for a request sent whole: /raw/a/../b is cleaned to /raw/b and the query is
  // carried over.
  EXPECT_EQ(r.get("Location"), "/raw/b?x=1");
  EXPECT_FALSE(r.closed);
}

}  // namespace
