// BrowseISO and DownloadFile against a recording writer, on images made with
// xorriso: what reaches the writer, and that no path leaves a file open.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <tuple>

#include "common/tempdir.h"
#include "handlers/handlers.h"
#include "http/request.h"
#include "http/response.h"

namespace tw::handlers {
namespace {

// Records the reply; body bytes from sendFile are read from the file, so a
// wrong offset or length shows in the body.
class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Header& header() override { return h; }
  // The first status wins. Body calls pass 200 through here, which takes effect only if the
  // handler has set none.
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<void> write(std::string_view d) override {
    writeHeader(200);
    // The call is counted before it is judged, so a failed write is included in writes. With
    // goneAfter at 1 the first call succeeds and the second returns EPIPE without adding to the
    // body.
    if (++writes > goneAfter) return Error("write: broken pipe", EPIPE);
    body += d;
    return {};
  }
  Result<uint64_t> sendFile(int fd, uint64_t off, uint64_t len) override {
    writeHeader(200);
    sends.emplace_back(off, len);
    uint64_t done = 0;
    char buf[8192];
    while (done < len) {
      ssize_t n =
          ::pread(fd, buf, std::min<uint64_t>(sizeof buf, len - done), static_cast<off_t>(off + done));
      // The end of the file or a read error ends the loop, and the shorter count is returned as a
      // success, so callers have to compare it with the length they asked for.
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
      done += static_cast<uint64_t>(n);
    }
    return done;
  }

  // Names come in the order the header yields them, so comparing the list checks order as well as
  // presence.
  std::vector<std::string> headerNames() const {
    std::vector<std::string> v;
    for (const auto& [k, _] : h) v.push_back(k);
    return v;
  }

  http::Header h;
  // Zero means that no status and no body call has reached the writer.
  int status = 0;
  std::string body;
  std::vector<std::pair<uint64_t, uint64_t>> sends;
  int writes = 0;
  int goneAfter = 1 << 30;  // writes that succeed before the client is gone
};

// The count includes the descriptor that opendir itself holds. It is there in every call, so
// comparing two counts is still exact.
int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// The temporary stream is closed at the end of the statement, so the content is written out before
// xorriso or a handler opens the file.
void writeFile(const std::string& path, std::string_view s) { std::ofstream(path, std::ios::binary) << s; }

// The images are costly to make and are built once for the suite, while gtest constructs a new
// fixture, and so a new Handler, for each test. A test may therefore replace its templates without
// affecting the others.
class ImageHandlers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<tw::test::TempDir>();
    root_ = tmp_->path();
    std::string src = root_ + "/src";
    ASSERT_EQ(std::system(("mkdir -p '" + src + "/DIR/EMPTY' '" + root_ + "/lib'").c_str()), 0);
    writeFile(src + "/DIR/b.txt", "bee");
    writeFile(src + "/DIR/A.txt", "ay");
    writeFile(src + "/zero.bin", "");
    // 50003 bytes of recognisable content, long enough to need several reads in sendFile and easy
    // to find inside the finished image.
    big_ = std::string(50000, 'q') + "end";
    writeFile(src + "/big.bin", big_);
    ASSERT_EQ(
        std::system(
            ("xorriso -as mkisofs -quiet -R -o '" + root_ + "/lib/d.iso' '" + src + "' 2>/dev/null").c_str()),
        0);
    std::ifstream in(root_ + "/lib/d.iso", std::ios::binary);
    std::string img((std::istreambuf_iterator<char>(in)), {});
    // The image stores the file's bytes in one run, so this position is the offset a download has
    // to pass to sendFile.
    dataAt_ = img.find(big_);
    ASSERT_NE(dataAt_, std::string::npos);
    // Cut 1000 bytes into the data of big.bin: the file can still be looked up with its full size,
    // but its content runs out early.
    writeFile(root_ + "/lib/cut.iso", img.substr(0, dataAt_ + 1000));
    writeFile(root_ + "/lib/junk.iso", std::string(50000, 'j'));
  }
  // Removes the directory when the suite ends rather than when static objects are destroyed at
  // exit.
  static void TearDownTestSuite() { tmp_.reset(); }

  void SetUp() override {
    h_.dir = root_ + "/lib";
    h_.tmpl = std::make_unique<tmpl::Set>(templateFuncs());
    // Separators around every field let the page be compared as one string, with the order and
    // values of the entries in plain view.
    ASSERT_TRUE(h_.tmpl->parse("browse.html",
                               "{{.Title}}|{{.ISOName}}|{{.InternalPath}}|"
                               "{{range .Entries}}{{.Name}},{{.Path}},{{.IsDir}},{{.Size}};{{end}}"));
  }

  RecordingWriter run(void (Handler::*handler)(http::ResponseWriter&, const http::Request&) const,
                      const std::string& path, int goneAfter = 1 << 30) {
    http::Request r;
    r.method = "GET";
    r.path = path;
    // Both forms of the path are the same text, so the paths used here must need no
    // percent-encoding.
    r.rawPath = path;
    r.target = path;
    RecordingWriter w;
    w.goneAfter = goneAfter;
    (h_.*handler)(w, r);
    return w;
  }

  static inline std::unique_ptr<tw::test::TempDir> tmp_;
  static inline std::string root_, big_;
  static inline size_t dataAt_ = 0;
  Handler h_;
};

TEST_F(ImageHandlers, DownloadSendsTheExtentInOneCall) {
  // The name is asked for in capitals although the file was written as big.bin, so the lookup must
  // ignore case.
  auto w = run(&Handler::DownloadFile, "/file/d.iso/BIG.BIN");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headerNames(),
            (std::vector<std::string>{"Content-Disposition", "Content-Type", "Content-Length"}));
  EXPECT_EQ(*w.h.get("Content-Length"), std::to_string(big_.size()));
  ASSERT_EQ(w.sends.size(), 1u);
  EXPECT_EQ(w.sends[0], std::make_pair(uint64_t{dataAt_}, uint64_t{big_.size()}));
  // Compared as a bool so that a failure doesn't print two strings of 50003 bytes.
  EXPECT_TRUE(w.body == big_);

  // The image ends early: one short send, nothing more attempted.
  auto cut = run(&Handler::DownloadFile, "/file/cut.iso/big.bin");
  // The length comes from the directory record, so the header announces 50003 bytes although only
  // 1000 follow.
  EXPECT_EQ(*cut.h.get("Content-Length"), std::to_string(big_.size()));
  EXPECT_EQ(cut.sends.size(), 1u);
  EXPECT_EQ(cut.body.size(), 1000u);

  // An empty file: headers only, status left to the writer's default.
  auto zero = run(&Handler::DownloadFile, "/file/d.iso/zero.bin");
  EXPECT_EQ(*zero.h.get("Content-Length"), "0");
  EXPECT_TRUE(zero.sends.empty());
  EXPECT_EQ(zero.body, "");
}

TEST_F(ImageHandlers, BrowsePageData) {
  // The folder is DIR on the image; the page and its entry paths keep the spelling of the request.
  // Folders come before files, and then A.txt before b.txt.
  auto w = run(&Handler::BrowseISO, "/browse/d.iso/dir");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.h.size() == 0) << "the page sets no header of its own";
  EXPECT_EQ(w.body,
            "d.iso|d.iso|dir|EMPTY,dir/EMPTY,true,2048;A.txt,dir/A.txt,false,2;b.txt,dir/b.txt,false,3;");
  // An empty folder is still a page, ending right after the path with no entries.
  EXPECT_EQ(run(&Handler::BrowseISO, "/browse/d.iso/DIR/EMPTY").body, "d.iso|d.iso|DIR/EMPTY|");
}

TEST_F(ImageHandlers, APageStopsAtTheFirstWriteThatFails) {
  // Each entry renders more than the engine holds back, so every entry
  // comes as a write of its own.
  h_.tmpl = std::make_unique<tmpl::Set>(templateFuncs());
  ASSERT_TRUE(h_.tmpl->parse("browse.html", "{{range .Entries}}" + std::string(20000, 'x') + "{{end}}"));
  // DIR holds three entries, EMPTY, A.txt and b.txt, so a full page takes three writes.
  EXPECT_EQ(run(&Handler::BrowseISO, "/browse/d.iso/dir").writes, 3);
  // Both values fail before the third write. With 1, the first 20000 bytes arrive, the second
  // write fails and the count stops at 2.
  for (int gone : {0, 1}) {
    auto w = run(&Handler::BrowseISO, "/browse/d.iso/dir", gone);
    EXPECT_EQ(w.writes, gone + 1) << "nothing is rendered after the write that failed";
    EXPECT_EQ(w.body.size(), size_t(gone) * 20000);
  }
}

// Every way out of either handler leaves no descriptor behind.
TEST_F(ImageHandlers, NoPathLeavesAFileOpen) {
  using H = void (Handler::*)(http::ResponseWriter&, const http::Request&) const;
  // The last value is the expected status. It is 0 for zero.bin because that download sets headers
  // but neither a status nor a body.
  const std::tuple<H, const char*, int> cases[] = {
      {&Handler::BrowseISO, "/browse/d.iso", 200},
      {&Handler::BrowseISO, "/browse/d.iso/DIR", 200},
      {&Handler::BrowseISO, "/browse/d.iso/nope", 404},
      {&Handler::BrowseISO, "/browse/d.iso/big.bin", 404},
      {&Handler::BrowseISO, "/browse/junk.iso", 404},
      {&Handler::BrowseISO, "/browse/", 404},
      {&Handler::BrowseISO, "/browse/none.iso", 404},
      {&Handler::BrowseISO, "/browse/a..b.iso", 400},
      {&Handler::DownloadFile, "/file/d.iso/big.bin", 200},
      {&Handler::DownloadFile, "/file/cut.iso/big.bin", 200},
      {&Handler::DownloadFile, "/file/d.iso/zero.bin", 0},
      {&Handler::DownloadFile, "/file/d.iso/DIR", 404},
      {&Handler::DownloadFile, "/file/d.iso/nope", 404},
      {&Handler::DownloadFile, "/file/junk.iso/x", 404},
      {&Handler::DownloadFile, "/file/none.iso/x", 404},
      {&Handler::DownloadFile, "/file/d.iso", 400},
  };
  for (const auto& [handler, path, status] : cases) {
    // Counted again for every row, so a descriptor left open by one path is not blamed on the
    // next.
    int before = openFds();
    auto w = run(handler, path);
    EXPECT_EQ(w.status, status) << path << ": " << w.body;
    EXPECT_EQ(openFds(), before) << path;
  }
}

}  // namespace
}  // namespace tw::handlers
