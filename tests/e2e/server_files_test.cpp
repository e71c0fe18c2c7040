// The real binary's connections while it serves library files: sizes,
// ranges and HEAD over one kept-alive connection, and the HTTP/1.0 rules.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"

namespace {

using e2e::Conn;
using e2e::Reply;

// Starts one server process for the whole suite over a temporary library with a 300,000-byte
// binary and a short text file, then checks raw HTTP exchanges against the bytes kept in big_. The
// files are written before the server starts, and the server is deleted before the directory it
// serves. Both tests share that server but open their own connections.
class ServerFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new e2e::TempDir;
    e2e::copyShippedAssets(work_->path());
    // The 26-letter cycle makes shifted bytes visible: offset 100000 holds 'e', since 100000 % 26
    // is 4.
    for (int i = 0; i < 300000; i++) big_ += static_cast<char>('a' + i % 26);
    e2e::writeFile(*work_ / "lib/big.bin", big_);
    e2e::writeFile(*work_ / "lib/note.txt", "hello\n");
    server_ = new e2e::Server(work_->path(), *work_ / "lib");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete work_;
  }
  static int port() { return server_->port(); }

  static std::string big_;
  static e2e::TempDir* work_;
  static e2e::Server* server_;
};
std::string ServerFiles::big_;
e2e::TempDir* ServerFiles::work_ = nullptr;
e2e::Server* ServerFiles::server_ = nullptr;

TEST_F(ServerFiles, OneConnectionCarriesFilesRangesAndHead) {
  Conn c(port());
  // All four requests leave in one send, so the replies must come back in request order.
  ASSERT_TRUE(
      c.send("GET /raw/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
             "HEAD /raw/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /raw/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=100000-100009\r\n\r\n"
             "GET /raw/note.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
  Reply whole = c.read();
  EXPECT_EQ(whole.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(whole.get("Content-Length"), "300000");
  EXPECT_EQ(whole.body, big_);
  EXPECT_TRUE(whole.has("Date"));

  // A HEAD reply names the full size but has no body; waiting for 300000 bytes would swallow the
  // replies behind it.
  Reply head = c.read(true);
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.get("Content-Length"), "300000");

  // Both ends of a range count, so 100000-100009 is ten bytes.
  Reply part = c.read();
  EXPECT_EQ(part.statusLine, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(part.body, big_.substr(100000, 10));

  Reply note = c.read();
  EXPECT_EQ(note.body, "hello\n");
  EXPECT_FALSE(c.waitClosed(std::chrono::milliseconds(50)));
}

TEST_F(ServerFiles, Http10ClosesUnlessAskedToKeepAlive) {
  {
    Conn c(port());
    ASSERT_TRUE(c.send("GET /raw/note.txt HTTP/1.0\r\n\r\n"));
    Reply r = c.read();
    EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, "hello\n");
    EXPECT_FALSE(r.has("Connection"));
    EXPECT_TRUE(c.waitClosed());
  }
  {
    Conn c(port());
    ASSERT_TRUE(
        c.send("GET /raw/big.bin HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
               "GET /raw/note.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    Reply a = c.read();
    EXPECT_EQ(a.get("Connection"), "keep-alive");
    EXPECT_EQ(a.body, big_);
    Reply b = c.read();
    EXPECT_EQ(b.get("Connection"), "keep-alive");
    EXPECT_EQ(b.body, "hello\n");
  }
}

}  // namespace
