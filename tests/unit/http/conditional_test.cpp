#include "http/conditional.h"

#include <gtest/gtest.h>

#include <vector>

#include "http/httpdate.h"

namespace tw::http {
namespace {

constexpr int64_t kMod = 1700000000;
const Time kMtime = Time::utc(kMod, 500000000);  // sub-second part must not count
const std::string kAt = formatHttpDate(kMod);
const std::string kBefore = formatHttpDate(kMod - 1);
const std::string kAfter = formatHttpDate(kMod + 1);

using Fields = std::vector<std::pair<std::string, std::string>>;

Request request(const std::string& method, const Fields& fields) {
  Request r;
  r.method = method;
  for (const auto& [k, v] : fields) r.header.add(k, v);
  return r;
}

TEST(Preconditions, Table) {
  using P = Precondition;
  struct Case {
    const char* name;
    const char* method;
    Fields fields;
    P want;
  } cases[] = {
      {"nothing", "GET", {}, P::kProceed},
      {"if-match any tag", "GET", {{"If-Match", "\"abc\""}}, P::kFailed},
      {"if-match weak tag", "GET", {{"If-Match", "W/\"abc\""}}, P::kFailed},
      {"if-match star", "GET", {{"If-Match", "*"}}, P::kProceed},
      {"if-match star later in list", "GET", {{"If-Match", " \"a\" , ,*"}}, P::kProceed},
      {"if-match malformed stops", "GET", {{"If-Match", "abc, *"}}, P::kFailed},
      {"if-match empty is absent", "GET", {{"If-Match", ""}}, P::kProceed},
      {"if-match star beats unmodified-since",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}},
       P::kProceed},
      {"unmodified-since at mtime", "GET", {{"If-Unmodified-Since", kAt}}, P::kProceed},
      {"unmodified-since before mtime", "PUT", {{"If-Unmodified-Since", kBefore}}, P::kFailed},
      {"unmodified-since unreadable", "GET", {{"If-Unmodified-Since", "yesterday"}}, P::kProceed},
      {"none-match star GET", "GET", {{"If-None-Match", "*"}}, P::kNotModified},
      {"none-match star HEAD", "HEAD", {{"If-None-Match", "*"}}, P::kNotModified},
      {"none-match star POST", "POST", {{"If-None-Match", "*"}}, P::kFailed},
      {"none-match tag never matches", "GET", {{"If-None-Match", "\"x\", W/\"y\""}}, P::kProceed},
      {"none-match disables modified-since",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kAt}},
       P::kProceed},
      {"none-match malformed disables modified-since too",
       "GET",
       {{"If-None-Match", "junk"}, {"If-Modified-Since", kAt}},
       P::kProceed},
      {"modified-since equal", "GET", {{"If-Modified-Since", kAt}}, P::kNotModified},
      {"modified-since later", "HEAD", {{"If-Modified-Since", kAfter}}, P::kNotModified},
      {"modified-since earlier", "GET", {{"If-Modified-Since", kBefore}}, P::kProceed},
      {"modified-since asctime form", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}},
       P::kNotModified},
      {"modified-since ignored for POST", "POST", {{"If-Modified-Since", kAt}}, P::kProceed},
      {"modified-since lower-case method", "get", {{"If-Modified-Since", kAt}}, P::kProceed},
      {"modified-since unreadable", "GET", {{"If-Modified-Since", "soon"}}, P::kProceed},
      {"failed precondition before not-modified",
       "GET",
       {{"If-Match", "\"a\""}, {"If-None-Match", "*"}},
       P::kFailed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(evaluatePreconditions(request(c.method, c.fields), kMtime), c.want) << c.name;
}

TEST(Preconditions, DatesIgnoredWithoutModTime) {
  for (Time t : {Time{}, Time::utc(0, 0)}) {
    EXPECT_TRUE(modTimeMissing(t));
    EXPECT_EQ(evaluatePreconditions(request("GET", {{"If-Modified-Since", kAfter}}), t),
              Precondition::kProceed);
    EXPECT_EQ(evaluatePreconditions(request("GET", {{"If-Unmodified-Since", formatHttpDate(-100)}}), t),
              Precondition::kProceed);
    EXPECT_FALSE(notModifiedSince(request("GET", {{"If-Modified-Since", kAfter}}), t));
  }
  EXPECT_FALSE(modTimeMissing(Time::utc(0, 1)));
}

TEST(Preconditions, ListingHonoursOnlyModifiedSince) {
  EXPECT_TRUE(notModifiedSince(request("GET", {{"If-Modified-Since", kAt}}), kMtime));
  EXPECT_FALSE(notModifiedSince(request("GET", {{"If-Modified-Since", kBefore}}), kMtime));
  EXPECT_FALSE(notModifiedSince(request("GET", {{"If-None-Match", "*"}}), kMtime));
  EXPECT_FALSE(notModifiedSince(request("DELETE", {{"If-Modified-Since", kAt}}), kMtime));
}

TEST(IfRange, Table) {
  struct Case {
    const char* name;
    const char* method;
    Fields fields;
    Time mtime;
    bool holds;
  } cases[] = {
      {"no if-range", "GET", {}, kMtime, true},
      {"entity tag", "GET", {{"If-Range", "\"abc\""}}, kMtime, false},
      {"weak entity tag", "GET", {{"If-Range", "W/\"abc\""}}, kMtime, false},
      {"date equal to the second", "GET", {{"If-Range", kAt}}, kMtime, true},
      {"date later", "GET", {{"If-Range", kAfter}}, kMtime, false},
      {"date earlier", "HEAD", {{"If-Range", kBefore}}, kMtime, false},
      {"unreadable", "GET", {{"If-Range", "whenever"}}, kMtime, false},
      {"zero mtime", "GET", {{"If-Range", kAt}}, Time{}, false},
      {"epoch mtime still compared", "GET", {{"If-Range", formatHttpDate(0)}}, Time::utc(0, 0), true},
      {"not GET or HEAD", "POST", {{"If-Range", "\"abc\""}}, kMtime, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ifRangeHolds(request(c.method, c.fields), c.mtime), c.holds) << c.name;
}

}  // namespace
}  // namespace tw::http
