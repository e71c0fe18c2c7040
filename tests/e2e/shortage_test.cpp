// The real server with its descriptors used up: every route, asked on a
// connection it already holds, answers either exactly as it does with
// descriptors to spare or with the 503 of a server that ran out, never
// with a "not found", a 500 or a page that lacks part of its data; and it
// serves as before once descriptors come free.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.h"

namespace {

// The server's open descriptors, from /proc.
std::set<int> openFds(pid_t pid) {
  std::set<int> fds;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  ::closedir(d);
  return fds;
}

// Lowers the server's soft descriptor limit so that it can open `spare`
// more descriptors (the lowest free slots are the ones it gets), and puts
// the limit back at the end.
class ServerBudget {
 public:
  ServerBudget(pid_t pid, int spare) : pid_(pid) {
    EXPECT_EQ(::prlimit(pid_, RLIMIT_NOFILE, nullptr, &old_), 0);
    // A connection that a client closed a moment ago may still be open on
    // the server's side; a slot it frees later would be one more to spare.
    std::set<int> used = openFds(pid_);
    for (int same = 0; same < 3;) {
      ::usleep(20000);
      std::set<int> again = openFds(pid_);
      same = again == used ? same + 1 : 0;
      used = std::move(again);
    }
    int fd = 0;
    for (int free = 0;; ++fd) {
      if (used.count(fd)) continue;
      if (free++ == spare) break;
    }
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(fd);
    EXPECT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &low, nullptr), 0);
  }
  ~ServerBudget() { ::prlimit(pid_, RLIMIT_NOFILE, &old_, nullptr); }
  ServerBudget(const ServerBudget&) = delete;
  ServerBudget& operator=(const ServerBudget&) = delete;

 private:
  pid_t pid_;
  rlimit old_{};
};

void expectUnavailable(const e2e::Reply& r) {
  EXPECT_EQ(r.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r.get("Retry-After"), "1");
  EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, "Service Unavailable\n");
}

class OutOfDescriptors : public e2e::SharedServerTest {
 protected:
  static void SetUpTestSuite() {
    t_ = new e2e::TempDir;
    auto& t = *t_;
    e2e::copyShippedAssets(t / "work");
    e2e::writeFile(t / "work/static/kit/a.css", "a{}");
    e2e::writeFile(t / "work/static/site/index.html", "<p>static index</p>");
    std::string L = lib();
    e2e::writeFile(t / "src/DIR/A.TXT", "inside the image\n");
    // A Rock Ridge name long enough that part of it may go to a
    // continuation area.
    e2e::writeFile(t / "src/DIR/" + std::string(200, 'n') + ".txt", "long\n");
    e2e::makeDirs(L + "/games");
    e2e::makeIso(t / "src", L + "/disc.iso");
    e2e::makeIso(t / "src", L + "/games/other.iso");
    e2e::writeFile(L + "/disc.txt", "About the disc.\n");
    e2e::writeFile(L + "/disc.png", "\x89PNG\r\n\x1a\n");
    e2e::writeFile(L + "/games/other.txt", "Another one.\n");
    e2e::writeFile(L + "/games/other.jpg", "jpg");
    e2e::writeFile(L + "/readme.txt", "read me, I am a library file\n");
    e2e::writeFile(L + "/notes", "plain words, no extension\n");
    e2e::writeFile(L + "/site/index.html", "<h1>an index page</h1>");
    e2e::writeFile(L + "/site/other.html", "x");
    e2e::writeFile(L + "/plain/a.txt", "a");
    e2e::makeDirs(L + "/plain/sub");
    srv_ = new e2e::Server(t / "work", L);
  }
};

TEST_F(OutOfDescriptors, EveryRouteAnswersRightOr503) {
  struct Route {
    const char* target;
    const char* fields;
    int status;       // with descriptors to spare
    const char* has;  // a text the good reply holds
  } routes[] = {
      {"/", "", 200, "About the disc."},
      {"/games/", "", 200, "Another one."},
      {"/browse/disc.iso/DIR", "", 200, "A.TXT"},
      {"/file/disc.iso/DIR/A.TXT", "", 200, "inside the image"},
      {"/raw/readme.txt", "", 200, "read me"},
      {"/raw/readme.txt", "Range: bytes=0-3\r\n", 206, "read"},
      {"/raw/readme.txt", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n", 200, "read me"},
      {"/raw/notes", "", 200, "plain words"},
      {"/raw/plain/", "", 200, "sub/"},
      {"/raw/site/", "", 200, "an index page"},
      {"/static/style.css", "", 200, ""},
      {"/static/kit/", "", 200, "a.css"},
      {"/static/site/", "", 200, "static index"},
  };
  // One connection, taken while descriptors are free, carries every try:
  // no other connection opens or closes meanwhile.
  e2e::Conn c(srv_->port());
  for (const Route& rt : routes) {
    SCOPED_TRACE(std::string(rt.target) + " " + rt.fields);
    const std::string req = std::string("GET ") + rt.target + " HTTP/1.1\r\nHost: x\r\n" + rt.fields + "\r\n";
    ASSERT_TRUE(c.send(req));
    e2e::Reply good = c.read();
    ASSERT_EQ(good.status, rt.status) << good.body;
    ASSERT_NE(good.body.find(rt.has), std::string::npos) << good.body;

    int answered = 0;
    for (int spare = 0; spare <= 4; ++spare) {
      SCOPED_TRACE("descriptors to spare: " + std::to_string(spare));
      e2e::Reply r;
      {
        ServerBudget budget(srv_->pid(), spare);
        ASSERT_TRUE(c.send(req));
        r = c.read();
      }
      ASSERT_NE(r.status, 0) << "no reply";
      if (r.status == 503) {
        expectUnavailable(r);
      } else {
        EXPECT_EQ(e2e::canonical(r), e2e::canonical(good));
        answered++;
      }
      // Nothing opens without a descriptor: the first try cannot succeed.
      if (spare == 0) {
        EXPECT_EQ(r.status, 503) << r.body;
      }
      ASSERT_FALSE(r.closed) << "the connection goes on after either reply";
    }
    EXPECT_GT(answered, 0) << "four spare descriptors should be enough";
    // Descriptors back: the same connection gets the same reply again.
    ASSERT_TRUE(c.send(req));
    EXPECT_EQ(e2e::canonical(c.read()), e2e::canonical(good));
  }
  EXPECT_EQ(get("/").status, 200);
}

// The local zone is read once, by the first reader of local times; a
// server that first met one with no descriptor to spare (the log line of a
// failed accept) would have taken it to be UTC for good.
TEST(OutOfDescriptorsFirst, LocalTimesKeepTheirZone) {
  e2e::TempDir t;
  e2e::writeFile(t / "work/templates/index.html",
                 "{{range .Items}}{{.ModTime.Format \"2006-01-02T15:04:05Z07:00\"}}{{end}}");
  e2e::writeFile(t / "work/templates/browse.html", "");
  e2e::makeDirs(t / "lib/games");
  // 2020-01-01 20:00:00 UTC, the next morning in Tokyo.
  const struct timespec at[2] = {{1577908800, 0}, {1577908800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "lib/games").c_str(), at, 0), 0);
  ::setenv("TZ", "Asia/Tokyo", 1);
  e2e::Server srv(t / "work", t / "lib");
  ::unsetenv("TZ");
  {
    ServerBudget none(srv.pid(), 0);
    e2e::Conn waiting(srv.port());
    for (int i = 0; i < 300 && srv.err().empty(); ++i) ::usleep(10000);
  }
  e2e::Reply r = e2e::get(srv.port(), "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "2020-01-02T05:00:00&#43;09:00");
}

}  // namespace
