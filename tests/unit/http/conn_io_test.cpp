#include "http/conn_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/fd.h"

namespace tw::http {
namespace {

// Every byte of a range is asked for exactly once, in calls of at most the
// cap that are never empty (an empty call reads as the file's end), and
// every call but the last ends 2 KiB into a page.
TEST(FileCallBytes, CoverTheRangeInCutCalls) {
  const uint64_t starts[] = {0, 1, 2048, 4095, 4096, 67584, (uint64_t{1} << 32) + 7};
  const uint64_t lengths[] = {
      0, 1, 4096, kFileBytesPerCall, kFileBytesPerCall + 1, 3 * kFileBytesPerCall + 5000};
  for (uint64_t at : starts) {
    for (uint64_t n : lengths) {
      SCOPED_TRACE(std::to_string(at) + " + " + std::to_string(n));
      uint64_t off = at, left = n;
      int calls = 0;
      while (left > 0) {
        const uint64_t k = fileCallBytes(off, left);
        ASSERT_GT(k, 0u);
        ASSERT_LE(k, left);
        ASSERT_LE(k, kFileBytesPerCall);
        off += k;
        left -= k;
        if (left > 0) {
          EXPECT_EQ(off % 4096, 2048u);
        }
        ASSERT_LT(++calls, 100);
      }
      EXPECT_EQ(off, at + n);
    }
  }
}

// A file sent zero-copy in many calls arrives whole and in order, from
// offsets on and off page boundaries.
TEST(SendFileNow, ManyCallsDeliverTheRangeInOrder) {
  char path[] = "/tmp/tw-conn-io-XXXXXX";
  Fd file(::mkstemp(path));
  ASSERT_TRUE(file);
  ::unlink(path);
  std::string data(3 * kFileBytesPerCall + 12345, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  ASSERT_EQ(::write(file.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));

  for (uint64_t off : {uint64_t{0}, uint64_t{2048}, uint64_t{4097}}) {
    SCOPED_TRACE(off);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Fd out(sv[0]), in(sv[1]);
    const uint64_t n = data.size() - off - 100;
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      while (got.size() < n) {
        ssize_t r = ::read(in.get(), buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
    });
    // A blocking socket: each call waits for the reader instead of
    // stopping at a full buffer.
    auto sent = sendFileNow(out.get(), file.get(), off, n);
    reader.join();
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    EXPECT_EQ(sent->sent, n);
    EXPECT_EQ(got.size(), n);
    EXPECT_TRUE(got == data.substr(off, n)) << "the bytes differ";
  }
}

}  // namespace
}  // namespace tw::http
