/*
 * Checks the way from a folder on disk to a listing page: reading the entries, escaping a name for
 * a link, and laying out the page. Two tests need no disk and compare exact strings from
 * listingHref and formatListing. The other two hand readDirListItems an open descriptor, once on a
 * temporary folder with entries of several kinds and once on a process folder that goes away after
 * the open.
 */
#include "http/dirlist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/fd.h"
#include "common/tempdir.h"

namespace tw::http {
namespace {

// A name with a colon gets "./" in front, because a browser would otherwise read "c:d" as a URL
// with the scheme "c". Names outside ASCII are escaped byte by byte in UTF-8, so é becomes %C3%A9.
TEST(Listing, Hrefs) {
  struct Case {
    DirListItem item;
    const char* href;
  } cases[] = {
      {.item = {.name = "a b", .isDir = false}, .href = "a%20b"},
      {.item = {.name = "x", .isDir = true}, .href = "x/"},
      {.item = {.name = "c:d", .isDir = false}, .href = "./c:d"},
      {.item = {.name = "c:d", .isDir = true}, .href = "./c:d/"},
      {.item = {.name = "a<b", .isDir = false}, .href = "a%3Cb"},
      {.item = {.name = "q?#%", .isDir = false}, .href = "q%3F%23%25"},
      {.item = {.name = "keep-._~$&+,:;=@", .isDir = false}, .href = "./keep-._~$&+,:;=@"},
      {.item = {.name = "\"'\\", .isDir = false}, .href = "%22%27%5C"},
      {.item = {.name = "é", .isDir = false}, .href = "%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(listingHref(c.item), c.href) << c.item.name;
}

TEST(Listing, PageBytes) {
  // The items go in unsorted and come out in byte order: "Z" (5A) before "a" (61), and é (C3)
  // last.
  std::string page = formatListing({
      {.name = "b", .isDir = false},
      {.name = "Z", .isDir = true},
      {.name = "a&<>\"'", .isDir = false},
      {.name = "\xc3\xa9", .isDir = false},
      {.name = "c:d", .isDir = false},
  });
  // The same name is escaped in two ways: percent signs inside the href, where & stays as it is,
  // and HTML entities in the visible text.
  EXPECT_EQ(page,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"Z/\">Z/</a>\n"
            "<a href=\"a&%3C%3E%22%27\">a&amp;&lt;&gt;&#34;&#39;</a>\n"
            "<a href=\"b\">b</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"%C3%A9\">\xc3\xa9</a>\n"
            "</pre>\n");
  EXPECT_EQ(formatListing({}),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n");
}

TEST(Listing, ReadsEveryKindAndJudgesFoldersByTheItem) {
  tw::test::TempDir t;
  const std::string& d = t.path();
  ASSERT_EQ(mkdir((d + "/sub").c_str(), 0755), 0);
  std::ofstream(d + "/file.txt") << "x";
  ASSERT_EQ(symlink("sub", (d + "/link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink("missing", (d + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);

  Fd fd(open(d.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(fd);
  auto items = readDirListItems(fd.get());
  ASSERT_TRUE(items);
  // Directory order depends on the file system, so the items are sorted before the comparison.
  std::sort(items->begin(), items->end(),
            [](const DirListItem& a, const DirListItem& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, bool>> got;
  for (const DirListItem& it : *items) got.emplace_back(it.name, it.isDir);
  // A link to a folder counts as no folder, and a link whose target is missing is still listed.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"dangling", false},
                     {"fifo", false},
                     {"file.txt", false},
                     {"link-to-dir", false},
                     {"sub", true},
                 }));
  // The caller's descriptor is still usable and reads from the start again.
  auto again = readDirListItems(fd.get());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 5u);
}

TEST(Listing, ReadFailureIsAnError) {
  // The fd folder of a process that has since ended cannot be read any more.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pause();
    _exit(0);
  }
  Fd fd(open(("/proc/" + std::to_string(pid) + "/fd").c_str(), O_RDONLY | O_DIRECTORY));
  kill(pid, SIGKILL);
  // kill only sends the signal; the wait makes sure the process is gone before its folder is read.
  waitpid(pid, nullptr, 0);
  // Tested only after the child is reaped, so that a failed open leaves no paused process behind.
  ASSERT_TRUE(fd);
  auto items = readDirListItems(fd.get());
  ASSERT_FALSE(items);
  EXPECT_FALSE(items.error().text().empty());
}

}  // namespace
}  // namespace tw::http
