// Library files under /raw/ and static assets under /static/ through the
// real server: redirects, listings, media types, conditional requests and
// byte ranges, by raw HTTP and with curl as a real client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

// A file whose bytes tell their own offset, so a wrong range shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Since 7 and 26 share no factor, each row of 26 bytes holds every letter once, and i / 26
  // shifts the next row by one letter. Offsets 0, 1 and 26 give a, h and b (26 * 7 + 1 = 183, and
  // 183 % 26 = 1). The sequence starts over after 26 * 26 = 676 bytes.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// The tests spell the length 1000 out in Content-Length and Content-Range values and put ranges at
// its edges, so another size means changing those literals too.
const std::string kBig = pattern(1000);
constexpr time_t kMod = 1600000000;  // Sun, 13 Sep 2020 12:26:40 GMT
// Has to name the same second as kMod: one sets the file times, the other is what replies and date
// conditions are compared with.
const char* kModDate = "Sun, 13 Sep 2020 12:26:40 GMT";

// A failed ASSERT returns from this helper alone, and the caller carries on. It also requires the
// void return type.
void setMtime(const std::string& p, time_t t) {
  // The first entry is the access time, the second the modification time. Zero nanoseconds make
  // the file time exactly a second that an HTTP date can express.
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
}

// The tests only read lib and work, which lets them share one tree in any order. A test that wrote
// there would change listings and dates that others compare.
class FileServeE2E : public e2e::SharedServerTest {
 protected:
  // Builds the tree first and starts the server last. The base class deletes both after the suite,
  // the server before the tree it serves.
  static void SetUpTestSuite() {
    t_ = new e2e::TempDir;
    auto& t = *t_;
    e2e::writeFile(t / "work/templates/index.html", "{{.Title}}");
    e2e::writeFile(t / "work/templates/browse.html", "{{.Title}}");
    e2e::writeFile(t / "work/static/app.css", "body{}");
    e2e::writeFile(t / "work/static/css/site.css", "p{}");
    // With no extension to go by, the type has to come from the bytes. The 34 filler bytes put LP
    // at offset 34, where an embedded OpenType font carries that mark.
    e2e::writeFile(t / "work/static/font", std::string(34, 'x') + "LP");
    std::string L = t / "lib";
    e2e::writeFile(L + "/big.txt", kBig);
    e2e::writeFile(L + "/games/disc1.iso", std::string(4096, '\0'));
    e2e::writeFile(L + "/games/notes", "plain words only\n");
    e2e::writeFile(L + "/games/manual", "%PDF-1.4\n...");
    // The explicit length 5 keeps the NUL and the bytes after it. Built from the bare literal, the
    // string would end at ab and the file would hold plain text instead of binary data.
    e2e::writeFile(L + "/games/blob", std::string("ab\0cd", 5));
    e2e::writeFile(L + "/cover.png", "\x89PNG\r\n\x1a\n....");
    e2e::writeFile(L + "/empty.bin", "");
    e2e::writeFile(L + "/old.txt", "old");
    e2e::writeFile(L + "/site/index.html", "<h1>site</h1>");
    // Space, colon and less-than sign each need a different treatment in a listing link. The files
    // stay empty because only their names matter.
    e2e::writeFile(L + "/names/a b", "");
    e2e::writeFile(L + "/names/c:d", "");
    e2e::writeFile(L + "/names/x<y", "");
    e2e::makeDirs(L + "/names/sub");
    ::symlink("sub", (L + "/names/tosub").c_str());
    setMtime(L + "/big.txt", kMod);
    // Must come after the entries are created, since adding a name to a directory updates that
    // directory's own modification time.
    setMtime(L + "/names", kMod);
    setMtime(L + "/old.txt", 0);
    srv_ = new e2e::Server(t / "work", L);
  }
  static std::string url(const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(srv_->port()) + target;
  }
};

TEST_F(FileServeE2E, RedirectsAndErrors) {
  // Locations are relative, so the client resolves them against the request: games/ from
  // /raw/games gives /raw/games/, and ../app.css from /static/app.css/ gives /static/app.css. The
  // query string is carried over. A path ending in index.html is redirected even when its folder
  // does not exist. The two routes differ on a file with a trailing slash and on escaped dot
  // segments, so both are listed for each.
  struct Case {
    const char* target;
    int status;
    const char* location;  // for 301; else the exact body
  } cases[] = {
      {"/raw/games", 301, "games/"},
      {"/raw/games?a=1", 301, "games/?a=1"},
      {"/raw/site/index.html", 301, "./"},
      {"/raw/nothere/index.html", 301, "./"},
      {"/static/css", 301, "css/"},
      {"/static/app.css/", 301, "../app.css"},
      {"/static/index.html?x=y", 301, "./?x=y"},
      {"/raw/%2e%2e/outside", 400, "invalid URL path\n"},
      {"/raw/games/%2E%2E/big.txt", 400, "invalid URL path\n"},
      {"/raw/missing.txt", 404, "404 page not found\n"},
      {"/raw/big.txt/x", 404, "404 page not found\n"},
      {"/static/missing.css", 404, "404 page not found\n"},
      {"/st%61tic/app.css", 404, "404 page not found\n"},
      {"/static/%2e%2e/app.css", 200, "body{}"},  // cleaned inside the static root
      {"/raw/cover.png/", 200, "\x89PNG\r\n\x1a\n...."},
      {"/raw/site/", 200, "<h1>site</h1>"},
  };
  for (const Case& c : cases) {
    e2e::Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 301) {
      EXPECT_EQ(r.get("Location"), c.location) << c.target;
      EXPECT_EQ(r.body, "") << c.target;
    } else {
      EXPECT_EQ(r.body, c.location) << c.target;
    }
    // Error replies are plain text, and nosniff keeps a browser from guessing another type for
    // them.
    if (c.status >= 400) {
      EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8") << c.target;
      EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff") << c.target;
    }
  }
}

TEST_F(FileServeE2E, ServesFilesWithTheirHeaders) {
  e2e::Reply r = get("/raw/big.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kBig);
  EXPECT_EQ(r.get("Content-Length"), "1000");
  EXPECT_EQ(r.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.get("Last-Modified"), kModDate);
  EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");

  // For HEAD the harness is told that no body follows, so it does not take the announced 1000 as
  // bytes to read.
  e2e::Reply h = get("/raw/big.txt", "", "HEAD");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.get("Content-Length"), "1000");
  EXPECT_EQ(h.get("Last-Modified"), kModDate);
  EXPECT_EQ(h.body, "");

  EXPECT_FALSE(get("/raw/old.txt").has("Last-Modified"));  // the Unix epoch
  // An empty file still announces its length, as 0, so a client knows where the reply ends.
  e2e::Reply e = get("/raw/empty.bin");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.get("Content-Length"), "0");

  // A method other than GET and HEAD still gets the file.
  EXPECT_EQ(get("/raw/big.txt", "", "POST").body, kBig);
}

// The names under games without an extension, and font, can only be typed by content: text, the
// PDF signature, a NUL byte, the font mark. The .png and .css files also have an extension to go
// by.
TEST_F(FileServeE2E, MediaTypes) {
  struct Case {
    const char* target;
    const char* type;
  } cases[] = {
      {"/raw/games/notes", "text/plain; charset=utf-8"}, {"/raw/games/manual", "application/pdf"},
      {"/raw/games/blob", "application/octet-stream"},   {"/raw/cover.png", "image/png"},
      {"/static/app.css", "text/css; charset=utf-8"},    {"/static/font", "application/vnd.ms-fontobject"},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.target).get("Content-Type"), c.type) << c.target;
  // Whatever the system table says for .iso, some type is sent.
  EXPECT_FALSE(get("/raw/games/disc1.iso").get("Content-Type").empty());
}

TEST_F(FileServeE2E, Listings) {
  e2e::Reply r = get("/raw/names/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.get("Last-Modified"), kModDate);
  // Compared whole, so order and escaping both count. The ./ before c:d keeps a client from
  // reading c as a URL scheme. The less-than sign is percent-encoded in the link but an HTML
  // entity in the text. The symlink tosub gets no slash although it points to a directory.
  EXPECT_EQ(r.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a%20b\">a b</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"tosub\">tosub</a>\n"
            "<a href=\"x%3Cy\">x&lt;y</a>\n"
            "</pre>\n");

  e2e::Reply root = get("/raw/");
  EXPECT_EQ(root.status, 200);
  // The angle brackets around the name make the whole link text match, including the slash that
  // marks a directory.
  for (const char* item : {"big.txt", "cover.png", "games/", "site/", "old.txt"})
    EXPECT_NE(root.body.find(std::string(">") + item + "<"), std::string::npos) << item;

  e2e::Reply st = get("/static/");
  EXPECT_EQ(st.status, 200);
  EXPECT_NE(st.body.find("<a href=\"css/\">css/</a>"), std::string::npos);

  // A listing answers a date condition from the directory's time. Its 304 leaves Last-Modified
  // out, whereas the 304 for a file in Conditionals has to keep it.
  e2e::Reply nm = get("/raw/names/", std::string("If-Modified-Since: ") + kModDate + "\r\n");
  EXPECT_EQ(nm.status, 304);
  EXPECT_FALSE(nm.has("Last-Modified"));
  // Neither If-None-Match nor Range affects a listing. On a file the same star gives 304.
  EXPECT_EQ(get("/raw/names/", "If-None-Match: *\r\nRange: bytes=0-1\r\n").status, 200);

  e2e::Reply h = get("/raw/names/", "", "HEAD");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
}

TEST_F(FileServeE2E, Conditionals) {
  const std::string at = kModDate;
  // big.txt was modified at 12:26:40. An equal If-Modified-Since counts as unchanged (304), and
  // one second earlier counts as changed (200). The same instant is also sent in the two older
  // HTTP date forms. A tag in If-None-Match wins over the date beside it, so that case expects 200
  // although the date alone would give 304.
  struct Case {
    const char* name;
    std::string headers;
    const char* method;
    int status;
  } cases[] = {
      {.name = "modified-since equal",
       .headers = "If-Modified-Since: " + at + "\r\n",
       .method = "GET",
       .status = 304},
      {.name = "modified-since earlier",
       .headers = "If-Modified-Since: Sun, 13 Sep 2020 12:26:39 GMT\r\n",
       .method = "GET",
       .status = 200},
      {.name = "modified-since RFC 850",
       .headers = "If-Modified-Since: Sunday, 13-Sep-20 12:26:40 GMT\r\n",
       .method = "GET",
       .status = 304},
      {.name = "modified-since asctime",
       .headers = "If-Modified-Since: Sun Sep 13 12:26:40 2020\r\n",
       .method = "HEAD",
       .status = 304},
      {.name = "none-match tag disables modified-since",
       .headers = "If-None-Match: \"x\"\r\nIf-Modified-Since: " + at + "\r\n",
       .method = "GET",
       .status = 200},
      {.name = "none-match star GET", .headers = "If-None-Match: *\r\n", .method = "GET", .status = 304},
      {.name = "none-match star POST", .headers = "If-None-Match: *\r\n", .method = "POST", .status = 412},
      {.name = "if-match tag", .headers = "If-Match: \"x\"\r\n", .method = "GET", .status = 412},
      {.name = "if-match star", .headers = "If-Match: *\r\n", .method = "GET", .status = 200},
      {.name = "unmodified-since earlier",
       .headers = "If-Unmodified-Since: Sat, 12 Sep 2020 00:00:00 GMT\r\n",
       .method = "GET",
       .status = 412},
      {.name = "unmodified-since equal",
       .headers = "If-Unmodified-Since: " + at + "\r\n",
       .method = "GET",
       .status = 200},
  };
  for (const Case& c : cases) {
    e2e::Reply r = get("/raw/big.txt", c.headers, c.method);
    EXPECT_EQ(r.status, c.status) << c.name;
    // A 304 has no content to describe, so the type and length must be absent, while the date
    // stays for the client's cache.
    if (c.status == 304) {
      EXPECT_EQ(r.get("Last-Modified"), kModDate) << c.name;
      EXPECT_FALSE(r.has("Content-Type")) << c.name;
      EXPECT_FALSE(r.has("Content-Length")) << c.name;
    }
    // A 412 comes without a text, unlike the 404 and 416 replies.
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.name;
    }
  }
  // No usable modification time: date conditions are not judged.
  EXPECT_EQ(get("/raw/old.txt", "If-Modified-Since: " + at + "\r\n").status, 200);
  EXPECT_EQ(get("/raw/old.txt", "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n").status, 200);
}

TEST_F(FileServeE2E, Ranges) {
  // With 1000 bytes the last offset is 999. The suffix -100 starts at 1000 - 100 = 900, and
  // 990-2000 is cut to 990-999. A well-formed range that misses the file gives 416 with the size
  // in Content-Range, a malformed one gives 416 without it. On the empty file a range is answered
  // with 200. The ranges 0-599 and 400-999 add up to 1200 bytes, more than the file, and the whole
  // file is expected.
  struct Case {
    std::string headers;
    const char* target;
    int status;
    // An empty string stands for a missing header, because Reply::get returns that when the name
    // is not found.
    const char* contentRange;
    std::string body;
  } cases[] = {
      {.headers = "Range: bytes=0-99\r\n",
       .target = "/raw/big.txt",
       .status = 206,
       .contentRange = "bytes 0-99/1000",
       .body = kBig.substr(0, 100)},
      {.headers = "Range: bytes=-100\r\n",
       .target = "/raw/big.txt",
       .status = 206,
       .contentRange = "bytes 900-999/1000",
       .body = kBig.substr(900)},
      {.headers = "Range: bytes=900-\r\n",
       .target = "/raw/big.txt",
       .status = 206,
       .contentRange = "bytes 900-999/1000",
       .body = kBig.substr(900)},
      {.headers = "Range: bytes=990-2000\r\n",
       .target = "/raw/big.txt",
       .status = 206,
       .contentRange = "bytes 990-999/1000",
       .body = kBig.substr(990)},
      {.headers = "Range: bytes=1000-\r\n",
       .target = "/raw/big.txt",
       .status = 416,
       .contentRange = "bytes */1000",
       .body = "invalid range: failed to overlap\n"},
      {.headers = "Range: bytes=-0\r\n",
       .target = "/raw/big.txt",
       .status = 416,
       .contentRange = "bytes */1000",
       .body = "invalid range: failed to overlap\n"},
      {.headers = "Range: bytes=1000-\r\n",
       .target = "/raw/empty.bin",
       .status = 200,
       .contentRange = "",
       .body = ""},
      {.headers = "Range: bytes=-5\r\n",
       .target = "/raw/empty.bin",
       .status = 200,
       .contentRange = "",
       .body = ""},
      {.headers = "Range: bytes=5-2\r\n",
       .target = "/raw/big.txt",
       .status = 416,
       .contentRange = "",
       .body = "invalid range\n"},
      {.headers = "Range: bytes=x-\r\n",
       .target = "/raw/big.txt",
       .status = 416,
       .contentRange = "",
       .body = "invalid range\n"},
      {.headers = "Range: items=0-5\r\n",
       .target = "/raw/big.txt",
       .status = 416,
       .contentRange = "",
       .body = "invalid range\n"},
      {.headers = "Range: bytes=0-9,x-\r\n",
       .target = "/raw/big.txt",
       .status = 416,
       .contentRange = "",
       .body = "invalid range\n"},
      {.headers = "Range: bytes=0-599,400-999\r\n",
       .target = "/raw/big.txt",
       .status = 200,
       .contentRange = "",
       .body = kBig},
      {.headers = "Range: bytes=0-9\r\nIf-Range: \"tag\"\r\n",
       .target = "/raw/big.txt",
       .status = 200,
       .contentRange = "",
       .body = kBig},
      {.headers = std::string("Range: bytes=0-9\r\nIf-Range: ") + kModDate + "\r\n",
       .target = "/raw/big.txt",
       .status = 206,
       .contentRange = "bytes 0-9/1000",
       .body = kBig.substr(0, 10)},
      {.headers = "Range: bytes=1-2\r\n",
       .target = "/static/app.css",
       .status = 206,
       .contentRange = "bytes 1-2/6",
       .body = "od"},
  };
  for (const Case& c : cases) {
    e2e::Reply r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
    EXPECT_EQ(r.get("Content-Range"), c.contentRange) << c.headers;
    EXPECT_EQ(r.body, c.body) << c.headers;
    // The 416 cases here all ask for big.txt. One for another file would need its own date instead
    // of kModDate.
    if (c.status == 416) {
      EXPECT_EQ(r.get("Last-Modified"), kModDate) << c.headers;
    } else {
      // The length is that of the bytes sent, not of the file: 100 for bytes=0-99, 2 for
      // bytes=1-2.
      EXPECT_EQ(r.get("Accept-Ranges"), "bytes") << c.headers;
      EXPECT_EQ(r.get("Content-Length"), std::to_string(c.body.size())) << c.headers;
    }
  }
}

TEST_F(FileServeE2E, MultipartRanges) {
  // The later range is asked for first, to show that parts come back in request order and are not
  // sorted.
  e2e::Reply r = get("/raw/big.txt", "Range: bytes=20-29,0-9\r\n");
  ASSERT_EQ(r.status, 206);
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string ct = r.get("Content-Type");
  // Has to stop the test on a mismatch: the substr below throws when the header is shorter than
  // the prefix.
  ASSERT_EQ(ct.substr(0, prefix.size()), prefix);
  std::string b = ct.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The boundary is random, so the expected body is built from the one received. Each delimiter
  // begins with the line break after the previous part's data, and the last one ends in two extra
  // dashes.
  std::string want =
      "--" + b + "\r\nContent-Range: bytes 20-29/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
      kBig.substr(20, 10) + "\r\n--" + b +
      "\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
      kBig.substr(0, 10) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.get("Content-Length"), std::to_string(want.size()));

  e2e::Reply again = get("/raw/big.txt", "Range: bytes=20-29,0-9\r\n", "HEAD");
  EXPECT_NE(again.get("Content-Type"), ct);  // a fresh boundary per reply
  // The lengths agree despite different boundaries because a boundary has a fixed size. HEAD must
  // count the part headers and delimiters too, not just the 20 data bytes.
  EXPECT_EQ(again.get("Content-Length"), r.get("Content-Length"));
  EXPECT_EQ(again.body, "");
}

TEST_F(FileServeE2E, KeepAliveAfterEveryKindOfReply) {
  // Every reply must be framed exactly, or the next one on the connection
  // is read from the wrong place.
  e2e::Conn c(srv_->port());
  // Written out by hand because get() adds Connection: close. Without that header HTTP/1.1 keeps
  // the connection open for the next request.
  const char* reqs[] = {
      "GET /raw/big.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9,20-29\r\n\r\n",
      "GET /raw/big.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=5000-\r\n\r\n",
      "GET /raw/games HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /raw/big.txt HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Sun, 13 Sep 2020 12:26:40 GMT\r\n\r\n",
      "GET /raw/names/ HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /raw/big.txt HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  // Matched to reqs by index, so an entry added to one array needs its partner in the other.
  int want[] = {206, 416, 301, 304, 200, 200};
  for (size_t i = 0; i < std::size(reqs); ++i) {
    ASSERT_TRUE(c.send(reqs[i]));
    // Bytes beyond the announced length stay in the connection's buffer, so a reply that sends too
    // much spoils the status line read in the next round.
    e2e::Reply r = c.read();
    EXPECT_EQ(r.status, want[i]) << reqs[i];
  }
}

// curl as a real client: its own range, conditional and resume logic.
class FileServeCurl : public FileServeE2E {
 protected:
  // These files lie beside lib and work, outside both served folders, so they never appear in a
  // listing.
  std::string out(const std::string& name) { return *t_ / ("curl-" + name); }
};

TEST_F(FileServeCurl, SingleAndMultipleRanges) {
  // With -f curl exits non-zero on a status of 400 or more, so an error page is not mistaken for
  // the data.
  ASSERT_EQ(e2e::sh("curl -sf -r 100-199 -o " + out("r1") + " " + url("/raw/big.txt")), 0);
  EXPECT_EQ(e2e::readFile(out("r1")), kBig.substr(100, 100));

  // curl saves a multipart body as it arrives, delimiters included, so the parts are searched for
  // in the output. -D puts the reply headers in a file of their own.
  ASSERT_EQ(e2e::sh("curl -sf -r 0-4,10-14 -D " + out("h2") + " -o " + out("r2") + " " + url("/raw/big.txt")),
            0);
  std::string body = e2e::readFile(out("r2"));
  EXPECT_NE(e2e::readFile(out("h2")).find("multipart/byteranges; boundary="), std::string::npos);
  size_t p1 = body.find("Content-Range: bytes 0-4/1000\r\n");
  size_t p2 = body.find("Content-Range: bytes 10-14/1000\r\n");
  ASSERT_NE(p1, std::string::npos);
  ASSERT_NE(p2, std::string::npos);
  EXPECT_LT(p1, p2);
  // Bounded by the blank line before and the delimiter after, the match also proves that the part
  // holds exactly these 5 bytes.
  EXPECT_NE(body.find("\r\n\r\n" + kBig.substr(0, 5) + "\r\n--"), std::string::npos);
  EXPECT_NE(body.find("\r\n\r\n" + kBig.substr(10, 5) + "\r\n--"), std::string::npos);
}

TEST_F(FileServeCurl, IfModifiedSince) {
  // -z with a date: 304 leaves no output file content; an older date fetches it.
  ASSERT_EQ(e2e::sh("curl -s -o " + out("z1") + " -w '%{http_code}' -z '" + kModDate + "' " +
                    url("/raw/big.txt") + " > " + out("z1code")),
            0);
  // The body goes to the -o file, which leaves the status code from -w as the whole of stdout.
  EXPECT_EQ(e2e::readFile(out("z1code")), "304");
  ASSERT_EQ(
      e2e::sh("curl -sf -o " + out("z2") + " -z 'Sat, 12 Sep 2020 00:00:00 GMT' " + url("/raw/big.txt")), 0);
  EXPECT_EQ(e2e::readFile(out("z2")), kBig);
}

TEST_F(FileServeCurl, ResumesAnInterruptedDownload) {
  // curl takes the resume offset from the file's size: with 377 bytes present it asks for the rest
  // from 377 on and appends 623 bytes. A wrong offset would show as doubled or lost bytes.
  e2e::writeFile(out("part"), kBig.substr(0, 377));
  ASSERT_EQ(e2e::sh("curl -sf -C - -o " + out("part") + " " + url("/raw/big.txt")), 0);
  EXPECT_EQ(e2e::readFile(out("part")), kBig);
  // A finished file resumed again: curl asks from its end and accepts the 416.
  EXPECT_EQ(e2e::sh("curl -s -C - -o " + out("part") + " " + url("/raw/big.txt")), 0);
  // The text of the 416 reply must not have been appended to the finished file.
  EXPECT_EQ(e2e::readFile(out("part")), kBig);
}

}  // namespace
