#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/path.h"
#include "handlers/handlers.h"
#include "tmpl/esc_funcs.h"

namespace tw::handlers {
namespace {

// The unit is chosen by steps of 1024 before the number is rounded to one decimal. So 1048575, one
// byte short of a megabyte, is 1023.999 KB and prints as "1024.0 KB" instead of moving up to MB;
// 1048525 is the smallest size that rounds that way. Values under 1024, negative ones included,
// print as plain bytes. Exact ties go to the even digit: 1.25 gives 1.2, but 1.75 gives 1.8.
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
  // The picture icon is two code points, the second being the variation selector U+FE0F. The
  // strings are compared byte by byte, so dropping the selector would fail the test even where
  // both look alike on screen.
  const std::string disc = "\U0001F4BF", picture = "\U0001F5BC\uFE0F", memo = "\U0001F4DD",
                    page = "\U0001F4C4";
  // Only an extension in the last path element counts, so "dir.iso/file" gets the page icon, while
  // ".iso" is all extension and gets the disc. Case is ignored. A webp gets the page icon although
  // contentDisposition serves it inline: the two functions do not share one list of kinds.
  struct {
    const char* in;
    std::string icon;
  } icons[] = {{"Disc.ISO", disc},       {"cover.JPEG", picture}, {"shot.png", picture},
               {"notes.MD", memo},       {"manual.pdf", page},    {"README", page},
               {"archive.tar.gz", page}, {"photo.webp", page},    {"name.", page},
               {"dir.iso/file", page},   {".iso", disc}};
  for (auto& c : icons) EXPECT_EQ(fileIcon(c.in), c.icon) << c.in;

  // The slash is escaped too, so a whole image path fits into one URL segment. A space becomes %20
  // and a plus stays a plus, which means the result must be decoded as a path and not as a form
  // value.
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

  // The two functions treat slashes differently. pathBase drops trailing ones and gives "." for an
  // empty path and "/" for one made of slashes alone. trimExt keeps the folders and cuts at the
  // last dot of the last element, so "a.tar.gz" loses just ".gz" and "dir.old/readme" loses
  // nothing.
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
  // The largest value wraps to the smallest. A plain signed addition would be undefined behaviour
  // here, so the wrap has to be produced on purpose.
  EXPECT_EQ(add1(std::numeric_limits<int64_t>::max()), std::numeric_limits<int64_t>::min());
}

// The trail starts with the root, and each non-empty part then extends the URL built so far:
// "games//psx/" gives /games and then /games/psx. The URLs hold raw text, so "a#b?" appears in
// them unescaped and whoever writes the link must deal with that.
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

// Which names the library page takes for images: ".iso" in any case, and
// under simple case folding, which also maps some letters outside ASCII
// onto ASCII ones; each answer also against folding the extension itself.
TEST(LibraryImages, ExtensionIsoUnderCaseFolding) {
  struct {
    std::string_view name;
    bool image;
  } cases[] = {
      {"a.iso", true},
      {"A.ISO", true},
      {"a.IsO", true},
      {".iso", true},
      {"x.tar.iso", true},
      {"a.i\xc5\xbfo", true},   // U+017F folds to "s"
      {"a.\xc4\xb0so", false},  // U+0130 has no simple folding
      {"a.iso.txt", false},
      {"a.isox", false},
      {"a.iso ", false},
      {"aiso", false},
      {"iso", false},
      {"a.is", false},
      {"a.is\xc3\xb3", false},
      {"a.iso\xff", false},
      {"a.\xff\xff\xff", false},
      {"", false},
      {".", false},
      {"a.js0", false},
      {std::string_view("a.ISo\0", 6), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isImageName(c.name), c.image) << '"' << c.name << '"';
    EXPECT_EQ(isImageName(c.name), equalFold(pathExt(c.name), ".iso")) << '"' << c.name << '"';
  }
}

// Without folding, "Banana.iso" and "Z" would come before "ab", because upper-case letters have
// smaller byte values. No two names here fold to the same text, so the expected order does not
// depend on how ties are settled.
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
  // The pointers refer to elements of items, so the names must be collected before
  // sortInListingOrder rearranges that vector below.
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

// The whole order against a plain sort by the rule itself, over names that
// tie or differ in their first eight bytes, end inside them or just past
// them, hold zero bytes where a shorter name ends, differ in case only, or
// are lowered through their bytes outside ASCII; each as folder and as file.
TEST(ListingOrder, OrderMatchesSortByTheRule) {
  struct Item {
    bool IsDir;
    std::string Name;
  };
  using namespace std::string_literals;
  const std::vector<std::string> names = {
      "", "a", "A", "a\0"s, "a\0\0"s, "abcdefg", "abcdefg\0"s, "ABCDEFGH", "abcdefgh", "abcdefghi",
      "abcdefgH\0"s, "abcdefgHa", "abcdefgh\x80", "abcdefg\xff", "Abcdefgz", "\xc3\x89t\xc3\xa9",
      "\xc3\xa9t\xc3\xa9", "\xc3\xa9T",
      "\xff"
      "abc",
      "z", "Zebra crossing", "zebra Crossing",
      // Bytes either side of the capitals, and lead bytes whose low bits
      // are capitals, within the first eight.
      "@bcdefgh", "[bcdefgh", "`bcdefgh", "{bcdefgh", "\xc3\xa9t\xc3\xa9 longer", "\xe2\x80\x94 a dash",
      "abcdefg\xc3\xa9",
      // Bytes outside ASCII past the first eight only.
      "Zebra crossing \xc3\x89", "zebra crossing \xc3\x9f"};
  std::vector<Item> items;
  for (bool dir : {false, true})
    for (const std::string& n : names) items.push_back(Item{dir, n});
  std::vector<std::string> want;
  {
    std::vector<const Item*> ptrs;
    for (const Item& i : items) ptrs.push_back(&i);
    std::stable_sort(ptrs.begin(), ptrs.end(), [](const Item* a, const Item* b) {
      if (a->IsDir != b->IsDir) return a->IsDir;
      std::string x = toLower(a->Name), y = toLower(b->Name);
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
        return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
      });
    });
    for (const Item* i : ptrs) want.push_back((i->IsDir ? "d:" : "f:") + i->Name);
  }
  // Reversed and rotated inputs too: the sort must not lean on where it starts.
  for (int round = 0; round < 3; round++) {
    std::vector<Item> in = items;
    if (round == 1) std::reverse(in.begin(), in.end());
    if (round == 2) std::rotate(in.begin(), in.begin() + 7, in.end());
    std::vector<std::string> got;
    for (const Item* i : inListingOrder(in)) got.push_back((i->IsDir ? "d:" : "f:") + i->Name);
    // Names equal once lowered ("a" and "A") may come in either order.
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); k++) {
      EXPECT_EQ(toLower(got[k]), toLower(want[k])) << "round " << round << " place " << k;
    }
  }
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
  // Every thousandth item is negated, which leaves four ascending runs: 0 to 998, then -999 up to
  // 1998, then -1999 up to 2998, and -2999 alone.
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
