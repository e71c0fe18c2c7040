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

TEST(Listing, Hrefs) {
  struct Case {
    DirListItem item;
    const char* href;
  } cases[] = {
      {{"a b", false}, "a%20b"},
      {{"x", true}, "x/"},
      {{"c:d", false}, "./c:d"},
      {{"c:d", true}, "./c:d/"},
      {{"a<b", false}, "a%3Cb"},
      {{"q?#%", false}, "q%3F%23%25"},
      {{"keep-._~$&+,:;=@", false}, "./keep-._~$&+,:;=@"},
      {{"\"'\\", false}, "%22%27%5C"},
      {{"é", false}, "%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(listingHref(c.item), c.href) << c.item.name;
}

TEST(Listing, PageBytes) {
  std::string page = formatListing({
      {"b", false},
      {"Z", true},
      {"a&<>\"'", false},
      {"\xc3\xa9", false},
      {"c:d", false},
  });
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
  std::sort(items->begin(), items->end(),
            [](const DirListItem& a, const DirListItem& b) { return a.name < b.name; });
  std::vector<std::pair<std::string, bool>> got;
  for (const DirListItem& it : *items) got.emplace_back(it.name, it.isDir);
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
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(fd);
  auto items = readDirListItems(fd.get());
  ASSERT_FALSE(items);
  EXPECT_FALSE(items.error().text().empty());
}

}  // namespace
}  // namespace tw::http
