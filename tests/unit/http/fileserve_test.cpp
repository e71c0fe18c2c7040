/*
 * Runs serveFile and serveFromRoot against a real temporary folder and checks the status, headers
 * and body they send for redirects, errors, media types, listings, conditional requests and
 * ranges. The fixture fills the folder anew for each test and sets fixed modification times where
 * dates are compared. Its raw and fromRoot helpers build a request, hand it with a FakeWriter to
 * the serving function and return the writer, whose recorded reply the test then reads. No socket
 * takes part, so a reply is judged by what the handler gave the writer.
 */
#include "http/fileserve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "base/path.h"
#include "common/tempdir.h"
#include "http/httpdate.h"

namespace tw::http {
namespace {

// Records what a handler sends; sendFile reads with pread like the real one
// would send, and refuses to go past an announced Content-Length.
class FakeWriter : public ResponseWriter {
 public:
  Header& header() override { return h_; }
  void writeHeader(int status) override {
    // The first call wins. write and sendFile both call writeHeader(200), which gives a bare body
    // its implied 200 but leaves an earlier 206 or 404 standing.
    if (written_) return;
    written_ = true;
    status_ = status;
    // The fields are copied here, so get and has show them as they stood when the status went out;
    // changes made through header() afterwards do not count.
    sent_ = h_;
  }
  Result<void> write(std::string_view data) override {
    writeHeader(200);
    if (overLimit(data.size())) return Error("past Content-Length");
    body_ += data;
    ++writes_;
    return {};
  }
  Result<uint64_t> sendFile(int fd, uint64_t offset, uint64_t len) override {
    writeHeader(200);
    if (overLimit(len)) return Error("past Content-Length");
    std::string buf(len, '\0');
    ssize_t n = pread(fd, buf.data(), len, static_cast<off_t>(offset));
    if (n < 0) return Error("pread");
    // pread returns fewer bytes than asked when the file ends early, so just the n bytes read are
    // kept and counted, not the zero filling of the buffer.
    body_.append(buf, 0, static_cast<size_t>(n));
    ++writes_;
    return static_cast<uint64_t>(n);
  }

  int status() const { return status_; }
  std::string get(std::string_view name) const {
    const std::string* v = sent_.get(name);
    // An absent field reads the same as an empty one; has tells them apart.
    return v ? *v : "";
  }
  bool has(std::string_view name) const { return sent_.has(name); }
  const std::string& body() const { return body_; }
  int writes() const { return writes_; }

 private:
  // Looks at sent_, so writeHeader must have run first, as it has in both callers. With 10
  // announced and 8 bytes recorded, 2 more fit and 3 are refused; without a Content-Length there
  // is no bound.
  bool overLimit(uint64_t more) const {
    const std::string* cl = sent_.get("Content-Length");
    return cl && body_.size() + more > std::stoull(*cl);
  }
  Header h_, sent_;
  bool written_ = false;
  // Stays 0 until something is sent, so a handler that sends nothing fails the status checks.
  int status_ = 0;
  std::string body_;
  int writes_ = 0;
};

Request makeRequest(std::string path, std::vector<std::pair<std::string, std::string>> fields = {},
                    std::string method = "GET", std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  // Copied from r.path because the parameter has already been moved from. Nothing is escaped, so
  // both fields hold the same text.
  r.rawPath = r.path;
  r.rawQuery = std::move(query);
  for (auto& [k, v] : fields) r.header.add(k, v);
  return r;
}

// Modification time in whole seconds. HTTP dates carry no fractions, so formatHttpDate(kMod) names
// exactly the time set on the files.
constexpr int64_t kMod = 1600000000;

class FileServe : public ::testing::Test {
 protected:
  void SetUp() override {
    put("a.txt", "0123456789");
    put("UPPER.TXT", "shout");
    put("page.html", "<p>x</p>");
    put("noext", "%PDF-1.4 rest");
    put("plain", "just words\n");
    // The explicit length keeps the NUL byte and what follows it; as a plain literal the content
    // would end at "ab" and look like text.
    put("binary", std::string("ab\0cd", 5));
    put("empty.bin", "");
    put("dir/inner.css", "body{}");
    put("withindex/index.html", "<h1>index</h1>");
    put("withindex/other.txt", "other");
    // put creates the parents of x, which makes index.html a folder here.
    put("fakeindex/index.html/x", "x");
    put("list/b", "b");
    put("list/a b", "ab");
    put("list/c:d", "cd");
    put("list/sub/x", "x");
    // The relative target is resolved from the link's own folder, so linkdir points to list/sub.
    ASSERT_EQ(symlink("sub", (root_ + "/list/linkdir").c_str()), 0);
    put("epoch.txt", "old");
    setMtime("epoch.txt", 0);
    // Runs after the entries of list exist, because adding one would move the folder's own
    // modification time away from kMod.
    for (const char* p : {"a.txt", "UPPER.TXT", "list", "noext", "withindex/index.html"}) setMtime(p, kMod);
    ASSERT_EQ(mkfifo((root_ + "/pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((root_ + "/pipe.txt").c_str(), 0644), 0);
  }

  // Makes the parent folders through the shell first, since ofstream creates just the file. The
  // quoting carries names with a blank, such as "list/a b"; rel must hold no single quote.
  void put(const std::string& rel, const std::string& content) {
    std::string p = root_ + "/" + rel;
    (void)std::system(("mkdir -p \"$(dirname '" + p + "')\"").c_str());
    // The temporary stream closes at the end of the statement, so the content is written before a
    // later setMtime; a delayed flush would change the time again.
    std::ofstream(p, std::ios::binary) << content;
  }
  void setMtime(const std::string& rel, int64_t t) {
    // utimensat takes the access time first and the modification time second; both get t.
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root_ + "/" + rel).c_str(), ts, 0), 0);
  }

  // serveFile as the raw route uses it: request path /raw/<rel>.
  FakeWriter raw(const std::string& rel, std::vector<std::pair<std::string, std::string>> f = {},
                 std::string method = "GET", std::string query = "") {
    FakeWriter w;
    Request r = makeRequest("/raw/" + rel, std::move(f), std::move(method), std::move(query));
    serveFile(w, r, joinPath({root_, rel}));
    return w;
  }
  // serveFromRoot as the static route uses it.
  FakeWriter fromRoot(const std::string& urlPath, std::vector<std::pair<std::string, std::string>> f = {},
                      std::string method = "GET", std::string query = "") {
    FakeWriter w;
    Request r = makeRequest("/static" + urlPath, std::move(f), std::move(method), std::move(query));
    // Root and URL path go in separately, so keeping "/../../a.txt" below the root is the work of
    // the function under test.
    serveFromRoot(w, r, root_, urlPath);
    return w;
  }

  tw::test::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  std::string root_ = tmp_.path();
};

// Rows marked S go through serveFile, those marked F through serveFromRoot. The two differ on
// purpose in the table: a file with a trailing slash is served by the first and redirected by the
// second, and dot-dot elements get a 400 from the first but are resolved inside the root by the
// second. Locations are relative to the request: "../inner.css" from /static/dir/inner.css/ leads
// to /static/dir/inner.css.
TEST_F(FileServe, RedirectsAndRefusals) {
  struct Case {
    const char* name;
    bool fromRoot;
    const char* path;
    const char* query;
    int status;
    // Null in the rows that expect 200, which leaves their body unchecked.
    const char* location;  // or the error body
  } cases[] = {
      {.name = "S index.html",
       .fromRoot = false,
       .path = "withindex/index.html",
       .query = "",
       .status = 301,
       .location = "./"},
      {.name = "S missing index.html",
       .fromRoot = false,
       .path = "nothere/index.html",
       .query = "",
       .status = 301,
       .location = "./"},
      {.name = "S folder without slash",
       .fromRoot = false,
       .path = "list",
       .query = "",
       .status = 301,
       .location = "list/"},
      {.name = "S query carried",
       .fromRoot = false,
       .path = "list",
       .query = "a=1",
       .status = 301,
       .location = "list/?a=1"},
      {.name = "S file with slash served",
       .fromRoot = false,
       .path = "a.txt/",
       .query = "",
       .status = 200,
       .location = nullptr},
      {.name = "S dot-dot element",
       .fromRoot = false,
       .path = "x/../a.txt",
       .query = "",
       .status = 400,
       .location = "invalid URL path\n"},
      {.name = "S backslash dot-dot",
       .fromRoot = false,
       .path = "x\\..\\a.txt",
       .query = "",
       .status = 400,
       .location = "invalid URL path\n"},
      {.name = "S dots inside a name are fine",
       .fromRoot = false,
       .path = "a..txt",
       .query = "",
       .status = 404,
       .location = "404 page not found\n"},
      {.name = "S missing",
       .fromRoot = false,
       .path = "nope.txt",
       .query = "",
       .status = 404,
       .location = "404 page not found\n"},
      {.name = "S through a file",
       .fromRoot = false,
       .path = "a.txt/more",
       .query = "",
       .status = 404,
       .location = "404 page not found\n"},
      {.name = "F folder without slash",
       .fromRoot = true,
       .path = "/dir",
       .query = "",
       .status = 301,
       .location = "dir/"},
      {.name = "F query carried",
       .fromRoot = true,
       .path = "/dir",
       .query = "q=%20",
       .status = 301,
       .location = "dir/?q=%20"},
      {.name = "F file with slash",
       .fromRoot = true,
       .path = "/dir/inner.css/",
       .query = "",
       .status = 301,
       .location = "../inner.css"},
      {.name = "F index.html",
       .fromRoot = true,
       .path = "/index.html",
       .query = "",
       .status = 301,
       .location = "./"},
      {.name = "F climbing stays inside",
       .fromRoot = true,
       .path = "/../../a.txt",
       .query = "",
       .status = 200,
       .location = nullptr},
      {.name = "F missing",
       .fromRoot = true,
       .path = "/nope",
       .query = "",
       .status = 404,
       .location = "404 page not found\n"},
  };
  for (const Case& c : cases) {
    FakeWriter w = c.fromRoot ? fromRoot(c.path, {}, "GET", c.query) : raw(c.path, {}, "GET", c.query);
    EXPECT_EQ(w.status(), c.status) << c.name;
    if (c.status == 301) {
      EXPECT_EQ(w.get("Location"), c.location) << c.name;
      EXPECT_EQ(w.body(), "") << c.name;
    } else if (c.location) {
      EXPECT_EQ(w.body(), c.location) << c.name;
      EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
}

TEST_F(FileServe, WholeFileHeaders) {
  FakeWriter w = raw("a.txt");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "0123456789");
  EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.get("Content-Length"), "10");
  EXPECT_EQ(w.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.get("Last-Modified"), formatHttpDate(kMod));

  // HEAD announces the length a GET would have, but sends no body.
  FakeWriter head = raw("a.txt", {}, "HEAD");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.get("Content-Length"), "10");
  EXPECT_EQ(head.body(), "");

  // A modification time of 0 is taken as unknown, so no date is sent.
  FakeWriter epoch = raw("epoch.txt");
  EXPECT_EQ(epoch.status(), 200);
  EXPECT_FALSE(epoch.has("Last-Modified"));

  FakeWriter empty = raw("empty.bin");
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.get("Content-Length"), "0");
  EXPECT_EQ(empty.body(), "");
}

// An extension found in the table settles the type. noext, plain and binary have none, so their
// first bytes decide: "%PDF-" gives a PDF, the NUL byte in binary rules out text.
TEST_F(FileServe, MediaTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"UPPER.TXT", "text/plain; charset=utf-8"},                                // table lookup lower-cases
      {"page.html", "text/html; charset=utf-8"},  {"noext", "application/pdf"},  // sniffed
      {"plain", "text/plain; charset=utf-8"},     {"binary", "application/octet-stream"},
      {"withindex/", "text/html; charset=utf-8"},  // index page named index.html
  };
  for (const Case& c : cases) {
    FakeWriter w = raw(c.path);
    EXPECT_EQ(w.status(), 200) << c.path;
    EXPECT_EQ(w.get("Content-Type"), c.type) << c.path;
  }
}

TEST_F(FileServe, UnseekableFilesDoNotHang) {
  // A FIFO without writer: open must not block; without an extension the
  // sniff cannot read by position.
  FakeWriter w = raw("pipe");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "seeker can't seek\n");
  // Here the extension gives the type, so no sniff is needed and the reply goes out with the
  // pipe's reported size, 0.
  FakeWriter t = raw("pipe.txt");
  EXPECT_EQ(t.status(), 200);
  EXPECT_EQ(t.get("Content-Length"), "0");
}

TEST_F(FileServe, NoPermissionIs403) {
  put("secret/file.txt", "s");
  put("locked.txt", "l");
  // The child may run as another user, who must be able to enter the root; otherwise a 403 could
  // come from the root and not from the locked entries.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_ + "/locked.txt").c_str(), 0), 0);
  ASSERT_EQ(chmod((root_ + "/secret").c_str(), 0), 0);
  // Root reads everything, so the check runs in a child without privileges.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. Exit code 2
    // tells a failed drop from a wrong reply, which gives 1.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    int bad = 0;
    for (const char* p : {"locked.txt", "secret/", "secret/file.txt"}) {
      FakeWriter w = raw(p);
      if (w.status() != 403 || w.body() != "403 Forbidden\n") bad |= 1;
    }
    // _exit ends the child at once, so it neither runs the exit handlers copied from the parent
    // nor returns into the test runner.
    _exit(bad);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  (void)chmod((root_ + "/secret").c_str(), 0755);
}

TEST_F(FileServe, IndexPageAndListing) {
  FakeWriter idx = raw("withindex/");
  EXPECT_EQ(idx.status(), 200);
  EXPECT_EQ(idx.body(), "<h1>index</h1>");
  // The date is that of index.html; the folder withindex itself was never set to kMod.
  EXPECT_EQ(idx.get("Last-Modified"), formatHttpDate(kMod));

  FakeWriter l = raw("list/");
  EXPECT_EQ(l.status(), 200);
  EXPECT_EQ(l.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(l.get("Last-Modified"), formatHttpDate(kMod));
  EXPECT_FALSE(l.has("Accept-Ranges"));
  // Entries are sorted by name. The blank is escaped in the link but not in the text, "./" keeps
  // "c:" from being read as a URL scheme, and a link to a folder gets no slash, unlike a real
  // folder.
  EXPECT_EQ(l.body(),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a%20b\">a b</a>\n"
            "<a href=\"b\">b</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"linkdir\">linkdir</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");

  // A folder named index.html is not taken for a page.
  FakeWriter fake = raw("fakeindex/");
  EXPECT_EQ(fake.status(), 200);
  EXPECT_NE(fake.body().find("<a href=\"index.html/\">index.html/</a>"), std::string::npos);

  // Listings honour If-Modified-Since only, and have no Last-Modified on 304.
  FakeWriter nm = raw("list/", {{"If-Modified-Since", formatHttpDate(kMod)}});
  EXPECT_EQ(nm.status(), 304);
  EXPECT_FALSE(nm.has("Last-Modified"));
  EXPECT_EQ(nm.body(), "");
  // For a plain file these fields would lead to a 304 or a partial reply; a listing ignores both.
  FakeWriter range = raw("list/", {{"Range", "bytes=0-3"}, {"If-None-Match", "*"}});
  EXPECT_EQ(range.status(), 200);
}

TEST_F(FileServe, ConditionalReplies) {
  FakeWriter nm = raw("a.txt", {{"If-Modified-Since", formatHttpDate(kMod)}});
  EXPECT_EQ(nm.status(), 304);
  EXPECT_EQ(nm.get("Last-Modified"), formatHttpDate(kMod));
  EXPECT_FALSE(nm.has("Content-Type"));
  EXPECT_FALSE(nm.has("Content-Length"));
  EXPECT_EQ(nm.body(), "");

  FakeWriter pf = raw("a.txt", {{"If-Match", "\"tag\""}});
  EXPECT_EQ(pf.status(), 412);
  EXPECT_EQ(pf.body(), "");

  // "*" matches a file that exists, so the condition fails. GET and HEAD answer that with 304,
  // other methods with 412.
  FakeWriter post = raw("a.txt", {{"If-None-Match", "*"}}, "POST");
  EXPECT_EQ(post.status(), 412);

  // The client's copy is one second older than the file, so the whole file is sent.
  FakeWriter modified = raw("a.txt", {{"If-Modified-Since", formatHttpDate(kMod - 1)}});
  EXPECT_EQ(modified.status(), 200);
  EXPECT_EQ(modified.body(), "0123456789");
}

// Ranges are inclusive and a.txt has 10 bytes: "-3" means the last three, 7 to 9, and "10-" starts
// just past the last byte, so it gets 416 with the size. "4-2" is malformed and gets 416 without
// it. "0-5,3-9" asks for 6 + 7 = 13 bytes, more than the file holds, and gets the whole file.
// If-Range lets the range through just when its date equals the file's; even a later one does not.
TEST_F(FileServe, Ranges) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    const char* path;
    int status;
    const char* contentRange;
    const char* body;
  } cases[] = {
      {.fields = {{"Range", "bytes=2-4"}},
       .path = "a.txt",
       .status = 206,
       .contentRange = "bytes 2-4/10",
       .body = "234"},
      {.fields = {{"Range", "bytes=-3"}},
       .path = "a.txt",
       .status = 206,
       .contentRange = "bytes 7-9/10",
       .body = "789"},
      {.fields = {{"Range", "bytes=10-"}},
       .path = "a.txt",
       .status = 416,
       .contentRange = "bytes */10",
       .body = "invalid range: failed to overlap\n"},
      {.fields = {{"Range", "bytes=4-2"}},
       .path = "a.txt",
       .status = 416,
       .contentRange = "",
       .body = "invalid range\n"},
      {.fields = {{"Range", "bytes=0-5,3-9"}},
       .path = "a.txt",
       .status = 200,
       .contentRange = "",
       .body = "0123456789"},
      {.fields = {{"Range", "bytes=0-"}}, .path = "empty.bin", .status = 200, .contentRange = "", .body = ""},
      {.fields = {{"Range", "bytes=2-4"}, {"If-Range", "\"etag\""}},
       .path = "a.txt",
       .status = 200,
       .contentRange = "",
       .body = "0123456789"},
      {.fields = {{"Range", "bytes=2-4"}, {"If-Range", formatHttpDate(kMod)}},
       .path = "a.txt",
       .status = 206,
       .contentRange = "bytes 2-4/10",
       .body = "234"},
      {.fields = {{"Range", "bytes=2-4"}, {"If-Range", formatHttpDate(kMod + 1)}},
       .path = "a.txt",
       .status = 200,
       .contentRange = "",
       .body = "0123456789"},
  };
  for (const Case& c : cases) {
    FakeWriter w = raw(c.path, c.fields);
    // The label is the Range value alone, so the rows with "bytes=2-4" share one.
    std::string label = c.fields.front().second;
    EXPECT_EQ(w.status(), c.status) << label;
    EXPECT_EQ(w.get("Content-Range"), c.contentRange) << label;
    EXPECT_EQ(w.body(), c.body) << label;
    if (c.status == 416) {
      EXPECT_EQ(w.get("Content-Type"), "text/plain; charset=utf-8") << label;
      EXPECT_EQ(w.get("Last-Modified"), formatHttpDate(kMod)) << label;
    } else {
      // The length is that of the part sent, 3 for "2-4", not of the file.
      EXPECT_EQ(w.get("Content-Length"), std::to_string(w.body().size())) << label;
      EXPECT_EQ(w.get("Accept-Ranges"), "bytes") << label;
    }
  }
}

TEST_F(FileServe, MultipartRanges) {
  // Asked for out of order: the parts must come back as requested, not sorted by offset.
  FakeWriter w = raw("a.txt", {{"Range", "bytes=7-8,0-1"}});
  ASSERT_EQ(w.status(), 206);
  std::string ct = w.get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ct.substr(0, prefix.size()), prefix);
  // The boundary changes with each reply, so it is read back from the header to build the expected
  // body.
  std::string b = ct.substr(prefix.size());
  ASSERT_EQ(b.size(), 60u);
  EXPECT_EQ(w.body(),
            "--" + b +
                "\r\nContent-Range: bytes 7-8/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n78"
                "\r\n--" +
                b +
                "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                "\r\n--" +
                b + "--\r\n");
  // Counts the delimiters and part headers too, not just the 4 bytes of file data.
  EXPECT_EQ(w.get("Content-Length"), std::to_string(w.body().size()));
  EXPECT_FALSE(w.has("Content-Range"));

  // A fresh boundary each time; HEAD gets the same length and no body.
  FakeWriter h = raw("a.txt", {{"Range", "bytes=7-8,0-1"}}, "HEAD");
  EXPECT_EQ(h.status(), 206);
  EXPECT_NE(h.get("Content-Type"), ct);
  // Comparable despite different boundaries, because these have the same length.
  EXPECT_EQ(h.get("Content-Length"), w.get("Content-Length"));
  EXPECT_EQ(h.body(), "");
  // Catches writes of zero bytes as well, which an empty body would not show.
  EXPECT_EQ(h.writes(), 0);
}

}  // namespace
}  // namespace tw::http
