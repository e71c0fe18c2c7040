// Malformed and smuggling-shaped requests, one connection each: the exact
// reply, whether the connection ends, and, where it goes on, that the next
// request on it is answered as itself. A request hidden in a body must
// never be answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stress/stress.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Builds the text that tests compare with e2e::canonical: status line, fields sorted bytewise, a
// blank line, then the body, with plain \n as the line end. Because of the sort, callers may list
// fields in whatever order they like. The comparison covers the whole string, so a missing or an
// additional header fails a case just as a wrong status does.
std::string reply(std::string status, std::vector<std::string> fields, std::string body = "") {
  std::sort(fields.begin(), fields.end());
  std::string s = status + "\n";
  for (const auto& f : fields) s += f + "\n";
  return s + "\n" + body;
}

// The status text serves twice, after the version and as the whole body, so a longer reason such
// as "400 Bad Request: too many Host headers" must appear in both places. No Content-Length is
// expected here: the body ends where the connection does.
std::string rawError(const std::string& status) {
  return reply("HTTP/1.1 " + status, {"Content-Type: text/plain; charset=utf-8", "Connection: close"},
               status);
}
// For refusals that give no reason. Cases whose reply names one, such as those about Host, call
// rawError themselves.
const std::string kBad = rawError("400 Bad Request");

// The version is a parameter because an HTTP/1.0 request is expected to be answered with an
// HTTP/1.0 status line.
std::string getRedirect(const std::string& to, std::string version = "HTTP/1.1") {
  // The target goes into the HTML unescaped, so pass only targets without characters such as & or
  // <. For "/raw/?a" the body is 43 bytes, which is the Content-Length computed below.
  std::string body = "<a href=\"" + to + "\">Temporary Redirect</a>.\n\n";
  return reply(version + " 307 Temporary Redirect",
               {"Location: " + to, "Content-Type: text/html; charset=utf-8",
                "Content-Length: " + std::to_string(body.size())},
               body);
}
// Other methods get no body; `close`: the server says it will end the
// connection (the body could not be settled).
std::string otherRedirect(const std::string& to, bool close = false, std::string version = "HTTP/1.1") {
  // The explicit zero length matters on a kept connection: without it a client could not tell
  // where this reply ends and the next begins.
  std::vector<std::string> f = {"Location: " + to, "Content-Length: 0"};
  // Appending last is fine, since reply() sorts the fields.
  if (close) f.push_back("Connection: close");
  return reply(version + " 307 Temporary Redirect", f);
}

// A complete request of 39 bytes with a query of its own: were it ever answered, the redirect
// would name /raw/?smuggled and could not be mistaken for the reply to the outer request.
const std::string kSmuggled = "GET /raw?smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
// Its query differs from both ?a and ?smuggled, so a repeated or misplaced reply cannot pass for
// the answer to this one.
const std::string kNext = "GET /raw?next HTTP/1.1\r\nHost: x\r\n\r\n";

enum class After { Closes, Continues };

// Filled by position, so the order of the members matters. raw is a std::string because some
// requests contain NUL bytes; their literals carry the s suffix, without which the conversion
// would stop at the first NUL and send a cut-off request.
struct Case {
  std::string name, raw, want;
  // Stated separately because want does not always tell: the HTTP/1.0 cases expect no Connection
  // field, yet the connection ends.
  After after;
};

std::vector<Case> cases() {
  // Stops after the Host line, so each case adds its own fields and must supply the blank line
  // that ends the head.
  const std::string post = "POST /raw?a HTTP/1.1\r\nHost: x\r\n";
  const std::string get = "GET /raw?a HTTP/1.1\r\nHost: x\r\n";
  // Unlike post, this already includes the blank line: what a case appends is the chunked body
  // itself.
  const std::string chunkedPost = post + "Transfer-Encoding: chunked\r\n\r\n";
  // For requests whose head is acceptable but whose body is broken, too long or never sent. The
  // redirect still comes, with Connection: close, since the start of a next request cannot be
  // found.
  const std::string answeredThenClosed = otherRedirect("/raw/?a", /*close=*/true);
  // A fault in the head expects an error reply, one in the chunks answeredThenClosed. For example,
  // "3\r\nabcd" declares three bytes, so d stands where the line end must be. When adding a case
  // with a \x escape, mind the character after it: a hex digit there would be taken into the
  // escape, while the T in "G\x01T" is not one.
  return {
      // Request lines.
      {"not a request line", "GARBAGE\r\n\r\n", kBad, After::Closes},
      {"two spaces", "GET  /raw?a HTTP/1.1\r\nHost: x\r\n\r\n", kBad, After::Closes},
      {"tab for space", "GET\t/raw?a HTTP/1.1\r\nHost: x\r\n\r\n", kBad, After::Closes},
      {"no version", "GET /raw?a\r\nHost: x\r\n\r\n", kBad, After::Closes},
      {"lower-case version", "GET /raw?a http/1.1\r\nHost: x\r\n\r\n", kBad, After::Closes},
      {"version 2.0", "GET /raw?a HTTP/2.0\r\nHost: x\r\n\r\n", kBad, After::Closes},
      {"control byte in method", "G\x01T /raw?a HTTP/1.1\r\nHost: x\r\n\r\n", kBad, After::Closes},
      {"malformed escape", "GET /raw/%zz HTTP/1.1\r\nHost: x\r\n\r\n", kBad, After::Closes},
      {"NUL in target", "GET /raw?a\0b HTTP/1.1\r\nHost: x\r\n\r\n"s, kBad, After::Closes},
      {"control byte in target", "GET /raw?a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", kBad, After::Closes},
      {"asterisk for GET", "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
       reply("HTTP/1.1 400 Bad Request", {"Connection: close", "Content-Length: 0"}), After::Closes},
      {"stray line ends first", "\r\n\r\n" + get + "\r\n", getRedirect("/raw/?a"), After::Continues},
      {"absolute form", "GET http://x/raw?a HTTP/1.1\r\nHost: x\r\n\r\n", getRedirect("/raw/?a"),
       After::Continues},
      {"unknown lower-case method", "get /raw?a HTTP/1.1\r\nHost: x\r\n\r\n", otherRedirect("/raw/?a"),
       After::Continues},

      // Header fields.
      {"space before colon", get + "X-A : v\r\n\r\n", kBad, After::Closes},
      {"space in name", get + "X A: v\r\n\r\n", kBad, After::Closes},
      {"no colon", get + "NoColon\r\n\r\n", kBad, After::Closes},
      {"empty name", get + ": v\r\n\r\n", kBad, After::Closes},
      {"NUL in value", get + "X-A: a\0b\r\n\r\n"s, kBad, After::Closes},
      {"NUL in name", get + "X\0A: v\r\n\r\n"s, kBad, After::Closes},
      {"control byte in value", get + "X-A: a\x01z\r\n\r\n", kBad, After::Closes},
      {"DEL in value", get + "X-A: a\x7fz\r\n\r\n", kBad, After::Closes},
      {"tab in value", get + "X-A: a\tz\r\n\r\n", getRedirect("/raw/?a"), After::Continues},
      {"byte above 127 in value", get + "X-A: a\xffz\r\n\r\n", getRedirect("/raw/?a"), After::Continues},
      {"obs-fold", get + "X-A: a\r\n folded\r\n\r\n", getRedirect("/raw/?a"), After::Continues},
      {"obs-fold before any field", "GET /raw?a HTTP/1.1\r\n X-A: a\r\nHost: x\r\n\r\n", kBad, After::Closes},
      {"obs-fold into Host", get + " y\r\n\r\n", rawError("400 Bad Request: malformed Host header"),
       After::Closes},
      {"bare LF throughout", "GET /raw?a HTTP/1.1\nHost: x\n\n", kBad, After::Closes},
      {"bare LF once", get + "X-A: v\n\r\n", kBad, After::Closes},
      {"bare CR", "GET /raw?a HTTP/1.1\rHost: x\r\n\r\n", kBad, After::Closes},
      {"no Host", "GET /raw?a HTTP/1.1\r\n\r\n", rawError("400 Bad Request: missing required Host header"),
       After::Closes},
      {"two Hosts", get + "Host: y\r\n\r\n", rawError("400 Bad Request: too many Host headers"),
       After::Closes},
      {"Host with a space", "GET /raw?a HTTP/1.1\r\nHost: a b\r\n\r\n",
       rawError("400 Bad Request: malformed Host header"), After::Closes},
      {"Host with a slash", "GET /raw?a HTTP/1.1\r\nHost: a/b\r\n\r\n",
       rawError("400 Bad Request: malformed Host header"), After::Closes},
      {"HTTP/1.0 without Host", "GET /raw?a HTTP/1.0\r\n\r\n", getRedirect("/raw/?a", "HTTP/1.0"),
       After::Closes},
      {"unknown expectation", get + "Expect: something\r\n\r\n",
       reply("HTTP/1.1 417 Expectation Failed", {"Connection: close", "Content-Length: 0"}), After::Closes},

      // Content-Length.
      {"two equal lengths", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       otherRedirect("/raw/?a"), After::Continues},
      {"equal lengths in a list", post + "Content-Length: 3, 3\r\n\r\nabc", otherRedirect("/raw/?a"),
       After::Continues},
      {"two different lengths", post + "Content-Length: 3\r\nContent-Length: 42\r\n\r\nabc" + kSmuggled, kBad,
       After::Closes},
      {"different lengths in a list", post + "Content-Length: 3, 42\r\n\r\nabc" + kSmuggled, kBad,
       After::Closes},
      {"negative length", post + "Content-Length: -1\r\n\r\n", kBad, After::Closes},
      {"length with a plus", post + "Content-Length: +3\r\n\r\nabc", kBad, After::Closes},
      {"length in hex", post + "Content-Length: 0x3\r\n\r\nabc", kBad, After::Closes},
      {"length past 64 bits", post + "Content-Length: 99999999999999999999999\r\n\r\n", kBad, After::Closes},
      {"request inside a body",
       post + "Content-Length: " + std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled,
       otherRedirect("/raw/?a"), After::Continues},
      {"body bigger than is skipped", post + "Content-Length: 300000\r\n\r\n" + kSmuggled, answeredThenClosed,
       After::Closes},
      {"100-continue never sent", post + "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n",
       answeredThenClosed, After::Closes},

      // Transfer-Encoding.
      {"length and chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, kBad,
       After::Closes},
      {"chunked then length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + kSmuggled, kBad,
       After::Closes},
      {"coding not ending in chunked", post + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + kSmuggled,
       kBad, After::Closes},
      {"gzip alone", post + "Transfer-Encoding: gzip\r\n\r\n" + kSmuggled, kBad, After::Closes},
      {"chunked look-alike", post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n" + kSmuggled, kBad,
       After::Closes},
      {"chunked twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled, kBad,
       After::Closes},
      {"gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       otherRedirect("/raw/?a"), After::Continues},
      {"CHUNKED in capitals", post + "Transfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       otherRedirect("/raw/?a"), After::Continues},
      {"chunked on HTTP/1.0",
       "POST /raw?a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + kSmuggled,
       otherRedirect("/raw/?a", false, "HTTP/1.0"), After::Closes},

      // Chunks.
      {"chunk extension", chunkedPost + "3;ext=1\r\nabc\r\n0\r\n\r\n", otherRedirect("/raw/?a"),
       After::Continues},
      {"trailer", chunkedPost + "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", otherRedirect("/raw/?a"),
       After::Continues},
      {"chunk size not hex", chunkedPost + "zz\r\n" + kSmuggled, answeredThenClosed, After::Closes},
      {"negative chunk size", chunkedPost + "-3\r\nabc\r\n0\r\n\r\n" + kSmuggled, answeredThenClosed,
       After::Closes},
      {"chunk size past 64 bits", chunkedPost + "fffffffffffffffffff\r\nabc\r\n0\r\n\r\n" + kSmuggled,
       answeredThenClosed, After::Closes},
      {"chunk size with 0x", chunkedPost + "0x3\r\nabc\r\n0\r\n\r\n" + kSmuggled, answeredThenClosed,
       After::Closes},
      {"chunk longer than its size", chunkedPost + "3\r\nabcd\r\n0\r\n\r\n" + kSmuggled, answeredThenClosed,
       After::Closes},
      {"chunk lines with bare LF", chunkedPost + "3\nabc\n0\n\n" + kSmuggled, answeredThenClosed,
       After::Closes},
  };
}

class Requests : public stress::SharedServer {
 protected:
};

// Each case gets a connection of its own, so bytes left unread by one cannot disturb another. A
// wrong reply is recorded and the loop goes on, but a failed send ends the test at once, skipping
// the remaining cases and the closing checks.
TEST_F(Requests, MalformedAndSmugglingShapedRequests) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    e2e::Conn conn(srv_->port());
    ASSERT_TRUE(conn.send(c.raw));
    e2e::Reply r = conn.read();
    EXPECT_EQ(e2e::canonical(r), c.want);
    if (c.after == After::Closes) {
      // Nothing more comes, whatever else was sent.
      EXPECT_EQ(conn.readAll(), "");
      // The read above catches a second reply, such as one to kSmuggled; this checks the end of
      // the connection itself.
      EXPECT_TRUE(conn.waitClosed());
      continue;
    }
    EXPECT_FALSE(r.closed);
    // Sent only after the first reply has been read, so the server must really have kept the
    // connection open.
    ASSERT_TRUE(conn.send(kNext));
    e2e::Reply next = conn.read();
    // Shows that the server found the exact end of the previous body. In "request inside a body"
    // the 39 bytes of kSmuggled are that body; if they were taken for a request, this read would
    // get /raw/?smuggled instead.
    EXPECT_EQ(e2e::canonical(next), getRedirect("/raw/?next")) << "the next request on the connection";
    EXPECT_FALSE(next.closed);
  }
  srv_->expectServing();
  // Each conn was destroyed at the end of its iteration, so descriptors must return to the idle
  // level or below; threads may stay above it by up to the number of cores.
  srv_->expectBackToIdle();
}

// Covers heads that are too big in different ways: one field, the sum of many, the request line,
// and a head with no end.
TEST_F(Requests, OversizedHeadsGet431AndClose) {
  // 1052672 bytes. Every request below is built to be longer than this.
  const size_t kLimit = 1048576 + 4096;
  const std::string k431 = rawError("431 Request Header Fields Too Large");
  std::string manyFields = "GET /raw?a HTTP/1.1\r\nHost: x\r\n";
  while (manyFields.size() <= kLimit) manyFields += "X-Field: " + std::string(1000, 'f') + "\r\n";
  // The order of the entries matters: the block after the loop reuses the first one.
  struct Big {
    std::string name, raw;
  } bigs[] = {
      {"one long field", "GET /raw?a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kLimit, 'a') + "\r\n\r\n"},
      {"many fields", manyFields + "\r\n"},
      {"long target", "GET /raw?" + std::string(kLimit, 't') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"head never ending", "GET /raw?a HTTP/1.1\r\nHost: x\r\n" + std::string(kLimit + 10, 'h')},
  };
  // The last entry has no line end after its filler and no blank line, so the server has to refuse
  // it by size alone, without waiting for the head to finish.
  for (const auto& b : bigs) {
    SCOPED_TRACE(b.name);
    e2e::Conn conn(srv_->port());
    conn.send(b.raw);  // the server may stop reading early; the reply is what counts
    e2e::Reply r = conn.read();
    EXPECT_EQ(e2e::canonical(r), k431);
    EXPECT_TRUE(conn.waitClosed());
  }
  {
    // After a good request on the same connection, too.
    e2e::Conn conn(srv_->port());
    // Both requests go out in one send, so the oversized head directly follows the good one in the
    // stream. The replies must come in that order, the first complete and unaffected by what
    // follows it.
    conn.send("GET /raw?first HTTP/1.1\r\nHost: x\r\n\r\n" + bigs[0].raw);
    EXPECT_EQ(e2e::canonical(conn.read()), getRedirect("/raw/?first"));
    EXPECT_EQ(e2e::canonical(conn.read()), k431);
    EXPECT_TRUE(conn.waitClosed());
  }
  // Asks on new connections, to show that refusing these heads ended only the connections they
  // came on and not the server.
  srv_->expectServing();
  srv_->expectBackToIdle();
}

}  // namespace
