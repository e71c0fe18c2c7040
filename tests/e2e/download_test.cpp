// Files delivered out of library images through the real server: headers,
// case-insensitive lookup, HEAD, ignored ranges and conditionals, the error
// replies, and images that end before their files do.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "e2e/harness.h"

namespace {

// Bytes that differ from block to block, so a misplaced offset shows.
std::string pattern(size_t n, std::string_view marker) {
  std::string s(marker);
  // The letters step by 7 and shift by one more every 251 bytes: i=250 gives 'i', i=251 gives 'q'
  // where a plain step of 7 would give 'p'. Two places 2048 bytes apart therefore differ by 18 or
  // 19 letters. The filler is lower case, so an upper-case marker cannot turn up in it a second
  // time.
  for (size_t i = 0; s.size() < n; ++i) s += static_cast<char>('a' + (i * 7 + i / 251) % 26);
  // Matters when the marker alone is longer than n; otherwise the loop has already stopped at
  // exactly n bytes.
  s.resize(n);
  return s;
}

// The images are built once for the whole suite and the tests only read them, so the tests can run
// in any order. Everything requested lies under /file/.
class Download : public e2e::SharedServerTest {
 protected:
  // Order matters: the source files must exist before makeIso packs them, and the server starts
  // last, when the library and the template are in place.
  static void SetUpTestSuite() {
    t_ = new e2e::TempDir;
    auto& t = *t_;
    std::string S = t / "src", L = t / "lib";
    e2e::writeFile(S + "/README.TXT", "hello\n");
    e2e::writeFile(S + "/DOCS/Manual.PDF", "%PDF-1.4\n");
    e2e::writeFile(S + "/tools/setup.tar.gz", "gz");
    e2e::writeFile(S + "/music/track01.mp3", "ID3");
    // Stands beside README.TXT with different content, so a lookup that ignored the extension
    // would show in the body.
    e2e::writeFile(S + "/README", "plain");
    e2e::writeFile(S + "/empty.bin", "");
    // Each file holds its own name as its content, so a reply's body tells which file was served
    // and how the image spells it, even when the request used another letter case.
    for (const char* n : {"a.jpeg", "b.webp", "c.jpe", "d.svg", "e.html", "f.zip", "g.iso", "name.",
                          "REPORT.PDF", "q\"b\\c.txt", "caf\xC3\xA9.TXT"})
      e2e::writeFile(S + "/kinds/" + n, n);
    big_ = pattern(300000, "BIG-FILE-START");
    e2e::writeFile(S + "/big.bin", big_);
    e2e::makeDirs(L);
    e2e::makeIso(S, L + "/disc.iso");

    // An image cut short in the middle of its one large file.
    std::string T = t / "srcT";
    e2e::writeFile(T + "/big.bin", big_);
    e2e::makeIso(T, t / "whole.iso");
    std::string whole = e2e::readFile(t / "whole.iso");
    // The image stores file content as it is and in one run, so the marker's position is the
    // offset of the file's first byte.
    size_t at = whole.find("BIG-FILE-START");
    // Without this check, npos + 100000 would wrap round to 99999 and the image would be cut at an
    // unrelated place.
    ASSERT_NE(at, std::string::npos);
    // The 100000 bytes kept here are the number ImageEndingEarly expects for cut.iso; change both
    // together.
    cutAt_ = at + 100000;
    e2e::writeFile(L + "/cut.iso", whole.substr(0, cutAt_));
    // And one that ends exactly where the file's data begins.
    e2e::writeFile(L + "/cut0.iso", whole.substr(0, at));

    e2e::writeFile(t / "work/templates/browse.html", "browse");
    srv_ = new e2e::Server(t / "work", L);
  }
  // Keeps the order in which the reply holds its headers, so comparing with kThreeHeaders checks
  // the order too, and an extra or repeated header fails. Date and Connection are left out and may
  // be present or not.
  static std::vector<std::string> headerNames(const e2e::Reply& r) {
    std::vector<std::string> v;
    for (const auto& [k, _] : r.headers)
      if (k != "Date" && k != "Connection") v.push_back(k);
    return v;
  }

  // Filled by SetUpTestSuite before the first test; the expected content for both disc.iso and the
  // cut images.
  static inline std::string big_;
  static inline size_t cutAt_ = 0;
};

const std::vector<std::string> kThreeHeaders = {"Content-Disposition", "Content-Type", "Content-Length"};

TEST_F(Download, HeadersByName) {
  struct Case {
    const char* target;
    const char* disposition;
    const char* type;  // "" when it depends on the system's media-type files
    std::string body;
  };
  // The last extension decides, in either letter case: setup.tar.gz counts as gzip, REPORT.PDF as
  // a PDF. Being an image or text type is not enough for inline: .jpe, .svg and .html are
  // attachments. A quote or backslash in the name gets a backslash before it in the header, and a
  // slash after the file name is tolerated.
  const Case cases[] = {
      {.target = "/file/disc.iso/DOCS/Manual.PDF",
       .disposition = "inline; filename=\"Manual.PDF\"",
       .type = "application/pdf",
       .body = "%PDF-1.4\n"},
      {.target = "/file/disc.iso/tools/setup.tar.gz",
       .disposition = "attachment; filename=\"setup.tar.gz\"",
       .type = "application/gzip",
       .body = "gz"},
      {.target = "/file/disc.iso/music/track01.mp3",
       .disposition = "inline; filename=\"track01.mp3\"",
       .type = "audio/mpeg",
       .body = "ID3"},
      {.target = "/file/disc.iso/README",
       .disposition = "attachment; filename=\"README\"",
       .type = "application/octet-stream",
       .body = "plain"},
      // Found without regard to case; the header keeps the request's spelling.
      {.target = "/file/disc.iso/readme.txt",
       .disposition = "inline; filename=\"readme.txt\"",
       .type = "text/plain; charset=utf-8",
       .body = "hello\n"},
      {.target = "/file/disc.iso/docs/manual.pdf/",
       .disposition = "inline; filename=\"manual.pdf\"",
       .type = "application/pdf",
       .body = "%PDF-1.4\n"},
      {.target = "/file/disc.iso/kinds/REPORT.PDF",
       .disposition = "inline; filename=\"REPORT.PDF\"",
       .type = "application/pdf",
       .body = "REPORT.PDF"},
      {.target = "/file/disc.iso/kinds/a.jpeg",
       .disposition = "inline; filename=\"a.jpeg\"",
       .type = "image/jpeg",
       .body = "a.jpeg"},
      {.target = "/file/disc.iso/kinds/b.webp",
       .disposition = "inline; filename=\"b.webp\"",
       .type = "image/webp",
       .body = "b.webp"},
      {.target = "/file/disc.iso/kinds/c.jpe",
       .disposition = "attachment; filename=\"c.jpe\"",
       .type = "",
       .body = "c.jpe"},
      {.target = "/file/disc.iso/kinds/d.svg",
       .disposition = "attachment; filename=\"d.svg\"",
       .type = "image/svg+xml",
       .body = "d.svg"},
      {.target = "/file/disc.iso/kinds/e.html",
       .disposition = "attachment; filename=\"e.html\"",
       .type = "text/html; charset=utf-8",
       .body = "e.html"},
      {.target = "/file/disc.iso/kinds/f.zip",
       .disposition = "attachment; filename=\"f.zip\"",
       .type = "application/zip",
       .body = "f.zip"},
      {.target = "/file/disc.iso/kinds/g.iso",
       .disposition = "attachment; filename=\"g.iso\"",
       .type = "",
       .body = "g.iso"},
      {.target = "/file/disc.iso/kinds/name.",
       .disposition = "attachment; filename=\"name.\"",
       .type = "application/octet-stream",
       .body = "name."},
      {.target = "/file/disc.iso/kinds/q%22b%5Cc.txt",
       .disposition = "inline; filename=\"q\\\"b\\\\c.txt\"",
       .type = "text/plain; charset=utf-8",
       .body = "q\"b\\c.txt"},
      {.target = "/file/disc.iso/kinds/CAF%C3%A9.txt",
       .disposition = "inline; filename=\"CAF\xC3\xA9.txt\"",
       .type = "text/plain; charset=utf-8",
       .body = "caf\xC3\xA9.TXT"},
      // The second decoding applies here too.
      {.target = "/file/disc.iso/kinds%252Fa.jpeg",
       .disposition = "inline; filename=\"a.jpeg\"",
       .type = "image/jpeg",
       .body = "a.jpeg"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    ASSERT_EQ(r.status, 200) << c.target << ": " << r.body;
    EXPECT_EQ(headerNames(r), kThreeHeaders) << c.target;
    EXPECT_EQ(r.get("Content-Disposition"), c.disposition) << c.target;
    // An empty type skips just the value; the header itself must still be there, as the check
    // against kThreeHeaders has shown.
    if (*c.type) {
      EXPECT_EQ(r.get("Content-Type"), c.type) << c.target;
    }
    // Counts bytes, not characters: "café.TXT" has 8 characters but announces 9.
    EXPECT_EQ(r.get("Content-Length"), std::to_string(c.body.size())) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(Download, LargeFileWholeAndUnchanged) {
  auto r = get("/file/disc.iso/big.bin");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.get("Content-Length"), "300000");
  EXPECT_EQ(r.body.size(), big_.size());
  // EXPECT_TRUE keeps a failure from printing both 300000-byte strings. The size is 146 blocks of
  // 2048 bytes plus 992, so equality also shows that the padding of the last block is not sent.
  EXPECT_TRUE(r.body == big_);
}

TEST_F(Download, EmptyFile) {
  auto r = get("/file/disc.iso/empty.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(headerNames(r), kThreeHeaders);
  EXPECT_EQ(r.get("Content-Length"), "0");
  EXPECT_EQ(r.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.body, "");
}

TEST_F(Download, HeadGivesHeadersOnly) {
  for (const char* target :
       {"/file/disc.iso/big.bin", "/file/disc.iso/README.TXT", "/file/disc.iso/empty.bin"}) {
    auto g = get(target);
    // A connection of its own, since both requests must travel over the same one.
    e2e::Conn c(srv_->port());
    ASSERT_TRUE(c.send(std::string("HEAD ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The head announces the GET's length, 300000 for big.bin, with no body behind it, so the read
    // must not wait for those bytes.
    auto h = c.read(true);
    EXPECT_EQ(h.status, 200) << target;
    EXPECT_EQ(headerNames(h), kThreeHeaders) << target;
    EXPECT_EQ(h.get("Content-Length"), g.get("Content-Length")) << target;
    EXPECT_EQ(h.get("Content-Disposition"), g.get("Content-Disposition")) << target;
    // Nothing follows the head: the next reply on the connection comes clean.
    ASSERT_TRUE(c.send("GET /file/disc.iso/README HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Had body bytes followed the HEAD reply, this read would meet them where the status line
    // belongs.
    auto next = c.read();
    EXPECT_EQ(next.status, 200) << target;
    EXPECT_EQ(next.body, "plain") << target;
  }
}

TEST_F(Download, RangesAndConditionalsIgnored) {
  // Each entry carries its own line ends, as it goes in among the request's headers. A server
  // honouring them would answer 206 to the first, 304 to "If-None-Match: *" and 416 to the range
  // starting past byte 300000.
  const char* extras[] = {
      "Range: bytes=0-9\r\n",
      "Range: bytes=-5\r\n",
      "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\nIf-None-Match: *\r\n",
      "If-Range: \"x\"\r\nRange: bytes=5-\r\n",
      "Range: bytes=999999-\r\n",
  };
  for (const char* extra : extras) {
    auto r = get("/file/disc.iso/big.bin", extra);
    EXPECT_EQ(r.status, 200) << extra;
    EXPECT_FALSE(r.has("Content-Range")) << extra;
    EXPECT_FALSE(r.has("Accept-Ranges")) << extra;
    EXPECT_TRUE(r.body == big_) << extra;
  }
}

TEST_F(Download, ErrorReplies) {
  std::string L = *t_ / "lib";
  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  // A request that names no file inside an image, or has ".." in the image's part, gets 400. After
  // the image name, ".." is merely a file that is not found. Image names are matched by exact
  // case, unlike the names inside, so DISC.iso is missing while readme.txt is found.
  const Case cases[] = {
      {"/file/disc.iso", 400, "bad request"},
      {"/file/disc.iso/", 400, "bad request"},
      {"/file/readme.txt", 400, "bad request"},
      {"/file/", 400, "bad request"},
      {"/file/a..b.iso/x.txt", 400, "bad request"},
      {"/file/%2e%2e/disc.iso/README", 400, "bad request"},
      {"/file/nosuch.iso/x.txt", 404, "opening iso: open " + L + "/nosuch.iso: no such file or directory"},
      {"/file/DISC.iso/README", 404, "opening iso: open " + L + "/DISC.iso: no such file or directory"},
      {"/file/disc.iso/DOCS", 404, "file not found"},
      {"/file/disc.iso/nope.txt", 404, "file not found"},
      {"/file/disc.iso/nope/README", 404, "file not found"},
      {"/file/disc.iso/README.TXT/x", 404, "file not found"},
      {"/file/disc.iso/%2e%2e", 404, "file not found"},
      {"/file/disc.iso/%2F", 404, "file not found"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body + "\n") << c.target;
    EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff") << c.target;
    // An error text must not be offered under the name of the requested file.
    EXPECT_FALSE(r.has("Content-Disposition")) << c.target;
  }
}

// The reply announces the whole file, carries what the image holds, and the
// connection closes so the client can tell the body is short.
TEST_F(Download, ImageEndingEarly) {
  struct Case {
    const char* target;
    size_t have;
  };
  const Case cases[] = {{"/file/cut.iso/big.bin", 100000}, {"/file/cut0.iso/big.bin", 0}};
  for (const auto& c : cases) {
    e2e::Conn conn(srv_->port());
    ASSERT_TRUE(conn.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = conn.read();
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.get("Content-Length"), "300000") << c.target;
    // The status and length still promise 300000 bytes; the shortage shows in the body alone.
    EXPECT_EQ(r.body.size(), c.have) << c.target;
    EXPECT_TRUE(r.body == big_.substr(0, c.have)) << c.target;
    // If the connection stayed open, a client of cut.iso would go on waiting for the missing
    // 200000 bytes.
    EXPECT_TRUE(conn.waitClosed()) << c.target;
  }
}

// A client that leaves in the middle of a download costs only that reply.
TEST_F(Download, ClientLeavingMidway) {
  for (int i = 0; i < 5; ++i) {
    // Each round leaves without reading any of the reply, so the server may find itself writing to
    // a connection that is gone.
    e2e::Conn c(srv_->port());
    ASSERT_TRUE(c.send("GET /file/disc.iso/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    ::shutdown(c.fd(), SHUT_RDWR);
  }
  // Proves the server outlived all five: on POSIX systems, writing to a closed socket raises
  // SIGPIPE, which by default ends the process.
  auto r = get("/file/disc.iso/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == big_);
}

}  // namespace
