/*
 * Checks how the conditional headers of a request decide between sending a resource, answering
 * that it is unchanged, and refusing. Each row's method and header fields go through request()
 * into a Request, which is then judged against a modification time. evaluatePreconditions weighs
 * four headers together, notModifiedSince looks at one date alone, and ifRangeHolds decides about
 * If-Range. Most dates derive from kMod and the seconds on either side of it, so the rows differ
 * by the smallest step an HTTP date can express.
 */
#include "http/conditional.h"

#include <gtest/gtest.h>

#include <vector>

#include "http/httpdate.h"

namespace tw::http {
namespace {

// This is Tue Nov 14 22:13:20 2023 in UTC. The asctime row in the table below spells that date
// out, so the two must change together.
constexpr int64_t kMod = 1700000000;
// HTTP dates carry whole seconds. If the half second counted, the file would be newer than kAt,
// and the rows where the date equals the modification time would change their result.
const Time kMtime = Time::utc(kMod, 500000000);  // sub-second part must not count
const std::string kAt = formatHttpDate(kMod);
const std::string kBefore = formatHttpDate(kMod - 1);
const std::string kAfter = formatHttpDate(kMod + 1);

using Fields = std::vector<std::pair<std::string, std::string>>;

// The method is stored exactly as given, which lets a row test that "get" is not taken for GET.
Request request(const std::string& method, const Fields& fields) {
  Request r;
  r.method = method;
  for (const auto& [k, v] : fields) r.header.add(k, v);
  return r;
}

// If-Match is judged first, and If-Unmodified-Since matters only without it: kBefore alone fails,
// but next to "If-Match: *" it is ignored. If-None-Match then overrides If-Modified-Since in the
// same way, even when its value is malformed. Resources have no entity tag here, so a listed tag
// matches nothing and just the star does.
TEST(Preconditions, Table) {
  using P = Precondition;
  // Tag lists are read from the left. Blanks and empty elements are skipped, so the star in the
  // list after "a" is found, but an unquoted word ends the reading, so the star after abc is not
  // reached and If-Match fails. An empty header value counts as no header.
  struct Case {
    const char* name;
    const char* method;
    Fields fields;
    // A matching If-None-Match gives kNotModified for GET and HEAD but kFailed for POST, since
    // "unchanged" is an answer to a read only.
    P want;
  } cases[] = {
      {.name = "nothing", .method = "GET", .fields = {}, .want = P::kProceed},
      {.name = "if-match any tag", .method = "GET", .fields = {{"If-Match", "\"abc\""}}, .want = P::kFailed},
      {.name = "if-match weak tag",
       .method = "GET",
       .fields = {{"If-Match", "W/\"abc\""}},
       .want = P::kFailed},
      {.name = "if-match star", .method = "GET", .fields = {{"If-Match", "*"}}, .want = P::kProceed},
      {.name = "if-match star later in list",
       .method = "GET",
       .fields = {{"If-Match", " \"a\" , ,*"}},
       .want = P::kProceed},
      {.name = "if-match malformed stops",
       .method = "GET",
       .fields = {{"If-Match", "abc, *"}},
       .want = P::kFailed},
      {.name = "if-match empty is absent",
       .method = "GET",
       .fields = {{"If-Match", ""}},
       .want = P::kProceed},
      {.name = "if-match star beats unmodified-since",
       .method = "GET",
       .fields = {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}},
       .want = P::kProceed},
      {.name = "unmodified-since at mtime",
       .method = "GET",
       .fields = {{"If-Unmodified-Since", kAt}},
       .want = P::kProceed},
      {.name = "unmodified-since before mtime",
       .method = "PUT",
       .fields = {{"If-Unmodified-Since", kBefore}},
       .want = P::kFailed},
      {.name = "unmodified-since unreadable",
       .method = "GET",
       .fields = {{"If-Unmodified-Since", "yesterday"}},
       .want = P::kProceed},
      {.name = "none-match star GET",
       .method = "GET",
       .fields = {{"If-None-Match", "*"}},
       .want = P::kNotModified},
      {.name = "none-match star HEAD",
       .method = "HEAD",
       .fields = {{"If-None-Match", "*"}},
       .want = P::kNotModified},
      {.name = "none-match star POST",
       .method = "POST",
       .fields = {{"If-None-Match", "*"}},
       .want = P::kFailed},
      {.name = "none-match tag never matches",
       .method = "GET",
       .fields = {{"If-None-Match", "\"x\", W/\"y\""}},
       .want = P::kProceed},
      {.name = "none-match disables modified-since",
       .method = "GET",
       .fields = {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kAt}},
       .want = P::kProceed},
      {.name = "none-match malformed disables modified-since too",
       .method = "GET",
       .fields = {{"If-None-Match", "junk"}, {"If-Modified-Since", kAt}},
       .want = P::kProceed},
      {.name = "modified-since equal",
       .method = "GET",
       .fields = {{"If-Modified-Since", kAt}},
       .want = P::kNotModified},
      {.name = "modified-since later",
       .method = "HEAD",
       .fields = {{"If-Modified-Since", kAfter}},
       .want = P::kNotModified},
      {.name = "modified-since earlier",
       .method = "GET",
       .fields = {{"If-Modified-Since", kBefore}},
       .want = P::kProceed},
      {.name = "modified-since asctime form",
       .method = "GET",
       .fields = {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}},
       .want = P::kNotModified},
      {.name = "modified-since ignored for POST",
       .method = "POST",
       .fields = {{"If-Modified-Since", kAt}},
       .want = P::kProceed},
      {.name = "modified-since lower-case method",
       .method = "get",
       .fields = {{"If-Modified-Since", kAt}},
       .want = P::kProceed},
      {.name = "modified-since unreadable",
       .method = "GET",
       .fields = {{"If-Modified-Since", "soon"}},
       .want = P::kProceed},
      {.name = "failed precondition before not-modified",
       .method = "GET",
       .fields = {{"If-Match", "\"a\""}, {"If-None-Match", "*"}},
       .want = P::kFailed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(evaluatePreconditions(request(c.method, c.fields), kMtime), c.want) << c.name;
}

TEST(Preconditions, DatesIgnoredWithoutModTime) {
  // A default Time and the exact Unix epoch both count as no known modification time.
  for (Time t : {Time{}, Time::utc(0, 0)}) {
    EXPECT_TRUE(modTimeMissing(t));
    EXPECT_EQ(evaluatePreconditions(request("GET", {{"If-Modified-Since", kAfter}}), t),
              Precondition::kProceed);
    // The date lies 100 seconds before the epoch, so comparing it with an epoch time would give
    // kFailed. Getting kProceed shows that the header was skipped and not just satisfied.
    EXPECT_EQ(evaluatePreconditions(request("GET", {{"If-Unmodified-Since", formatHttpDate(-100)}}), t),
              Precondition::kProceed);
    EXPECT_FALSE(notModifiedSince(request("GET", {{"If-Modified-Since", kAfter}}), t));
  }
  // One nanosecond past the epoch is a real time, so the check must look at the sub-second part
  // and not at the seconds alone.
  EXPECT_FALSE(modTimeMissing(Time::utc(0, 1)));
}

// Unlike evaluatePreconditions, this function takes no notice of If-None-Match: the star that
// gives kNotModified there gives false here. It also answers false for methods other than GET and
// HEAD, such as DELETE, even when the date matches.
TEST(Preconditions, ListingHonoursOnlyModifiedSince) {
  EXPECT_TRUE(notModifiedSince(request("GET", {{"If-Modified-Since", kAt}}), kMtime));
  EXPECT_FALSE(notModifiedSince(request("GET", {{"If-Modified-Since", kBefore}}), kMtime));
  EXPECT_FALSE(notModifiedSince(request("GET", {{"If-None-Match", "*"}}), kMtime));
  EXPECT_FALSE(notModifiedSince(request("DELETE", {{"If-Modified-Since", kAt}}), kMtime));
}

// A date must equal the modification time to the second. A later date fails as well, although it
// would satisfy If-Modified-Since. Entity tags and unreadable values do not hold, whereas a
// missing header, or a method other than GET or HEAD, leaves nothing to check and gives true.
TEST(IfRange, Table) {
  struct Case {
    const char* name;
    const char* method;
    Fields fields;
    // The time varies by row because ifRangeHolds treats the epoch differently from
    // modTimeMissing: a default Time does not hold, but the epoch is compared like any other time
    // and matches its own date.
    Time mtime;
    bool holds;
  } cases[] = {
      {.name = "no if-range", .method = "GET", .fields = {}, .mtime = kMtime, .holds = true},
      {.name = "entity tag",
       .method = "GET",
       .fields = {{"If-Range", "\"abc\""}},
       .mtime = kMtime,
       .holds = false},
      {.name = "weak entity tag",
       .method = "GET",
       .fields = {{"If-Range", "W/\"abc\""}},
       .mtime = kMtime,
       .holds = false},
      {.name = "date equal to the second",
       .method = "GET",
       .fields = {{"If-Range", kAt}},
       .mtime = kMtime,
       .holds = true},
      {.name = "date later",
       .method = "GET",
       .fields = {{"If-Range", kAfter}},
       .mtime = kMtime,
       .holds = false},
      {.name = "date earlier",
       .method = "HEAD",
       .fields = {{"If-Range", kBefore}},
       .mtime = kMtime,
       .holds = false},
      {.name = "unreadable",
       .method = "GET",
       .fields = {{"If-Range", "whenever"}},
       .mtime = kMtime,
       .holds = false},
      {.name = "zero mtime", .method = "GET", .fields = {{"If-Range", kAt}}, .mtime = Time{}, .holds = false},
      {.name = "epoch mtime still compared",
       .method = "GET",
       .fields = {{"If-Range", formatHttpDate(0)}},
       .mtime = Time::utc(0, 0),
       .holds = true},
      {.name = "not GET or HEAD",
       .method = "POST",
       .fields = {{"If-Range", "\"abc\""}},
       .mtime = kMtime,
       .holds = true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ifRangeHolds(request(c.method, c.fields), c.mtime), c.holds) << c.name;
}

}  // namespace
}  // namespace tw::http
