#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/path.h"
#include "handlers/handlers.h"
#include "tmpl/esc_funcs.h"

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

TEST(TemplateFuncs, UrlencTextFormGivesWhatUrlNormalizingKeeps) {
  // Pages print urlenc's text in URLs without the normalizer, on the word of
  // its text form: every byte, alone and between others, must hold it to it.
  const tmpl::TextFuncMap forms = templateTextForms();
  const tmpl::TextFunc* enc = nullptr;
  for (const auto& [name, f] : forms)
    if (name == "urlenc") enc = &f;
  ASSERT_NE(enc, nullptr);
  EXPECT_TRUE(enc->normalUrl());
  std::string all;
  for (int c = 0; c < 256; c++) all += static_cast<char>(c);
  for (int c = 0; c <= 256; c++) {
    std::string in = c < 256 ? "a" + std::string(1, static_cast<char>(c)) + "%" : all;
    std::string out, normalized;
    ASSERT_TRUE(enc->callText(out, in));
    EXPECT_FALSE(tmpl::esc::escapeText(tmpl::esc::Escaper::UrlNormalizer, out, normalized)) << out;
  }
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
    EXPECT_EQ(pathBase(c.in), c.base) << c.in;  // the template's base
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

// The word-at-a-time comparison against the plain byte loop it stands for,
// over every pair of names from a small alphabet that puts case differences,
// high bytes and first differences on both sides of each eight-byte word.
TEST(ListingOrder, FoldingComparisonMatchesByteLoop) {
  auto slow = [](std::string_view x, std::string_view y) {
    for (size_t i = 0; i < std::min(x.size(), y.size()); i++) {
      const auto cx = static_cast<unsigned char>(asciiLower(x[i])),
                 cy = static_cast<unsigned char>(asciiLower(y[i]));
      if (cx != cy) return cx < cy;
    }
    return x.size() < y.size();
  };
  const std::string stem = "Track 0001 - extended mix";
  std::vector<std::string> names;
  for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 25}) {
    std::string base = stem.substr(0, len);
    names.push_back(base);
    for (size_t at : {size_t{0}, len / 2, len ? len - 1 : 0}) {
      if (at >= len) continue;
      for (char c : {'a', 'A', 'z', '_', '\x7f', '\x80', '\xff'}) {
        std::string n = base;
        n[at] = c;
        names.push_back(n);
      }
    }
    names.push_back(base + "X");
  }
  for (const std::string& x : names)
    for (const std::string& y : names)
      EXPECT_EQ(lessFoldingASCII(x, y), slow(x, y)) << '"' << x << "\" vs \"" << y << '"';
}

// Inputs with no, few and many ascending runs, duplicates and runs of one
// item, each against the general sort.
TEST(ListingOrder, MostlySortedInputsSortLikeAnyOther) {
  std::vector<std::vector<int>> cases = {
      {},
      {1},
      {1, 2, 3, 4},
      {2, 1},
      {1, 3, 5, 2, 4, 6},
      {5, 6, 7, 1, 2, 3, 0},
      {3, 3, 1, 1, 2, 2},
      {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, -1, -2},  // more runs than are merged
  };
  std::vector<int> longer;
  for (int i = 0; i < 3000; i++) longer.push_back(i % 1000 == 999 ? -i : i);
  cases.push_back(longer);
  for (std::vector<int> c : cases) {
    std::vector<int> want = c;
    std::sort(want.begin(), want.end());
    sortMostlySorted(c, std::less<int>());
    EXPECT_EQ(c, want);
  }
}

}  // namespace
}  // namespace tw::handlers
