// Splitting request paths into the image path and the in-image path.
#include <gtest/gtest.h>

#include "handlers/handlers.h"

namespace tw::handlers {
namespace {

struct SplitCase {
  std::string_view request, prefix;
  std::string_view isoPath, internalPath;
  bool ok;
};

void expectSplit(const SplitCase& c) {
  ParsedPath p = parsePath(c.request, c.prefix);
  EXPECT_EQ(p.isoPath, c.isoPath) << c.request;
  EXPECT_EQ(p.internalPath, c.internalPath) << c.request;
  EXPECT_EQ(p.ok, c.ok) << c.request;
}

TEST(ParsePath, Splits) {
  const SplitCase cases[] = {
      {"/browse/games/disc1.iso/DATA/SUB", "/browse/", "games/disc1.iso", "DATA/SUB", true},
      {"/browse/Disc.ISO", "/browse/", "Disc.ISO", "", true},
      {"/browse/disc.iso/", "/browse/", "disc.iso", "", true},
      {"/browse/my.isolated/x.iso", "/browse/", "my.iso", "lated/x.iso", true},
      {"/browse/disc.img", "/browse/", "disc.img", "", true},
      {"/browse/disc.img/DATA", "/browse/", "disc.img/DATA", "", true},
      {"/browse/a..b.iso/DATA", "/browse/", "a..b.iso", "DATA", false},
      {"/browse/", "/browse/", "", "", true},
      {"/file/docs/x.IsO/a/b.txt", "/file/", "docs/x.IsO", "a/b.txt", true},
      // Only the first ".iso" splits, and only one "/" goes.
      {"/browse/a.iso/b.iso/c", "/browse/", "a.iso", "b.iso/c", true},
      {"/browse/disc.iso//DATA", "/browse/", "disc.iso", "/DATA", true},
      // ".." inside the image is the reader's business.
      {"/browse/disc.iso/../../etc", "/browse/", "disc.iso", "../../etc", true},
      {"/browse/../disc.iso", "/browse/", "../disc.iso", "", false},
      // Without the prefix the path is taken whole.
      {"/disc.iso/x", "/browse/", "/disc.iso", "x", true},
      {"/browse/disc.iso/x", "/file/", "/browse/disc.iso", "x", true},
  };
  for (const auto& c : cases) expectSplit(c);
}

TEST(ParsePath, SecondDecoding) {
  const SplitCase cases[] = {
      {"/browse/%41.iso/%2fx", "/browse/", "A.iso", "/x", true},
      {"/browse/a%2Fb.iso/c%20d", "/browse/", "a/b.iso", "c d", true},
      {"/browse/%2E%2e/x.iso", "/browse/", "../x.iso", "", false},
      {"/browse/x%2eiso/y", "/browse/", "x.iso", "y", true},
      {"/browse/a+b.iso", "/browse/", "a+b.iso", "", true},
      {"/browse/50%25.iso/%2541", "/browse/", "50%.iso", "%41", true},
      // A broken escape anywhere empties the whole text.
      {"/browse/50%.iso/x", "/browse/", "", "", true},
      {"/browse/disc.iso/a%4", "/browse/", "", "", true},
      {"/browse/disc.iso/a%", "/browse/", "", "", true},
      {"/browse/disc.iso/%zz", "/browse/", "", "", true},
      {"/browse/a..b.iso/%", "/browse/", "", "", true},
  };
  for (const auto& c : cases) expectSplit(c);
}

// Letters whose lower-case form is longer or shorter in bytes, and bytes that
// are not UTF-8 at all, must not move the split.
TEST(ParsePath, SplitPositionIgnoresCaseMappingWidths) {
  const SplitCase cases[] = {
      {"/browse/\xC4\xB0.ISO/x", "/browse/", "\xC4\xB0.ISO", "x", true},        // U+0130
      {"/browse/\xE2\x84\xAA.iso/x", "/browse/", "\xE2\x84\xAA.iso", "x", true},  // Kelvin sign
      {"/browse/\xFF\xFE.iSo/x", "/browse/", "\xFF\xFE.iSo", "x", true},
      {"/browse/%C4%B0.iso/%FF", "/browse/", "\xC4\xB0.iso", "\xFF", true},
      // Only ASCII letters fold: a dotless i or a long s does not make ".iso".
      {"/browse/a.\xC4\xB1so", "/browse/", "a.\xC4\xB1so", "", true},
      {"/browse/a.i\xC5\xBFo", "/browse/", "a.i\xC5\xBFo", "", true},
  };
  for (const auto& c : cases) expectSplit(c);
}

}  // namespace
}  // namespace tw::handlers
