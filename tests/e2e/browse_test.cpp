// Browsing inside library images through the real server: the split of the
// request path, the page data, the trail, the error replies, and the shipped
// page's links followed for names full of awkward characters.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "e2e/harness.h"

namespace {

// Prints the page data plainly so every value can be compared.
const char* kDataPage =
    "{{.Title}}|{{.ISOName}}|{{.InternalPath}}\n"
    "{{range .Breadcrumbs}}{{.Name}}>{{.URL}};{{end}}\n"
    "{{range .Entries}}{{.Name}}|{{.Path}}|{{.IsDir}}|{{.Size}}|{{.ModTime.Format \"2006-01-02 "
    "15:04:05Z07:00\"}}\n{{end}}";

// Writes a file without the shell, so any byte may stand in its name.
void put(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class Browse : public e2e::SharedServerTest {
 protected:
  static void SetUpTestSuite() {
    t_ = new e2e::TempDir;
    auto& t = *t_;
    std::string S = t / "src", L = t / "lib";
    e2e::writeFile(S + "/DATA/SUB/deep.txt", "deep\n");
    e2e::writeFile(S + "/DATA/zeta/z.txt", "z");
    e2e::writeFile(S + "/DATA/Banana.txt", "bb");
    e2e::writeFile(S + "/DATA/apple.txt", "a");
    e2e::writeFile(S + "/DATA/Alpha.txt", "alpha");
    e2e::makeDirs(S + "/EMPTY");
    e2e::writeFile(S + "/README.TXT", "hello\n");
    // Files first, then folders, so the folders' own times are the fixed one too.
    e2e::sh("cd '" + S + "' && find . -depth -exec touch -d '2021-03-04 05:06:07 UTC' {} +");
    e2e::makeDirs(L + "/games");
    e2e::makeIso(S, L + "/games/disc1.iso");
    e2e::sh("cp '" + L + "/games/disc1.iso' '" + L + "/Disc.ISO'");
    e2e::sh("cp '" + L + "/games/disc1.iso' '" + L + "/disc.img'");
    e2e::sh("cp '" + L + "/games/disc1.iso' '" + L + "/A.iso'");
    e2e::sh("cp '" + L + "/games/disc1.iso' '" + L + "/50%.iso'");
    e2e::writeFile(L + "/garbage.iso", std::string(40000, 'x'));
    e2e::makeDirs(L + "/folder.iso");

    e2e::writeFile(t / "work/templates/browse.html", kDataPage);
    e2e::writeFile(t / "work/templates/index.html", "index");
    srv_ = new e2e::Server(t / "work", L);
  }
};

const std::string kRootEntries =
    "DATA|DATA|true|2048|2021-03-04 05:06:07Z\n"
    "EMPTY|EMPTY|true|2048|2021-03-04 05:06:07Z\n"
    "README.TXT|README.TXT|false|6|2021-03-04 05:06:07Z\n";

TEST_F(Browse, ImageRootWithAndWithoutSlash) {
  for (const char* target :
       {"/browse/games/disc1.iso", "/browse/games/disc1.iso/", "/browse/games%252Fdisc1.iso"}) {
    auto r = get(target);
    ASSERT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(r.body,
              "disc1.iso|games/disc1.iso|\n"
              "Library>/;games>/games;disc1.iso>/browse/games%2Fdisc1.iso;\n" +
                  kRootEntries)
        << target;
  }
}

TEST_F(Browse, DirectoryOrderTrailAndRequestCase) {
  auto r = get("/browse/games/disc1.iso/data");
  ASSERT_EQ(r.status, 200);
  // Directories first, then names without regard to case; the paths keep
  // the letter case of the request.
  EXPECT_EQ(
      r.body,
      "disc1.iso|games/disc1.iso|data\n"
      "Library>/;games>/games;disc1.iso>/browse/games%2Fdisc1.iso;data>/browse/games%2Fdisc1.iso/data;\n"
      "SUB|data/SUB|true|2048|2021-03-04 05:06:07Z\n"
      "zeta|data/zeta|true|2048|2021-03-04 05:06:07Z\n"
      "Alpha.txt|data/Alpha.txt|false|5|2021-03-04 05:06:07Z\n"
      "apple.txt|data/apple.txt|false|1|2021-03-04 05:06:07Z\n"
      "Banana.txt|data/Banana.txt|false|2|2021-03-04 05:06:07Z\n");

  r = get("/browse/games/disc1.iso/DATA/SUB");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "disc1.iso|games/disc1.iso|DATA/SUB\n"
            "Library>/;games>/games;disc1.iso>/browse/games%2Fdisc1.iso;DATA>/browse/games%2Fdisc1.iso/DATA;"
            "SUB>/browse/games%2Fdisc1.iso/DATA/SUB;\n"
            "deep.txt|DATA/SUB/deep.txt|false|5|2021-03-04 05:06:07Z\n");
}

TEST_F(Browse, InImagePathsAsGiven) {
  struct Case {
    const char* target;
    const char* head;  // first two lines of the page
    std::string entries;
  };
  const Case cases[] = {
      // Empty parts are skipped in the trail (the slashes come encoded, as
      // doubled ones on the wire would be redirected first).
      {"/browse/Disc.ISO/DATA%2F%2FSUB%2F",
       "Disc.ISO|Disc.ISO|DATA//SUB/\n"
       "Library>/;Disc.ISO>/browse/Disc.ISO;DATA>/browse/Disc.ISO/DATA;SUB>/browse/Disc.ISO/DATA/SUB;\n",
       "deep.txt|DATA/SUB/deep.txt|false|5|2021-03-04 05:06:07Z\n"},
      // ".." inside the image stays inside it.
      {"/browse/Disc.ISO/DATA/%2e%2e/EMPTY",
       "Disc.ISO|Disc.ISO|DATA/../EMPTY\n"
       "Library>/;Disc.ISO>/browse/Disc.ISO;DATA>/browse/Disc.ISO/DATA;..>/browse/Disc.ISO/DATA/..;"
       "EMPTY>/browse/Disc.ISO/DATA/../EMPTY;\n",
       ""},
      {"/browse/Disc.ISO/%2e%2e%2F%2e%2e",
       "Disc.ISO|Disc.ISO|../..\n"
       "Library>/;Disc.ISO>/browse/Disc.ISO;..>/browse/Disc.ISO/..;..>/browse/Disc.ISO/../..;\n",
       kRootEntries},
      // No ".iso": the whole path names the image.
      {"/browse/disc.img", "disc.img|disc.img|\nLibrary>/;disc.img>/browse/disc.img;\n", kRootEntries},
      // The second decoding.
      {"/browse/%2541.iso/D%2541TA%252FSUB",
       "A.iso|A.iso|DATA/SUB\n"
       "Library>/;A.iso>/browse/A.iso;DATA>/browse/A.iso/DATA;SUB>/browse/A.iso/DATA/SUB;\n",
       "deep.txt|DATA/SUB/deep.txt|false|5|2021-03-04 05:06:07Z\n"},
      {"/browse/50%2525.iso", "50%.iso|50%.iso|\nLibrary>/;50%.iso>/browse/50%25.iso;\n", kRootEntries},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    ASSERT_EQ(r.status, 200) << c.target << "\n" << r.body;
    EXPECT_EQ(r.body, c.head + c.entries) << c.target;
  }
}

TEST_F(Browse, ErrorReplies) {
  std::string L = lib();
  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/browse/a..b.iso/DATA", 400, "bad request"},
      {"/browse/%2e%2e/lib/games/disc1.iso", 400, "bad request"},
      {"/browse/%252e%252e/x.iso", 400, "bad request"},
      {"/browse/games%252F%252E./disc1.iso", 400, "bad request"},
      // The open error is shown; the file is opened under the request's case.
      {"/browse/disc.ISO", 404, "opening iso: open " + L + "/disc.ISO: no such file or directory"},
      {"/browse/my.isolated/x.iso", 404, "opening iso: open " + L + "/my.iso: no such file or directory"},
      {"/browse/disc.img/DATA", 404, "opening iso: open " + L + "/disc.img/DATA: not a directory"},
      {"/browse/games/disc1.iso/README.TXT", 404, "cannot list directory"},
      {"/browse/games/disc1.iso/nope", 404, "cannot list directory"},
      {"/browse/games/disc1.iso/DATA/SUB/deep.txt/x", 404, "cannot list directory"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body + "\n") << c.target;
    EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff") << c.target;
  }
}

// What cannot be read as an image at all answers with the reader's wording.
TEST_F(Browse, NotAnImage) {
  std::string L = lib();
  auto root = get("/browse/");
  EXPECT_EQ(root.status, 404);
  EXPECT_EQ(root.body, "parsing iso: read " + L + ": is a directory\n");
  // A broken escape leaves nothing of the path: the library root again.
  auto broken = get("/browse/50%25.iso");
  EXPECT_EQ(broken.status, 404);
  EXPECT_EQ(broken.body, root.body);
  auto garbage = get("/browse/garbage.iso");
  EXPECT_EQ(garbage.status, 404);
  EXPECT_EQ(garbage.body, "parsing iso: volume descriptor \"xxxxx\" != \"CD001\"\n");
  auto folder = get("/browse/folder.iso");
  EXPECT_EQ(folder.status, 404);
  EXPECT_EQ(folder.body, "parsing iso: read " + L + "/folder.iso: is a directory\n");
}

// The shipped page, clicked through for names that need every kind of care
// in a link: spaces, "#", "?", "%", quotes, "<", "&", "+" and non-ASCII.
class ShippedPage : public e2e::SharedServerTest {
 protected:
  static void SetUpTestSuite() {
    t_ = new e2e::TempDir;
    auto& t = *t_;
    std::string S = t / "src";
    put(S + "/" + kDir + "/" + kFile, "the file\n");
    put(S + "/" + kDir + "/%41.txt", "percent\n");
    put(S + "/top.txt", "top\n");
    std::filesystem::create_directories(t / ("lib/" + std::string(kFolder)));
    e2e::makeIso(S, t / ("lib/" + std::string(kFolder) + "/" + kImage));
    e2e::copyShippedAssets(t / "work");
    srv_ = new e2e::Server(t / "work", t / "lib");
  }

  // The links of a page with the markup's character references undone and
  // "./" links resolved against the page's <base>.
  static std::vector<std::string> links(const std::string& page) {
    auto unref = [](std::string v) {
      static const std::pair<const char*, const char*> refs[] = {
          {"&#43;", "+"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
      for (auto [from, to] : refs)
        for (size_t p; (p = v.find(from)) != std::string::npos;) v.replace(p, std::strlen(from), to);
      return v;
    };
    std::string base = "/";
    static const std::regex baseHref("<base href=\"([^\"]*)\"");
    if (std::smatch m; std::regex_search(page, m, baseHref)) base = unref(m[1]);
    std::vector<std::string> out;
    static const std::regex href("<a [^>]*href=\"([^\"]*)\"");
    for (std::sregex_iterator it(page.begin(), page.end(), href), end; it != end; ++it) {
      std::string v = unref((*it)[1]);
      if (v.rfind("./", 0) == 0) v = base + v.substr(2);
      out.push_back(v);
    }
    return out;
  }
  static std::string linkTo(const std::string& page, std::string_view prefix, int nth = 0) {
    for (const auto& l : links(page))
      if (l.rfind(prefix, 0) == 0 && nth-- == 0) return l;
    ADD_FAILURE() << "no link starting with " << prefix << " in\n" << page;
    return "";
  }

  static constexpr const char* kFolder = "my \xC3\xA9 #?% folder";
  static constexpr const char* kImage = "d\xC3\xADsc #1?%25 <\"'&+.iso";
  static constexpr const char* kDir = "d #?%<\"\xC3\xA9 '&+x'";
  static constexpr const char* kFile = "f #?%<\xC3\xA9&+.txt";
};

TEST_F(ShippedPage, LinksLeadWhereTheySay) {
  // Library → folder → image, through the library page's own links.
  auto home = get("/");
  ASSERT_EQ(home.status, 200);
  auto folder = get(linkTo(home.body, "/my"));
  ASSERT_EQ(folder.status, 200);
  std::string imageLink = linkTo(folder.body, "/browse/");
  auto image = get(imageLink);
  ASSERT_EQ(image.status, 200) << imageLink << "\n" << image.body;
  EXPECT_EQ(image.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(image.body.find("class=\"browse\""), std::string::npos);
  EXPECT_NE(image.body.find("top.txt"), std::string::npos);

  // Into the directory; its page lists both files.
  std::string dirLink = linkTo(image.body, imageLink + "/");
  auto dir = get(dirLink);
  ASSERT_EQ(dir.status, 200) << dirLink << "\n" << dir.body;
  EXPECT_NE(dir.body.find("%41.txt"), std::string::npos);

  // Each file link, the plain one and the download one, gives the file.
  std::string fileLink = "/file/" + imageLink.substr(std::strlen("/browse/"));
  std::map<std::string, int> seen;
  for (const auto& l : links(dir.body)) {
    if (l.rfind(fileLink + "/", 0) != 0) continue;
    auto f = get(l);
    ASSERT_EQ(f.status, 200) << l;
    ++seen[f.body];
    if (f.body == "the file\n")
      EXPECT_EQ(f.get("Content-Disposition"), "inline; filename=\"f #?%<\xC3\xA9&+.txt\"");
    else
      EXPECT_EQ(f.get("Content-Disposition"), "inline; filename=\"%41.txt\"");
  }
  EXPECT_EQ(seen, (std::map<std::string, int>{{"the file\n", 2}, {"percent\n", 2}}));

  // The trail: Library, the folder, the image, the directory.
  auto nav = dir.body.substr(dir.body.find("<nav"), dir.body.find("</nav>") - dir.body.find("<nav"));
  auto crumbs = links(nav);
  ASSERT_EQ(crumbs.size(), 4u) << nav;
  EXPECT_EQ(crumbs[0], "/");
  EXPECT_EQ(get(crumbs[1]).body, folder.body);
  EXPECT_EQ(get(crumbs[2]).body, image.body);
  EXPECT_EQ(get(crumbs[3]).body, dir.body);
}

}  // namespace
