/*
 * Checks how HTTP request heads and bodies are read, in two layers: parseRequestHead judges one
 * buffer in a single call, and RequestParser takes bytes as they arrive. The first is run over
 * tables of literal heads, against expected fields or exact error replies. The parser's framing
 * tests go through feedRequest, which plays the connection: it appends pieces to a buffer, calls
 * putHead until the head is in, then putBody, and erases what each call consumed. Their tables are
 * repeated in pieces of 1 and 7 bytes and in one go, so a result must not depend on where the
 * input is cut.
 */
#include "http/reqhead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/exchange.h"
#include "http/urlpath.h"

namespace tw::http {
namespace {

using namespace std::string_literals;

// Needs running code to initialize, and the order against such objects in other source files is
// not fixed, so rawErrorReply must not depend on one of theirs.
const std::string k400 = rawErrorReply("400 Bad Request");

struct GoodHead {
  std::string bytes;
  std::string method, target, rawPath, path, rawQuery{};
  int major = 1, minor = 1;
};

TEST(ParseRequestHead, Requests) {
  // The target splits at the first "?" and just the path is decoded: "/a%20b/%2e%2e?q=%zz&x" gives
  // path "/a b/.." with its dots kept, and the query keeps the bad escape %zz, which in a path
  // would be rejected. A "#" stays part of the path. Host may be missing in HTTP/1.0 and in
  // CONNECT with an authority target, and both that form and an absolute URL with no path give an
  // empty path.
  const GoodHead cases[] = {
      {.bytes = "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       .method = "GET",
       .target = "/",
       .rawPath = "/",
       .path = "/"},
      {.bytes = "GET /a%20b/%2e%2e?q=%zz&x HTTP/1.1\r\nHost: x\r\n\r\n",
       .method = "GET",
       .target = "/a%20b/%2e%2e?q=%zz&x",
       .rawPath = "/a%20b/%2e%2e",
       .path = "/a b/..",
       .rawQuery = "q=%zz&x"},
      {.bytes = "HEAD /x HTTP/1.0\r\n\r\n",
       .method = "HEAD",
       .target = "/x",
       .rawPath = "/x",
       .path = "/x",
       .minor = 0},
      {.bytes = "get /x HTTP/1.1\r\nHost: x\r\n\r\n",
       .method = "get",
       .target = "/x",
       .rawPath = "/x",
       .path = "/x"},
      {.bytes = "GET http://example.com/a/b?c HTTP/1.1\r\nHost: x\r\n\r\n",
       .method = "GET",
       .target = "http://example.com/a/b?c",
       .rawPath = "/a/b",
       .path = "/a/b",
       .rawQuery = "c"},
      {.bytes = "GET http://example.com HTTP/1.1\r\nHost: x\r\n\r\n",
       .method = "GET",
       .target = "http://example.com",
       .rawPath = "",
       .path = ""},
      {.bytes = "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
       .method = "CONNECT",
       .target = "example.com:443",
       .rawPath = "",
       .path = ""},
      {.bytes = "CONNECT /p HTTP/1.1\r\nHost: x\r\n\r\n",
       .method = "CONNECT",
       .target = "/p",
       .rawPath = "/p",
       .path = "/p"},
      {.bytes = "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       .method = "OPTIONS",
       .target = "*",
       .rawPath = "*",
       .path = "*"},
      {.bytes = "GET /\xc3\xa9\"<> HTTP/1.1\r\nHost: x\r\n\r\n",
       .method = "GET",
       .target = "/\xc3\xa9\"<>",
       .rawPath = "/\xc3\xa9\"<>",
       .path = "/\xc3\xa9\"<>"},
      {.bytes = "GET /a#frag HTTP/1.1\r\nHost: x\r\n\r\n",
       .method = "GET",
       .target = "/a#frag",
       .rawPath = "/a#frag",
       .path = "/a#frag"},
      {.bytes = "GET /? HTTP/1.1\r\nHost: x\r\n\r\n",
       .method = "GET",
       .target = "/?",
       .rawPath = "/",
       .path = "/"},
      // An empty Host, and obs-fold (joined with a space), are accepted.
      {.bytes = "GET / HTTP/1.1\r\nHost:\r\nX: a\r\n b\r\n\r\n",
       .method = "GET",
       .target = "/",
       .rawPath = "/",
       .path = "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    HeadResult r = parseRequestHead(c.bytes);
    ASSERT_EQ(r.kind, HeadResult::Kind::Request) << r.reply;
    EXPECT_EQ(r.consumed, c.bytes.size());
    EXPECT_EQ(r.request.method, c.method);
    EXPECT_EQ(r.request.target, c.target);
    EXPECT_EQ(r.request.rawPath, c.rawPath);
    EXPECT_EQ(r.request.path, c.path);
    EXPECT_EQ(r.request.rawQuery, c.rawQuery);
    EXPECT_EQ(r.request.major, c.major);
    EXPECT_EQ(r.request.minor, c.minor);
  }
}

TEST(ParseRequestHead, FieldsKeepOrderCaseAndRepeats) {
  // Names keep their case and X-A and x-a stay two entries, while the blanks around the value 2
  // are dropped. BODY follows the blank line, so consumed must stop at head.size().
  const std::string head = "GET / HTTP/1.1\r\nhost: h\r\nX-A: 1\r\nx-a:  2 \r\nRange: bytes=0-1\r\n\r\n";
  HeadResult r = parseRequestHead(head + "BODY");
  ASSERT_EQ(r.kind, HeadResult::Kind::Request);
  EXPECT_EQ(r.consumed, head.size());
  std::vector<std::pair<std::string, std::string>> fields(r.request.header.begin(), r.request.header.end());
  std::vector<std::pair<std::string, std::string>> want = {
      {"host", "h"}, {"X-A", "1"}, {"x-a", "2"}, {"Range", "bytes=0-1"}};
  EXPECT_EQ(fields, want);
}

struct BadHead {
  std::string bytes;
  std::string reply;
};

TEST(ParseRequestHead, Rejections) {
  const std::string noHost = rawErrorReply("400 Bad Request: missing required Host header");
  const std::string badHost = rawErrorReply("400 Bad Request: malformed Host header");
  // Some of these differ from accepted heads by one detail: "chunked, gzip" fails because chunked
  // is not the last coding, where "gzip, chunked" passes in the body tests. Two differing lengths,
  // a signed length, and a length next to chunked are refused too, since readers could disagree on
  // where the body ends. Bare LF line ends must be rejected, not waited on as an incomplete head.
  const BadHead cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", noHost},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", badHost},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", badHost},
      {"GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n", badHost},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       rawErrorReply("400 Bad Request: too many Host headers")},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"GET /a% HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"GET http://a b/ HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"GET http://h:8x/ HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"GET foo HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"CONNECT a/b HTTP/1.1\r\n\r\n", k400},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", k400},
      {"GET / HTTP/1.2\r\nHost: x\r\n\r\n", k400},
      {"GET /\r\nHost: x\r\n\r\n", k400},
      {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"GET / HTTP/1.1\nHost: x\n\n", k400},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", k400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x01\r\n\r\n", k400},
      {"GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", k400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", k400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\n", k400},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", k400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", k400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", k400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    HeadResult r = parseRequestHead(c.bytes);
    ASSERT_EQ(r.kind, HeadResult::Kind::Rejected);
    EXPECT_EQ(r.reply, c.reply);
  }
}

TEST(ParseRequestHead, HeadSizeLimit) {
  const std::string tooLarge = rawErrorReply("431 Request Header Fields Too Large");
  // Builds a head of exactly `total` bytes: 28 bytes of start, the filler, and 4 for the closing
  // line ends. total must be at least 32, or the unsigned subtraction wraps.
  auto head = [](size_t total) {
    std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
    std::string s = start + std::string(total - start.size() - 4, 'a') + "\r\n\r\n";
    return s;
  };
  // Exactly at the limit: one field of about 1 MiB is fine.
  HeadResult ok = parseRequestHead(head(kMaxHeadBytes));
  ASSERT_EQ(ok.kind, HeadResult::Kind::Request);
  EXPECT_EQ(ok.request.header.get("X")->size(), kMaxHeadBytes - 32);
  // One byte more is too much, whether complete or still arriving.
  HeadResult over = parseRequestHead(head(kMaxHeadBytes + 1));
  ASSERT_EQ(over.kind, HeadResult::Kind::Rejected);
  EXPECT_EQ(over.reply, tooLarge);
  // With the last 4 bytes cut off, kMaxHeadBytes + 6 remain and no blank line. The answer must be
  // the rejection, not Incomplete, or a caller would keep buffering a head without end.
  std::string partial = head(kMaxHeadBytes + 10);
  partial.resize(partial.size() - 4);
  HeadResult part = parseRequestHead(partial);
  ASSERT_EQ(part.kind, HeadResult::Kind::Rejected);
  EXPECT_EQ(part.reply, tooLarge);
  // Many small fields add up the same way.
  std::string many = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (many.size() < kMaxHeadBytes) many += "X-Field: 0123456789\r\n";
  many += "\r\n";
  EXPECT_EQ(parseRequestHead(many).reply, tooLarge);
}

TEST(ParseRequestHead, IncompleteHeads) {
  // The last one ends its Host line but lacks the blank line, so a finished field line alone must
  // not complete a head.
  for (std::string s : {"", "GET", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\nHost: x\r\n"}) {
    EXPECT_EQ(parseRequestHead(s).kind, HeadResult::Kind::Incomplete) << s;
  }
}

const std::string kChunkedHead = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// Feeds `bytes` to a fresh parser, the head and then the body, `step` bytes
// at a time as they would arrive (0: all at once). The body's last state;
// `rest` gets what was left unconsumed.
RequestParser::State feedRequest(RequestParser& p, const std::string& bytes, size_t step, std::string& rest) {
  std::string in;
  size_t i = 0;
  auto more = [&] {
    size_t n = step == 0 ? bytes.size() - i : std::min(step, bytes.size() - i);
    in.append(bytes, i, n);
    i += n;
  };
  RequestParser::Step s{RequestParser::State::NeedMore, 0};
  while (s.state == RequestParser::State::NeedMore && i < bytes.size()) {
    more();
    s = p.putHead(in);
    // A call may consume part of the input and still answer NeedMore, so the consumed bytes go and
    // the rest is offered again together with the next piece.
    in.erase(0, s.consumed);
  }
  // Not an ASSERT, which needs a function returning void; on a failed head the code below still
  // runs.
  EXPECT_EQ(s.state, RequestParser::State::Head);
  // A request with no body is done once its head is read, and putBody is not called for it.
  RequestParser::State body = p.done() ? RequestParser::State::Head : RequestParser::State::NeedMore;
  while (body == RequestParser::State::NeedMore) {
    // The first call takes what came in behind the head. In pieces of one byte that is nothing, so
    // putBody must answer NeedMore to empty input.
    auto b = p.putBody(in);
    in.erase(0, b.consumed);
    body = b.state;
    // At the end of the input putBody is not asked again, so one call must go as far as its bytes
    // allow: an error already visible in them has to be reported now.
    if (body != RequestParser::State::NeedMore || i == bytes.size()) break;
    more();
  }
  // Adds the bytes never fed to those left in the buffer, so `rest` does not depend on the step
  // size.
  rest = in + bytes.substr(i);
  return body;
}

TEST(RequestParser, SkipsBodiesAndStopsAtTheNextRequest) {
  struct Case {
    std::string bytes;
    uint64_t bodyBytes;
  };
  // In the second case chunks of 3 and 2 bytes make 5, and the trailer "T: v" is skipped
  // uncounted. The size with many leading zeros has more digits than 64 bits need, yet its value
  // is 3. The case with kMaxChunkLine - 4 filler bytes has a size line of exactly kMaxChunkLine,
  // line end not counted, which must still be accepted.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET", 5},
      {kChunkedHead + "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nT: v\r\n\r\nGET", 5},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\na\r\n0\r\n\r\nGET", 1},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET", 0},
      // Quoted extension values may hold ";", an escaped quote, a backslash
      // and bytes above 127; the last chunk may carry one too.
      {kChunkedHead + "3;a=\"x;\\\"y\\\\\xe9\"; b = c\r\nabc\r\n0;q=\"\\\"\"\r\n\r\nGET", 3},
      {kChunkedHead + "00000000000000000003\r\nabc\r\n0\r\n\r\nGET", 3},
      {kChunkedHead + "1;a=" + std::string(kMaxChunkLine - 4, 'x') + "\r\nz\r\n0\r\n\r\nGET", 1},
      // What follows a chunk's data is only the next line: a quote there
      // belongs to no extension.
      {kChunkedHead + "5\r\n\"abc\"\r\n0\r\n\r\nGET", 5},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, size_t{0}}) {
      SCOPED_TRACE(c.bytes.substr(0, 120) + " in pieces of " + std::to_string(step));
      RequestParser p;
      std::string rest;
      EXPECT_EQ(feedRequest(p, c.bytes, step, rest), RequestParser::State::Head);
      EXPECT_TRUE(p.done());
      EXPECT_EQ(p.bodyBytes(), c.bodyBytes);
      EXPECT_EQ(rest, "GET");
    }
  }
}

// Chunk framing that cannot be trusted: the body is broken as soon as the
// bytes show it, however they arrive, and the request after it (or what
// only looks like one) is never taken for body or for a request.
TEST(RequestParser, BrokenChunkFramingIsAnError) {
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, body;
  };
  // A size of 2^63 is one above the largest accepted, 7fffffffffffffff. The two cases that never
  // end have no line end at all, so they must fail on length instead of asking for more. The `s`
  // suffix on the NUL cases keeps the literal's full length; a plain literal would be cut at the
  // NUL when made a string.
  const Case cases[] = {
      {"size not hex", "zz\r\n" + next},
      {"no size", ";a=1\r\nabc\r\n0\r\n\r\n" + next},
      {"size of 2^63", "8000000000000000\r\nabc\r\n0\r\n\r\n" + next},
      {"size of 2^64 - 1", "ffffffffffffffff\r\nabc\r\n0\r\n\r\n" + next},
      {"size past 64 bits", "10000000000000000\r\nabc\r\n0\r\n\r\n" + next},
      {"quoted extension left open", "3;a=\"abc\r\nabc\r\n0\r\n\r\n" + next},
      {"quoted extension left open in a later chunk", "1\r\na\r\n3;a=\"abc\r\nabc\r\n0\r\n\r\n" + next},
      {"quoted extension left open in the last chunk", "0;a=\"abc\r\n\r\n" + next},
      {"open quote closed on a later line", "3;a=\"abc\r\nabc\r\n0;b=\"\r\n\r\n" + next},
      {"line end escaped inside quotes", "3;a=\"abc\\\r\nabc\r\n0\r\n\r\n" + next},
      {"extension that never ends", "3;a=" + std::string(kMaxChunkLine + 10, 'x')},
      {"line that never ends after its size", "3" + std::string(kMaxChunkLine + 10, ' ')},
      {"control byte in an extension", "3;a=b\x01\r\nabc\r\n0\r\n\r\n" + next},
      {"NUL in a quoted extension", "3;a=\"\0\"\r\nabc\r\n0\r\n\r\n"s + next},
      {"NUL in a quoted extension of a later chunk", "1\r\na\r\n3;a=\"\0\"\r\nabc\r\n0\r\n\r\n"s + next},
      {"bare LF in a quoted extension", "3;a=\"x\ny\"\r\nabc\r\n0\r\n\r\n" + next},
      {"bare CR in a line", "3\rabc\r\n0\r\n\r\n" + next},
      {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n" + next},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, size_t{0}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(step));
      RequestParser p;
      std::string rest;
      EXPECT_EQ(feedRequest(p, kChunkedHead + c.body, step, rest), RequestParser::State::Error);
      // A broken body must not count as finished either, or a caller asking only done() would go
      // on to read a next request.
      EXPECT_FALSE(p.done());
    }
  }
}

// One parser reset between requests reads each as a new parser does,
// whatever the request before left in it: fields, a body half read, a chunk
// line half seen, an error, a head near the size limit.
TEST(RequestParser, AResetParserReadsLikeANewOne) {
  // 37 bytes of framing and names plus the filler make this head 27 bytes shorter than
  // kMaxHeadBytes, so it stays within the limit.
  const std::string nearLimit =
      "GET /n HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxHeadBytes - 64, 'b') + "\r\n\r\n";
  const std::vector<std::string> inputs = {
      "GET /a%20b?q=1 HTTP/1.1\r\nHost: x\r\nAccept: */*\r\nX-Long: " + std::string(300, 'v') + "\r\n\r\n",
      "POST /p HTTP/1.1\r\nHost: y\r\nContent-Length: 10\r\n\r\nabc",
      "GET /b HTTP/1.0\r\n\r\n",
      kChunkedHead + "3;a=\"ab",
      "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
      nearLimit,
      nearLimit,
      kChunkedHead + "2\r\nab\r\n",
      "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n",
      "GET /bad%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /c HTTP/1.1\r\nHost: x\r\n",
      "GET /d HTTP/1.1\r\nhost: z\r\n\r\n",
  };
  struct Seen {
    RequestParser::State head, body;
    size_t consumed;
    std::string text;
  };
  auto read = [](RequestParser& p, const std::string& in) {
    Seen s{};
    auto step = p.putHead(in);
    s.head = step.state;
    s.consumed = step.consumed;
    s.body = RequestParser::State::NeedMore;
    if (step.state == RequestParser::State::Error) s.text = p.errorReply();
    if (step.state != RequestParser::State::Head) return s;
    const Request& r = p.request();
    // One string holds everything to compare. The first input starts as "GET|/a%20b?q=1|/a%20b|/a
    // b|q=1|11|Host: x", where 11 is the version 1.1.
    s.text = r.method + "|" + r.target + "|" + r.rawPath + "|" + r.path + "|" + r.rawQuery + "|" +
             std::to_string(r.major) + std::to_string(r.minor);
    for (const auto& [name, value] : r.header) s.text += "|" + name + ": " + value;
    auto b = p.putBody(std::string_view(in).substr(step.consumed));
    s.body = b.state;
    s.text += "|" + std::to_string(b.consumed) + " " + std::to_string(p.bodyBytes()) + " " +
              std::to_string(p.announced()) + " " + std::to_string(p.done());
    return s;
  };
  RequestParser reused;
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.substr(0, 60));
    RequestParser fresh;
    const Seen want = read(fresh, in);
    reused.reset();
    const Seen got = read(reused, in);
    EXPECT_EQ(got.head, want.head);
    EXPECT_EQ(got.body, want.body);
    EXPECT_EQ(got.consumed, want.consumed);
    EXPECT_EQ(got.text, want.text);
  }
  // Nor does it keep the room of a huge request for the ordinary ones after
  // it.
  const std::string longTarget = "/" + std::string(100000, 't');
  reused.reset();
  ASSERT_EQ(reused.putHead("GET " + longTarget + " HTTP/1.1\r\nHost: x\r\n\r\n").state,
            RequestParser::State::Head);
  EXPECT_TRUE(reused.request().target == longTarget);
  reused.reset();
  // Clearing a string usually keeps its capacity, so emptying the fields is not enough to pass:
  // reset() has to give the large buffers back.
  EXPECT_LE(reused.request().target.capacity(), size_t{4096});
  EXPECT_LE(reused.request().path.capacity(), size_t{4096});
}

TEST(RequestParser, AnnouncedBodyBytes) {
  RequestParser p;
  std::string rest;
  feedRequest(p, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 0, rest);
  EXPECT_EQ(p.announced(), 7u);
  // A chunk is announced by its size line, before any of its data.
  RequestParser c;
  EXPECT_EQ(feedRequest(c, kChunkedHead + "7fffffffffffffff\r\nab", 0, rest), RequestParser::State::NeedMore);
  // Two data bytes are already consumed. The size given is 2^63 - 1, which is thus kMaxChunkSize.
  EXPECT_EQ(c.announced(), kMaxChunkSize - 2);
  RequestParser d;
  // The chunk is finished and the next size line has not come, so nothing is announced, though the
  // body is not over.
  feedRequest(d, kChunkedHead + "5\r\nabcde\r\n", 0, rest);
  EXPECT_EQ(d.announced(), 0u);
  EXPECT_EQ(d.bodyBytes(), 5u);
}

}  // namespace
}  // namespace tw::http
