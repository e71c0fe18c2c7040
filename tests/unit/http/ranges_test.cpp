/*
 * Checks how a Range field and a file size become a plan, and how the planned ranges are written
 * out as a multipart body. resolveRanges gives the kind, the count and the first range, while
 * forEachRange walks the same field again and hands over each range in turn. The tests hold the
 * two against each other, since a reply uses the plan for its announcement and the walk for its
 * content. A ByteRange is a start and a length, whereas the field and Content-Range name the last
 * byte inclusively.
 */
#include "http/ranges.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tw::http {
namespace {

// Gathers what forEachRange visits, in the order visited, so it can be compared with a whole list.
// It is used here for fields that resolve to kPartial.
std::vector<ByteRange> listed(std::string_view field, uint64_t size) {
  std::vector<ByteRange> out;
  forEachRange(field, size, [&](const ByteRange& r) {
    out.push_back(r);
    // The callback returns true after every range, and the tests expect the walk to reach the last
    // one.
    return true;
  });
  return out;
}

// Under the sum rule the lengths are added without merging overlaps: 0-599 and 400-999 make 600 +
// 600 = 1200, more than 1000, so the whole file is sent. 0-499 and 500-999 make exactly 1000 and
// stay partial. A malformed range spoils the field even when it comes after a good one or one past
// the end.
TEST(Ranges, Resolve) {
  using K = RangePlan::Kind;
  struct Case {
    const char* field;
    uint64_t size;
    K kind;
    // Start and length, so "bytes=990-2000" of 1000 bytes is cut at the end of the file and
    // becomes {990, 10}.
    std::vector<ByteRange> ranges;  // for kPartial
  } cases[] = {
      {.field = "", .size = 1000, .kind = K::kWhole, .ranges = {}},
      {.field = "bytes=", .size = 1000, .kind = K::kWhole, .ranges = {}},
      {.field = "bytes= , ,", .size = 1000, .kind = K::kWhole, .ranges = {}},
      {.field = "bytes=0-99", .size = 1000, .kind = K::kPartial, .ranges = {{0, 100}}},
      {.field = "bytes=-100", .size = 1000, .kind = K::kPartial, .ranges = {{900, 100}}},
      {.field = "bytes=900-", .size = 1000, .kind = K::kPartial, .ranges = {{900, 100}}},
      {.field = "bytes=990-2000", .size = 1000, .kind = K::kPartial, .ranges = {{990, 10}}},
      {.field = "bytes=-5000", .size = 1000, .kind = K::kPartial, .ranges = {{0, 1000}}},
      {.field = "bytes=999-999", .size = 1000, .kind = K::kPartial, .ranges = {{999, 1}}},
      {.field = "bytes= 0 - 9 ,\t20-29 ", .size = 1000, .kind = K::kPartial, .ranges = {{0, 10}, {20, 10}}},
      {.field = "bytes=20-29,0-9",
       .size = 1000,
       .kind = K::kPartial,
       .ranges = {{20, 10}, {0, 10}}},  // request order kept
      {.field = "bytes=0-9,1000-",
       .size = 1000,
       .kind = K::kPartial,
       .ranges = {{0, 10}}},  // non-overlapping dropped
      // nothing overlaps
      {.field = "bytes=1000-", .size = 1000, .kind = K::kNoOverlap, .ranges = {}},
      {.field = "bytes=-0", .size = 1000, .kind = K::kNoOverlap, .ranges = {}},
      {.field = "bytes=5000-6000,1000-", .size = 1000, .kind = K::kNoOverlap, .ranges = {}},
      // an empty file ignores ranges that cannot overlap it
      {.field = "bytes=1000-", .size = 0, .kind = K::kWhole, .ranges = {}},
      {.field = "bytes=0-", .size = 0, .kind = K::kWhole, .ranges = {}},
      {.field = "bytes=-5", .size = 0, .kind = K::kWhole, .ranges = {}},
      // the sum rule
      {.field = "bytes=0-599,400-999", .size = 1000, .kind = K::kWhole, .ranges = {}},
      {.field = "bytes=0-,0-", .size = 1000, .kind = K::kWhole, .ranges = {}},
      {.field = "bytes=0-499,500-999", .size = 1000, .kind = K::kPartial, .ranges = {{0, 500}, {500, 500}}},
      // malformed
      {.field = "bytes=5-2", .size = 1000, .kind = K::kInvalid, .ranges = {}},
      {.field = "bytes=x-", .size = 1000, .kind = K::kInvalid, .ranges = {}},
      {.field = "items=0-5", .size = 1000, .kind = K::kInvalid, .ranges = {}},
      {.field = "Bytes=0-5", .size = 1000, .kind = K::kInvalid, .ranges = {}},
      {.field = " bytes=0-5", .size = 1000, .kind = K::kInvalid, .ranges = {}},
      {.field = "bytes=0-9,x-", .size = 1000, .kind = K::kInvalid, .ranges = {}},
      {.field = "bytes=1000-,x-", .size = 1000, .kind = K::kInvalid, .ranges = {}},
      {.field = "bytes=--5", .size = 1000, .kind = K::kInvalid, .ranges = {}},
      {.field = "bytes=-", .size = 1000, .kind = K::kInvalid, .ranges = {}},
      {.field = "bytes=5", .size = 1000, .kind = K::kInvalid, .ranges = {}},
      {.field = "bytes=-1-2", .size = 1000, .kind = K::kInvalid, .ranges = {}},
      {.field = "bytes=+5-", .size = 1000, .kind = K::kInvalid, .ranges = {}},
      {.field = "bytes=0-9223372036854775808",
       .size = 1000,
       .kind = K::kInvalid,
       .ranges = {}},  // past 64-bit signed
      {.field = "bytes=0-9223372036854775807", .size = 1000, .kind = K::kPartial, .ranges = {{0, 1000}}},
      {.field = "bytes=0-1x", .size = 1000, .kind = K::kInvalid, .ranges = {}},
  };
  for (const Case& c : cases) {
    RangePlan p = resolveRanges(c.field, c.size);
    EXPECT_EQ(p.kind, c.kind) << c.field;
    // Must come before the checks below: the other kinds have an empty list, on which front()
    // would be undefined.
    if (c.kind != K::kPartial) continue;
    EXPECT_EQ(p.count, c.ranges.size()) << c.field;
    EXPECT_EQ(p.first, c.ranges.front()) << c.field;
    // The second walk must drop the same ranges as the plan did, or the count would not match the
    // parts written.
    EXPECT_EQ(listed(c.field, c.size), c.ranges) << c.field;
  }
}

TEST(Ranges, ContentRange) {
  // The last byte is start + length - 1, here 0 + 100 - 1 = 99.
  EXPECT_EQ((ByteRange{0, 100}).contentRange(1000), "bytes 0-99/1000");
  EXPECT_EQ((ByteRange{999, 1}).contentRange(1000), "bytes 999-999/1000");
}

TEST(Ranges, BoundaryIsFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto b = newBoundary();
    ASSERT_TRUE(b);
    // Sixty hex digits stand for 30 bytes.
    ASSERT_EQ(b->size(), 60u);
    EXPECT_EQ(b->find_first_not_of("0123456789abcdef"), std::string::npos) << *b;
    seen.insert(*b);
  }
  // The set drops duplicates, so a size of 4 means that no two of the boundaries were equal.
  EXPECT_EQ(seen.size(), 4u);
}

TEST(Ranges, MultipartFramingAndLength) {
  const std::string field = "bytes=0-2,7-";
  const uint64_t size = 10;
  // The first part has no leading CRLF. For later parts, the CRLF that closes the data before them
  // is written by their own header.
  EXPECT_EQ(partHeader("B", true, {0, 3}, "text/plain", size),
            "--B\r\nContent-Range: bytes 0-2/10\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(partHeader("B", false, {7, 3}, "text/plain", size),
            "\r\n--B\r\nContent-Range: bytes 7-9/10\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_EQ(multipartTrailer("B"), "\r\n--B--\r\n");

  // The announced length must be the length of what is then written.
  const std::string content = "0123456789";
  std::string body;
  bool first = true;
  // Builds the body as a sender would, header then data for each range, with the flag cleared
  // after the first part.
  forEachRange(field, size, [&](const ByteRange& r) {
    body += partHeader("B", first, r, "text/plain", size) + content.substr(r.start, r.length);
    first = false;
    return true;
  });
  body += multipartTrailer("B");
  // Worked through: 62 bytes of header and 3 of data, then 64 and 3, then a 9-byte trailer, 141 in
  // all.
  EXPECT_EQ(multipartLength(field, size, "B", "text/plain"), body.size());
  EXPECT_EQ(body,
            "--B\r\nContent-Range: bytes 0-2/10\r\nContent-Type: text/plain\r\n\r\n012"
            "\r\n--B\r\nContent-Range: bytes 7-9/10\r\nContent-Type: text/plain\r\n\r\n789"
            "\r\n--B--\r\n");
}

}  // namespace
}  // namespace tw::http
