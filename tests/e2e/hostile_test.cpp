// Crafted images and NUL bytes through the real server: a directory that is
// its own subdirectory cannot be listed however deep the path, continuation
// areas that lead back to themselves end, and a NUL byte in a path fails
// the way the platform fails such a name on every route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

class Hostile : public e2e::SharedServerTest {
 protected:
  static void SetUpTestSuite() {
    t_ = new e2e::TempDir;
    auto& t = *t_;
    std::string S = t / "src", L = t / "lib";
    e2e::writeFile(S + "/DOCS/README.TXT", "doc\n");
    e2e::makeDirs(L);
    e2e::makeIso(S, L + "/d.iso");
    // The image fuzz target's seeds are the crafted images.
    const std::string seeds = e2e::sourceDir() + "/tests/fuzz/corpus/iso/";
    e2e::sh("cp " + e2e::shellQuote(seeds + "dir-loop.iso") + " " + e2e::shellQuote(L + "/loop.iso"));
    e2e::sh("cp " + e2e::shellQuote(seeds + "ce-loop.iso") + " " + e2e::shellQuote(L + "/ce.iso"));
    e2e::writeFile(L + "/readme.txt", "hi\n");
    e2e::makeDirs(L + "/sub");
    e2e::copyShippedAssets(t / "work");
    srv_ = new e2e::Server(t / "work", L);
  }
};

std::string repeat(std::string_view part, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += part;
  return s;
}

TEST_F(Hostile, LoopsCannotBeListed) {
  struct Case {
    std::string target;
    int status;
    std::string body;  // "" to skip
  } cases[] = {
      {"/browse/loop.iso/", 200, ""},
      {"/browse/loop.iso/SUB", 404, "cannot list directory\n"},
      {"/browse/loop.iso/sub/SUB", 404, "cannot list directory\n"},
      {"/browse/loop.iso/" + repeat("SUB/", 100000), 404, "cannot list directory\n"},
      {"/file/loop.iso/SUB/X", 404, "file not found\n"},
      {"/file/loop.iso/" + repeat("SUB/", 100000) + "X", 404, "file not found\n"},
      // The directory itself is no file either.
      {"/file/loop.iso/SUB", 404, "file not found\n"},
      // Rock Ridge names whose continuation chains come back still show.
      {"/browse/ce.iso/", 200, ""},
      {"/browse/ce.iso/sub", 404, "cannot list directory\n"},
      {"/file/ce.iso/LOOP", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target.substr(0, 60);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target.substr(0, 60);
    }
  }
  EXPECT_NE(get("/browse/ce.iso/").body.find("loop"), std::string::npos);
}

TEST_F(Hostile, NulBytesFailAsTheFileSystemFailsThem) {
  std::vector<e2e::NulCase> cases = e2e::nulByteCases(lib(), "sub", "d", "README.TXT");
  // The same names without the NUL byte are there.
  cases.push_back({"/raw/readme.txt", 200, "hi\n"});
  cases.push_back({"/file/d.iso/DOCS/README.TXT", 200, "doc\n"});
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

}  // namespace
