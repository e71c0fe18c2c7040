// The library listing through the real server, with a page template that
// prints the page data plainly so every field can be checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "e2e/harness.h"

namespace {

// Library pages are checked as plain text here: this template prints title, path and trail on the
// first line, then one line for each item. Listing builds one folder tree, starts one server on
// it, and its tests compare whole replies, so order, missing entries and stray entries show as
// well as wrong fields. Quotes from %q come out HTML-escaped, which is why an empty description
// reads &#34;&#34;. The tests for times and for the shipped page start servers of their own,
// because they need another time zone or another template.
const char* kDataPage =
    "{{.Title}}|{{.CurrentPath}}|{{range .Breadcrumbs}}{{.Name}}>{{.URL}};{{end}}\n"
    "{{range .Items}}{{.Name}}|{{.RelativePath}}|{{.IsDir}}|{{.IsISO}}|{{.HasImage}}|{{.ImageExt}}|"
    "{{printf \"%q\" .Description}}\n{{end}}";

// The tests share one tree and one server, so a test that changes a file's mode has to put it back
// before it ends.
class Listing : public e2e::SharedServerTest {
 protected:
  // The template and the tree are written before the server starts. A name added here may need a
  // new line in the full-body expectations for its folder.
  static void SetUpTestSuite() {
    t_ = new e2e::TempDir;
    auto& t = *t_;
    e2e::writeFile(t / "work/templates/index.html", kDataPage);
    std::string L = t / "lib";
    // Lies in the root, where PathsAndTrails checks that a plain file does not show.
    e2e::writeFile(L + "/readme.txt", "not listed");
    e2e::writeFile(L + "/games/disc1.iso", "iso");
    e2e::writeFile(L + "/games/disc1.txt", "First disc.\n");
    e2e::writeFile(L + "/games/disc1.jpg", "jpg");
    e2e::writeFile(L + "/games/disc1.png", "png");  // .png wins over .jpg
    // Only a lower-case .iso is dropped to find sidecars. disc1.iso takes disc1.txt, while
    // DISC2.ISO keeps its whole name and takes DISC2.ISO.txt, so DISC2.txt must not show.
    e2e::writeFile(L + "/games/DISC2.ISO", "iso");
    e2e::writeFile(L + "/games/DISC2.txt", "not mine");
    e2e::writeFile(L + "/games/DISC2.ISO.txt", "mine");
    e2e::writeFile(L + "/games/DISC2.ISO.jpeg", "jpeg");
    // A folder with an image's name is still listed as a folder, with IsISO false.
    e2e::makeDirs(L + "/games/old.iso");
    e2e::makeDirs(L + "/games/zeta");
    // With Banana.iso this pins an order that ignores case: by bytes, "B" would come before "a".
    e2e::writeFile(L + "/games/apple.iso", "");
    e2e::writeFile(L + "/games/Banana.iso", "");
    e2e::makeDirs(L + "/games/cover-dir.png");  // a folder counts as a found cover
    // Descriptions that are no regular file read as none, without blocking.
    ::mkfifo((L + "/games/apple.txt").c_str(), 0644);
    ::symlink("/dev/zero", (L + "/games/Banana.txt").c_str());
    e2e::writeFile(L + "/games/cover-dir.iso", "");
    ::symlink("zeta", (L + "/games/linkdir").c_str());          // a link to a folder: not listed
    ::symlink("nowhere", (L + "/games/dangling.iso").c_str());  // listed as an image
    ::symlink("nowhere", (L + "/games/apple.png").c_str());     // a dangling cover is not found
    // The folder exists, yet ErrorReplies expects 400 for it: two dots inside a name are enough to
    // refuse the path.
    e2e::makeDirs(L + "/a..b");
    e2e::makeDirs(L + "/empty");
    e2e::makeDirs(L + "/my games");
    e2e::makeDirs(L + "/locked");
    // Sidecars that are links, folders, or spelled in another case.
    e2e::writeFile(L + "/side/linked.iso", "iso");
    ::symlink("../games/disc1.txt", (L + "/side/linked.txt").c_str());
    ::symlink("../games/disc1.jpg", (L + "/side/linked.jpg").c_str());
    // Both the text and the .png are dangling links, so the description is empty and the search
    // for a cover goes on to .jpeg.
    e2e::writeFile(L + "/side/gone.iso", "iso");
    ::symlink("nowhere", (L + "/side/gone.txt").c_str());
    ::symlink("nowhere", (L + "/side/gone.png").c_str());
    e2e::writeFile(L + "/side/gone.jpeg", "jpeg");
    e2e::writeFile(L + "/side/dir.iso", "iso");
    // Gives dir.iso no description, and is listed as a folder in its own right.
    e2e::makeDirs(L + "/side/dir.txt");
    ::symlink("dir.txt", (L + "/side/dir.png").c_str());  // a link to a folder is a cover
    // Needs a file system that tells case apart; otherwise the sidecars below would match and the
    // expected empty fields would fail.
    e2e::writeFile(L + "/side/Case.iso", "iso");
    e2e::writeFile(L + "/side/Case.TXT", "not mine");
    e2e::writeFile(L + "/side/case.png", "not mine");
    e2e::writeFile(L + "/side/Case.JPG", "not mine");
    e2e::writeFile(L + "/side/big.iso", "iso");
    // 70003 bytes, more than 65536, with a marker at the end: a description cut at a buffer size
    // would lose "end".
    e2e::writeFile(L + "/side/big.txt", std::string(70000, 'b') + "end");
    e2e::writeFile(L + "/side/empty.iso", "iso");
    e2e::writeFile(L + "/side/empty.txt", "");
    // An image named exactly ".iso": its sidecars lie beside its folder.
    e2e::writeFile(L + "/side/stemless/.iso", "iso");
    // Dropping ".iso" from side/stemless/.iso leaves side/stemless/, and without its last slash
    // that gives side/stemless.txt.
    e2e::writeFile(L + "/side/stemless.txt", "beside");
    e2e::writeFile(L + "/side/stemless.jpg", "jpg");
    // Kept in a folder of its own, so that taking away read permission touches no other test's
    // listing.
    e2e::writeFile(L + "/perm/p.iso", "iso");
    e2e::writeFile(L + "/perm/p.txt", "secret");
    srv_ = new e2e::Server(t / "work", L);
  }
};

TEST_F(Listing, FolderWithImagesAndSidecars) {
  auto r = get("/games/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8");
  // Folders come first, then images, each group sorted without regard to case. The \\n after
  // "First disc." shows that the file's last newline is kept, not trimmed. linkdir and the sidecar
  // files are absent.
  EXPECT_EQ(r.body,
            "ISO Library|games/|Library>/;games>/games;\n"
            "cover-dir.png|games/cover-dir.png|true|false|false||&#34;&#34;\n"
            "old.iso|games/old.iso|true|false|false||&#34;&#34;\n"
            "zeta|games/zeta|true|false|false||&#34;&#34;\n"
            "apple.iso|games/apple.iso|false|true|false||&#34;&#34;\n"
            "Banana.iso|games/Banana.iso|false|true|false||&#34;&#34;\n"
            "cover-dir.iso|games/cover-dir.iso|false|true|true|.png|&#34;&#34;\n"
            "dangling.iso|games/dangling.iso|false|true|false||&#34;&#34;\n"
            "disc1.iso|games/disc1.iso|false|true|true|.png|&#34;First disc.\\n&#34;\n"
            "DISC2.ISO|games/DISC2.ISO|false|true|true|.jpeg|&#34;mine&#34;\n");
}

TEST_F(Listing, SidecarKinds) {
  auto r = get("/side/");
  ASSERT_EQ(r.status, 200);
  // Links to a text or a cover are followed: linked.iso shows the text and the .jpg that belong to
  // disc1.iso.
  EXPECT_EQ(r.body,
            "ISO Library|side/|Library>/;side>/side;\n"
            "dir.txt|side/dir.txt|true|false|false||&#34;&#34;\n"
            "stemless|side/stemless|true|false|false||&#34;&#34;\n"
            "big.iso|side/big.iso|false|true|false||&#34;" +
                std::string(70000, 'b') +
                "end&#34;\n"
                "Case.iso|side/Case.iso|false|true|false||&#34;&#34;\n"
                "dir.iso|side/dir.iso|false|true|true|.png|&#34;&#34;\n"
                "empty.iso|side/empty.iso|false|true|false||&#34;&#34;\n"
                "gone.iso|side/gone.iso|false|true|true|.jpeg|&#34;&#34;\n"
                "linked.iso|side/linked.iso|false|true|true|.jpg|&#34;First disc.\\n&#34;\n");

  r = get("/side/stemless/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "ISO Library|side/stemless/|Library>/;side>/side;stemless>/side/stemless;\n"
            ".iso|side/stemless/.iso|false|true|true|.jpg|&#34;beside&#34;\n");
}

TEST_F(Listing, UnreadableDescriptionIsEmpty) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ::chmod((*t_ / "lib/perm/p.txt").c_str(), 0);
  // Nothing that can leave the test may stand between the two chmod calls, or the file would stay
  // unreadable for later tests.
  auto r = get("/perm/");
  ::chmod((*t_ / "lib/perm/p.txt").c_str(), 0644);
  // The image keeps its line and the page still succeeds; just the description is lost.
  EXPECT_EQ(r.body,
            "ISO Library|perm/|Library>/;perm>/perm;\np.iso|perm/p.iso|false|true|false||&#34;&#34;\n");
}

TEST_F(Listing, PathsAndTrails) {
  auto slash = get("/games/"), bare = get("/games");
  ASSERT_EQ(bare.status, 200);
  // From the first newline on, the item lines must be equal. The first lines differ, because
  // CurrentPath keeps the slash as it was asked for: "games/" against "games".
  EXPECT_EQ(bare.body.substr(bare.body.find('\n')), slash.body.substr(slash.body.find('\n')));
  EXPECT_EQ(bare.body.substr(0, bare.body.find('\n')), "ISO Library|games|Library>/;games>/games;");

  auto root = get("/");
  ASSERT_EQ(root.status, 200);
  // At the root CurrentPath is empty and the trail holds the library link alone.
  EXPECT_EQ(root.body.substr(0, root.body.find('\n')), "ISO Library||Library>/;");
  // The leading newline ties the match to the start of an item line, so a longer name ending in
  // "empty" cannot satisfy it.
  EXPECT_NE(root.body.find("\nempty|empty|true|"), std::string::npos);
  EXPECT_EQ(root.body.find("readme.txt"), std::string::npos);

  auto spaced = get("/my%20games/");
  // An empty folder gives the first line and no more. The trail's URL holds a plain space, since
  // this template prints it as text and not inside a link.
  EXPECT_EQ(spaced.body, "ISO Library|my games/|Library>/;my games>/my games;\n");

  // Folder paths that reach the handler uncleaned: each item's path is the
  // cleaned join of the folder path and its name.
  struct {
    std::string target, item;
  } items[] = {
      {"/%2e/", "\ngames|games|true|"},           {"/games/%2e", "\nzeta|games/zeta|true|"},
      {"/games/%2e/", "\nzeta|games/zeta|true|"}, {"/%2Fgames/", "\nzeta|/games/zeta|true|"},
      {"/%2F", "\ngames|/games|true|"},           {"/games%2F%2F", "\nzeta|games/zeta|true|"},
  };
  // For example "/%2e/" names the folder "./", and joined with "games" that cleans to "games".
  // "/%2Fgames/" keeps its extra leading slash, so the item reads "/games/zeta".
  for (auto& c : items) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_NE(r.body.find(c.item), std::string::npos) << c.target << "\n" << r.body;
  }
}

// Paths with ".." get 400, even /games/%2e%2e, which would end at the library root. A file, an
// image or a missing name asked for as a folder gets 404.
TEST_F(Listing, ErrorReplies) {
  struct {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/a..b/", 400, "Invalid path\n"},
      {"/%2e%2e/", 400, "Invalid path\n"},
      {"/games/%2e%2e", 400, "Invalid path\n"},
      {"/favicon.ico", 404, "Directory not found\n"},
      {"/games/disc1.iso", 404, "Directory not found\n"},
      {"/nope/", 404, "Directory not found\n"},
  };
  for (auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.get("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff") << c.target;
  }
}

TEST_F(Listing, UnreadableFolderIsNotFound) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  ::chmod((*t_ / "lib/locked").c_str(), 0);
  // As with the unreadable text, the mode is restored before anything is checked. The reply is the
  // same as for a folder that does not exist.
  auto r = get("/locked/");
  ::chmod((*t_ / "lib/locked").c_str(), 0755);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Directory not found\n");
}

TEST_F(Listing, EveryMethodIsServed) {
  for (const char* m : {"POST", "DELETE", "PUT"}) {
    // The zero length tells the server that no body follows, so it need not wait for one.
    auto r = e2e::get(srv_->port(), "/games/", "Content-Length: 0\r\n", m);
    EXPECT_EQ(r.status, 200) << m;
  }
}

// Modification times in the server's zone, to the nanosecond: on both sides
// of a change of offset, and several within one second.
TEST(ListingTimes, LocalZoneToTheNanosecond) {
  e2e::TempDir t;
  // Prints nine digits of the second and the zone offset, so a time rounded to micro- or
  // milliseconds would show.
  e2e::writeFile(
      t / "work/templates/index.html",
      "{{range .Items}}{{.Name}} {{.ModTime.Format \"2006-01-02T15:04:05.000000000Z07:00\"}}\n{{end}}");
  std::string L = t / "lib";
  // 2024-03-31 01:00:00 UTC, when Berlin moves from +01:00 to +02:00.
  const int64_t change = 1711846800;
  // One second before the change is 00:59:59 UTC, or 01:59:59 at +01:00. The change itself is
  // 03:00:00 at +02:00, so the local hour from 02:00 to 03:00 never appears.
  struct {
    std::string name;
    int64_t sec;
    long nsec;
  } entries[] = {
      {"a.iso", change - 1, 500000000},
      {"b.iso", change, 250000000},
      {"c.iso", change, 750000000},
      {"d.iso", change - 1, 0},
      {"e.iso", change, 999999999},
      {"f", change - 1, 1},
      {"g", change, 1},
  };
  // Names ending in .iso become files and the others folders, so both kinds of item have their
  // times checked.
  for (auto& e : entries) {
    if (e.name.ends_with(".iso")) {
      e2e::writeFile(L + "/" + e.name, "iso");
    } else {
      e2e::makeDirs(L + "/" + e.name);
    }
    // The first entry is the access time, the second the modification time. They are set after the
    // content is written, since a later write would replace them.
    struct timespec times[2] = {{e.sec, e.nsec}, {e.sec, e.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (L + "/" + e.name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << e.name;
  }
  // The server takes its zone from the environment it starts in.
  const char* tz = std::getenv("TZ");
  // Copied because setenv may change or free the text that getenv points to.
  std::string saved = tz ? tz : "";
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // The zone is changed just around this start and then put back, so later tests in this process
  // see their old environment.
  e2e::Server srv(t / "work", L);
  if (tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  auto r = e2e::get(srv.port(), "/");
  ASSERT_EQ(r.status, 200);
  // The page escapes "+" as &#43;.
  EXPECT_EQ(r.body,
            "f 2024-03-31T01:59:59.000000001&#43;01:00\n"
            "g 2024-03-31T03:00:00.000000001&#43;02:00\n"
            "a.iso 2024-03-31T01:59:59.500000000&#43;01:00\n"
            "b.iso 2024-03-31T03:00:00.250000000&#43;02:00\n"
            "c.iso 2024-03-31T03:00:00.750000000&#43;02:00\n"
            "d.iso 2024-03-31T01:59:59.000000000&#43;01:00\n"
            "e.iso 2024-03-31T03:00:00.999999999&#43;02:00\n");
}

// The shipped page: a real HTML document whose links lead where they should.
TEST(ShippedLibraryPage, LinksAndCovers) {
  e2e::TempDir t;
  e2e::copyShippedAssets(t / "work");
  std::string L = t / "lib";
  // The names hold "%", a space and "#". Left unescaped in a link, "#" would start a fragment and
  // "%" would be read as an escape.
  e2e::writeFile(L + "/50% off/disc #1.iso", "iso");
  e2e::writeFile(L + "/50% off/disc #1.png", "png");
  e2e::writeFile(L + "/50% off/disc #1.txt", "<b>bold</b> & more");
  e2e::Server srv(t / "work", L);
  auto r = e2e::get(srv.port(), "/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("href=\"/50%25%20off/\""), std::string::npos) << r.body;

  r = e2e::get(srv.port(), "/50%25%20off/");
  ASSERT_EQ(r.status, 200);
  // The trail leads back to the folder although its name holds "%".
  EXPECT_NE(r.body.find("<a href=\"/50%25%20off\" aria-current=\"page\">50% off</a>"), std::string::npos)
      << r.body;
  // Image names are escaped twice in browse links: "%" becomes %25 and then %2525, and "#" becomes
  // %23 and then %2523.
  EXPECT_NE(r.body.find("href=\"/browse/50%2525%2520off/disc%2520%25231.iso\""), std::string::npos) << r.body;
  // Covers and downloads are relative to the folder under /raw/.
  EXPECT_NE(r.body.find("<base href=\"/raw/50%25%20off/\">"), std::string::npos) << r.body;
  // The browser joins this to the base address, which gives the very path fetched at the end of
  // the test.
  EXPECT_NE(r.body.find("src=\"./disc%20%231.png\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("href=\"./disc%20%231.iso\" download=\"disc #1.iso\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("&lt;b&gt;bold&lt;/b&gt; &amp; more"), std::string::npos);
  // The cover link really fetches the cover.
  auto cover = e2e::get(srv.port(), "/raw/50%25%20off/disc%20%231.png");
  EXPECT_EQ(cover.status, 200);
  // The body proves that the escaped path reached the right file, not just some page with status
  // 200.
  EXPECT_EQ(cover.body, "png");
}

}  // namespace
