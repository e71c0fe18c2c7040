#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "handlers/handlers.h"

namespace tw::handlers {
namespace {

TEST(TemplateFuncs, HumanSize) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-5, "-5 B"},
      {1024, "1.0 KB"},
      {1126, "1.1 KB"},
      {1280, "1.2 KB"},  // 1.25 goes to the even tenth
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},
      {1048525, "1024.0 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {734003200, "700.0 MB"},
      {4700000000, "4.4 GB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EB"},
  };
  for (auto& c : cases) EXPECT_EQ(humanSize(c.n), c.want) << c.n;
}

TEST(TemplateFuncs, IconsAndNames) {
  const std::string disc = "\U0001F4BF", picture = "\U0001F5BC\uFE0F", memo = "\U0001F4DD",
                    page = "\U0001F4C4";
  struct {
    const char* in;
    std::string icon;
  } icons[] = {{"Disc.ISO", disc},       {"cover.JPEG", picture}, {"shot.png", picture},
               {"notes.MD", memo},       {"manual.pdf", page},    {"README", page},
               {"archive.tar.gz", page}, {"photo.webp", page},    {"name.", page},
               {"dir.iso/file", page},   {".iso", disc}};
  for (auto& c : icons) EXPECT_EQ(fileIcon(c.in), c.icon) << c.in;

  struct {
    const char* in;
    const char* want;
  } enc[] = {{"My Disc (1).iso", "My%20Disc%20%281%29.iso"},
             {"a/b", "a%2Fb"},
             {"50%", "50%25"},
             {"a;b,c?d", "a%3Bb%2Cc%3Fd"},
             {"R&D+x=1@y:z~", "R&D+x=1@y:z~"},
             {"\xc3\xa9", "%C3%A9"}};
  for (auto& c : enc) EXPECT_EQ(urlenc(c.in), c.want) << c.in;

  struct {
    const char* in;
    const char* base;
    const char* trimmed;
  } names[] = {{"", ".", ""},
               {"/", "/", "/"},
               {"///", "/", "///"},
               {"a/b/", "b", "a/b/"},
               {"games/disc1.iso", "disc1.iso", "games/disc1"},
               {"disc1.iso", "disc1.iso", "disc1"},
               {"a.tar.gz", "a.tar.gz", "a.tar"},
               {".iso", ".iso", ""},
               {"name.", "name.", "name"},
               {"dir.old/readme", "readme", "dir.old/readme"},
               {"README", "README", "README"}};
  for (auto& c : names) {
    EXPECT_EQ(base(c.in), c.base) << c.in;
    EXPECT_EQ(trimExt(c.in), c.trimmed) << c.in;
  }
  EXPECT_EQ(add1(0), 1);
  EXPECT_EQ(add1(-1), 0);
  EXPECT_EQ(add1(std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::min());
}

TEST(LibraryTrail, SkipsEmptyPartsAndEncodesNothing) {
  auto flat = [](const std::vector<breadcrumb>& t) {
    std::string s;
    for (auto& b : t) s += b.Name + "=" + b.URL + ";";
    return s;
  };
  EXPECT_EQ(flat(buildLibraryBreadcrumbs("")), "Library=/;");
  EXPECT_EQ(flat(buildLibraryBreadcrumbs("games/psx/")), "Library=/;games=/games;psx=/games/psx;");
  EXPECT_EQ(flat(buildLibraryBreadcrumbs("games//psx/")), "Library=/;games=/games;psx=/games/psx;");
  EXPECT_EQ(flat(buildLibraryBreadcrumbs("/my games/a#b?")),
            "Library=/;my games=/my games;a#b?=/my games/a#b?;");
}

TEST(ListingOrder, FoldersFirstThenLowerCasedBytes) {
  struct Item {
    bool IsDir;
    std::string Name;
  };
  std::vector<Item> items = {{.IsDir = false, .Name = "Banana.iso"}, {.IsDir = false, .Name = "\xc3\xa9"},
                             {.IsDir = true, .Name = "zeta"},        {.IsDir = false, .Name = "abc"},
                             {.IsDir = false, .Name = "apple.iso"},  {.IsDir = true, .Name = "Alpha"},
                             {.IsDir = false, .Name = "ab"},         {.IsDir = false, .Name = "Z"}};
  std::string got;
  for (const Item* i : inListingOrder(items)) got += i->Name + ";";
  // Folders first; "ab" before "abc" (a prefix first); "z" before "é" (bytes unsigned).
  EXPECT_EQ(got, "Alpha;zeta;ab;abc;apple.iso;Banana.iso;Z;\xc3\xa9;");

  // Sorting the items themselves (the order above has cycles of several
  // items) gives the same order.
  sortInListingOrder(items);
  std::string sorted;
  for (const Item& i : items) sorted += i.Name + ";";
  EXPECT_EQ(sorted, got);
}

}  // namespace
}  // namespace tw::handlers
