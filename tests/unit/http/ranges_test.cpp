#include "http/ranges.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tw::http {
namespace {

std::vector<ByteRange> listed(std::string_view field, uint64_t size) {
  std::vector<ByteRange> out;
  forEachRange(field, size, [&](const ByteRange& r) {
    out.push_back(r);
    return true;
  });
  return out;
}

TEST(Ranges, Resolve) {
  using K = RangePlan::Kind;
  struct Case {
    const char* field;
    uint64_t size;
    K kind;
    std::vector<ByteRange> ranges;  // for kPartial
  } cases[] = {
      {"", 1000, K::kWhole, {}},
      {"bytes=", 1000, K::kWhole, {}},
      {"bytes= , ,", 1000, K::kWhole, {}},
      {"bytes=0-99", 1000, K::kPartial, {{0, 100}}},
      {"bytes=-100", 1000, K::kPartial, {{900, 100}}},
      {"bytes=900-", 1000, K::kPartial, {{900, 100}}},
      {"bytes=990-2000", 1000, K::kPartial, {{990, 10}}},
      {"bytes=-5000", 1000, K::kPartial, {{0, 1000}}},
      {"bytes=999-999", 1000, K::kPartial, {{999, 1}}},
      {"bytes= 0 - 9 ,\t20-29 ", 1000, K::kPartial, {{0, 10}, {20, 10}}},
      {"bytes=20-29,0-9", 1000, K::kPartial, {{20, 10}, {0, 10}}},  // request order kept
      {"bytes=0-9,1000-", 1000, K::kPartial, {{0, 10}}},            // non-overlapping dropped
      // nothing overlaps
      {"bytes=1000-", 1000, K::kNoOverlap, {}},
      {"bytes=-0", 1000, K::kNoOverlap, {}},
      {"bytes=5000-6000,1000-", 1000, K::kNoOverlap, {}},
      // an empty file ignores ranges that cannot overlap it
      {"bytes=1000-", 0, K::kWhole, {}},
      {"bytes=0-", 0, K::kWhole, {}},
      {"bytes=-5", 0, K::kWhole, {}},
      // the sum rule
      {"bytes=0-599,400-999", 1000, K::kWhole, {}},
      {"bytes=0-,0-", 1000, K::kWhole, {}},
      {"bytes=0-499,500-999", 1000, K::kPartial, {{0, 500}, {500, 500}}},
      // malformed
      {"bytes=5-2", 1000, K::kInvalid, {}},
      {"bytes=x-", 1000, K::kInvalid, {}},
      {"items=0-5", 1000, K::kInvalid, {}},
      {"Bytes=0-5", 1000, K::kInvalid, {}},
      {" bytes=0-5", 1000, K::kInvalid, {}},
      {"bytes=0-9,x-", 1000, K::kInvalid, {}},
      {"bytes=1000-,x-", 1000, K::kInvalid, {}},
      {"bytes=--5", 1000, K::kInvalid, {}},
      {"bytes=-", 1000, K::kInvalid, {}},
      {"bytes=5", 1000, K::kInvalid, {}},
      {"bytes=-1-2", 1000, K::kInvalid, {}},
      {"bytes=+5-", 1000, K::kInvalid, {}},
      {"bytes=0-9223372036854775808", 1000, K::kInvalid, {}},  // past 64-bit signed
      {"bytes=0-9223372036854775807", 1000, K::kPartial, {{0, 1000}}},
      {"bytes=0-1x", 1000, K::kInvalid, {}},
  };
  for (const Case& c : cases) {
    RangePlan p = resolveRanges(c.field, c.size);
    EXPECT_EQ(p.kind, c.kind) << c.field;
    if (c.kind != K::kPartial) continue;
    EXPECT_EQ(p.count, c.ranges.size()) << c.field;
    EXPECT_EQ(p.first, c.ranges.front()) << c.field;
    EXPECT_EQ(listed(c.field, c.size), c.ranges) << c.field;
  }
}

TEST(Ranges, ContentRange) {
  EXPECT_EQ((ByteRange{0, 100}).contentRange(1000), "bytes 0-99/1000");
  EXPECT_EQ((ByteRange{999, 1}).contentRange(1000), "bytes 999-999/1000");
}

TEST(Ranges, BoundaryIsFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto b = newBoundary();
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 60u);
    EXPECT_EQ(b->find_first_not_of("0123456789abcdef"), std::string::npos) << *b;
    seen.insert(*b);
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(Ranges, MultipartFramingAndLength) {
  const std::string field = "bytes=0-2,7-";
  const uint64_t size = 10;
  EXPECT_EQ(partHeader("B", true, {0, 3}, "text/plain", size),
            "--B\r\nContent-Range: bytes 0-2/10\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(partHeader("B", false, {7, 3}, "text/plain", size),
            "\r\n--B\r\nContent-Range: bytes 7-9/10\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(multipartTrailer("B"), "\r\n--B--\r\n");

  // The announced length must be the length of what is then written.
  const std::string content = "0123456789";
  std::string body;
  bool first = true;
  forEachRange(field, size, [&](const ByteRange& r) {
    body += partHeader("B", first, r, "text/plain", size) + content.substr(r.start, r.length);
    first = false;
    return true;
  });
  body += multipartTrailer("B");
  EXPECT_EQ(multipartLength(field, size, "B", "text/plain"), body.size());
  EXPECT_EQ(body,
            "--B\r\nContent-Range: bytes 0-2/10\r\nContent-Type: text/plain\r\n\r\n012"
            "\r\n--B\r\nContent-Range: bytes 7-9/10\r\nContent-Type: text/plain\r\n\r\n789"
            "\r\n--B--\r\n");
}

}  // namespace
}  // namespace tw::http
