/*
 * Drives Router::serve with hand-made requests and checks which handler ran or what redirect came
 * back. makeRequest splits and decodes a target, serve gets it together with a FakeWriter that
 * records status, headers and body, and the fixture's handlers note their prefix in `hit` and the
 * request's address in `seen`. A redirect leaves `hit` empty and shows in the writer as status 307
 * with a Location. The fixture's router and these two fields are shared by the cases of a loop,
 * while each case gets a new writer.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/escape.h"

namespace tw::http {
namespace {

// Keeps the response in memory. The first writeHeader wins, and a write before it implies 200, so
// status 0 means that nothing was sent.
class FakeWriter : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<void> write(std::string_view data) override {
    if (status == 0) status = 200;
    body += data;
    return {};
  }
  Result<uint64_t> sendFile(int, uint64_t, uint64_t) override { return Error("not supported"); }

  // A missing header and an empty one both give ""; tests that care about presence ask has().
  std::string get(std::string_view name) const {
    const std::string* v = header_.get(name);
    return v ? *v : "";
  }

  int status = 0;
  std::string body;
  Header header_;
};

// A request as the server hands it over: target split at the first "?",
// path decoded.
Request makeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  // Without a "?" q is npos and substr takes the whole target. "/raw?x=1" gives rawPath "/raw" and
  // rawQuery "x=1"; "/browse?" gives an empty query, just like "/browse".
  r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  EXPECT_TRUE(percentDecode(r.rawPath, r.path)) << target;
  return r;
}

// Dummy handlers record which route ran and the request they were given.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/browse/", "/file/", "/raw/", "/static/", "/"}) {
      std::string name = p;
      // `name` is captured by value because the handler outlives this loop; `this` is enough for
      // the rest, as the router is a member of the same fixture.
      router.handle(p, [this, name](ResponseWriter& w, const Request& r) {
        hit = name;
        seen = &r;
        w.writeHeader(200);
      });
    }
  }

  Router router;
  std::string hit;
  const Request* seen = nullptr;
};

TEST_F(RouterTest, PicksTheRouteByTheFirstSegmentDecodedOnItsOwn) {
  // The path is cut at its literal slashes before decoding: "/%62rowse/x" has the first segment
  // "browse", while "/browse%2Fx" is one segment "browse/x", matches no prefix and falls to "/".
  // Matching is case-sensitive.
  struct Case {
    std::string method, target, route;
  } cases[] = {
      {"GET", "/", "/"},
      {"GET", "/browse/", "/browse/"},
      {"GET", "/browse/games/disc1.iso/DATA", "/browse/"},
      {"GET", "/browse/x/", "/browse/"},
      {"GET", "/file/a.iso/X", "/file/"},
      {"GET", "/raw/a.iso", "/raw/"},
      {"GET", "/static/site.css", "/static/"},
      {"GET", "/%62rowse/x", "/browse/"},
      {"GET", "/%72%61%77/", "/raw/"},
      {"GET", "/BROWSE/x", "/"},
      {"GET", "/Browse/x", "/"},
      {"GET", "/browsex", "/"},
      {"GET", "/browse%2Fx", "/"},
      {"GET", "/browse%2F", "/"},
      {"GET", "/games/disc1.iso", "/"},
      {"GET", "/a\"b", "/"},  // re-encoded as /a%22b, which is already clean
      // Escaped dots are no segments to clean: the handler sees ".." decoded.
      {"GET", "/browse/%2e%2e/x", "/browse/"},
      {"GET", "/%2e%2e/etc", "/"},
      // Routes carry no method.
      {"POST", "/", "/"},
      {"DELETE", "/raw/x", "/raw/"},
      {"get", "/file/x", "/file/"},
      {"HEAD", "/static/x", "/static/"},
      // CONNECT is neither cleaned nor redirected to a cleaned path.
      {"CONNECT", "//browse/x", "/"},
      {"CONNECT", "/browse/../x", "/browse/"},
      {"CONNECT", "/a/./b", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Without this a handler that did not run would go unnoticed when the case before had the same
    // route.
    hit.clear();
    seen = nullptr;
    FakeWriter w;
    Request r = makeRequest(c.method, c.target);
    router.serve(w, r);
    EXPECT_EQ(hit, c.route);
    EXPECT_EQ(seen, &r);
    EXPECT_EQ(w.status, 200);
    EXPECT_FALSE(w.header_.has("Location"));
  }
}

TEST_F(RouterTest, HandlerGetsTheRequestAsSent) {
  FakeWriter w;
  Request r = makeRequest("GET", "/browse/%2e%2e/my%20disc.iso?x=%zz");
  router.serve(w, r);
  ASSERT_EQ(seen, &r);
  EXPECT_EQ(seen->rawPath, "/browse/%2e%2e/my%20disc.iso");
  // The escaped dots reach the handler as ".." in path, since the router cleans only literal dot
  // segments.
  EXPECT_EQ(seen->path, "/browse/../my disc.iso");
  EXPECT_EQ(seen->rawQuery, "x=%zz");
}

TEST_F(RouterTest, RedirectsToThePrefixOrTheCleanedPath) {
  // Cleaning keeps the escapes a path came with, so "/browse/my%20disc.iso//A" loses one slash and
  // keeps %20. A path holding bytes that need escapes comes out encoded as well as cleaned: "/a
  // b/../c d" becomes "/c%20d".
  struct Case {
    std::string target, location;
  } cases[] = {
      // The bare prefix goes to its route's directory.
      {"/browse", "/browse/"},
      {"/file", "/file/"},
      {"/raw?x=1", "/raw/?x=1"},
      {"/static", "/static/"},
      {"/%62rowse", "/browse/"},
      {"/browse?", "/browse/"},  // an empty query is not carried
      {"/x/../browse", "/browse/"},
      {"/browse/.", "/browse/"},  // straight there, not through /browse
      {"//raw", "/raw/"},
      // Unclean paths go to their cleaned form, escapes as they came.
      {"/browse/a/../b", "/browse/b"},
      {"//browse/x", "/browse/x"},
      {"/browse/a/./b/", "/browse/a/b/"},
      {"/browse/my%20disc.iso//A", "/browse/my%20disc.iso/A"},
      {"/browse/..", "/"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"/./", "/"},
      {"//", "/"},
      {"/a/b/..?q", "/a?q"},
      {"/a//b?q=%zz&r", "/a/b?q=%zz&r"},
      {"/%2E%2e//x/", "/%2E%2e/x/"},
      // A path that had to be re-encoded redirects in its re-encoded form.
      {"/a\"b//c", "/a%22b/c"},
      {"/\xc3\xbc//x", "/%C3%BC/x"},
      {"/a b/../c d", "/c%20d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    hit.clear();
    FakeWriter w;
    router.serve(w, makeRequest("GET", c.target));
    EXPECT_EQ(hit, "");
    EXPECT_EQ(w.status, 307);
    EXPECT_EQ(w.get("Location"), c.location);
    EXPECT_EQ(w.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body, "<a href=\"" + htmlEscape(c.location) + "\">Temporary Redirect</a>.\n\n");
  }
}

TEST_F(RouterTest, RedirectHeadAndBodyByMethod) {
  // GET and HEAD announce the HTML type, and GET alone also gets the body. Method names are
  // case-sensitive, so "get" is treated like POST.
  struct Case {
    std::string method;
    bool contentType, body;
  } cases[] = {
      {.method = "GET", .contentType = true, .body = true},
      {.method = "HEAD", .contentType = true, .body = false},
      {.method = "POST", .contentType = false, .body = false},
      {.method = "DELETE", .contentType = false, .body = false},
      {.method = "get", .contentType = false, .body = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    FakeWriter w;
    router.serve(w, makeRequest(c.method, "/browse?a=b"));
    EXPECT_EQ(w.status, 307);
    EXPECT_EQ(w.get("Location"), "/browse/?a=b");
    EXPECT_EQ(w.header_.has("Content-Type"), c.contentType);
    EXPECT_EQ(w.body.empty(), !c.body);
  }
}

TEST_F(RouterTest, RedirectEscapesTheQueryForHeaderAndBody) {
  FakeWriter w;
  router.serve(w, makeRequest("GET", "//x?n=\xc3\xa9&q='<\">"));
  EXPECT_EQ(w.status, 307);
  // Only bytes above 127 change in the header, as lower-case escapes.
  EXPECT_EQ(w.get("Location"), "/x?n=%c3%a9&q='<\">");
  // The body carries the target itself, HTML-escaped.
  EXPECT_EQ(w.body, "<a href=\"/x?n=\xc3\xa9&amp;q=&#39;&lt;&#34;&gt;\">Temporary Redirect</a>.\n\n");
}

TEST_F(RouterTest, ControlBytesNeverReachTheLocationHeader) {
  FakeWriter w;
  // A raw CR LF would end the Location line and start a header of its own. Space and colon stay as
  // they are.
  router.serve(w, makeRequest("GET", "/browse?a\r\nSet-Cookie: x\x7f"));
  EXPECT_EQ(w.get("Location"), "/browse/?a%0d%0aSet-Cookie: x%7f");
}

TEST_F(RouterTest, ConnectRedirects) {
  struct Case {
    Request r;
    std::string location;
  } cases[] = {
      {makeRequest("CONNECT", "/browse"), "/browse/"},
      {makeRequest("CONNECT", "/%66ile"), "/file/"},
      {{}, "/"},
  };
  // Authority form: the server hands over no path at all.
  cases[2].r.method = "CONNECT";
  // The target is set by hand, leaving rawPath and path empty; makeRequest would take the whole of
  // it as a path.
  cases[2].r.target = "example.com:443";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r.target);
    FakeWriter w;
    router.serve(w, c.r);
    EXPECT_EQ(hit, "");
    EXPECT_EQ(w.status, 307);
    EXPECT_EQ(w.get("Location"), c.location);
    EXPECT_FALSE(w.header_.has("Content-Type"));
    EXPECT_EQ(w.body, "");
  }
}

TEST_F(RouterTest, EmptyPathOfAnAbsoluteTargetRedirectsToRoot) {
  Request r;
  r.method = "GET";
  r.target = "http://example.com";
  FakeWriter w;
  router.serve(w, r);
  // Even with a "/" route registered, an empty path is redirected to it, not served by it.
  EXPECT_EQ(w.status, 307);
  EXPECT_EQ(w.get("Location"), "/");
}

TEST(Router, LaterRegistrationReplacesAndMissingRootIsNotFound) {
  // A router of its own, since the fixture's has a "/" route that would catch "/other" and hide
  // the 404.
  Router router;
  std::string hit;
  router.handle("/raw/", [&](ResponseWriter&, const Request&) { hit = "first"; });
  router.handle("/raw/", [&](ResponseWriter&, const Request&) { hit = "second"; });
  FakeWriter a;
  router.serve(a, makeRequest("GET", "/raw/x"));
  EXPECT_EQ(hit, "second");

  FakeWriter b;
  router.serve(b, makeRequest("GET", "/other"));
  EXPECT_EQ(b.status, 404);
  EXPECT_EQ(b.body, "404 page not found\n");
}

}  // namespace
}  // namespace tw::http
