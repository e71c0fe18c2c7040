// Splitting request paths into the image path and the in-image path.
#include <gtest/gtest.h>

#include "handlers/handlers.h"

namespace tw::handlers {
namespace {

// One request with the split it must give. The ok field is false when the image path contains ".."
// anywhere, even inside a name such as "a..b.iso". It does not say that an image was found:
// "disc.img" and an empty path both have ok set, so a caller has to look at isoPath as well.
struct SplitCase {
  std::string_view request, prefix;
  std::string_view isoPath, internalPath;
  bool ok;
};

// Checks all three fields even after one has failed. A failure is reported at a line in this
// helper, so the request text in the message is what identifies the row.
void expectSplit(const SplitCase& c) {
  ParsedPath p = parsePath(c.request, c.prefix);
  EXPECT_EQ(p.isoPath, c.isoPath) << c.request;
  EXPECT_EQ(p.internalPath, c.internalPath) << c.request;
  EXPECT_EQ(p.ok, c.ok) << c.request;
}

// After the prefix is removed, the first ".iso" in any letter case ends the image path, and one
// slash after it is dropped. The match need not end a name: "my.isolated/x.iso" splits into
// "my.iso" and "lated/x.iso". Where there is no ".iso", the whole text becomes the image path and
// the inner path is empty, as "disc.img/DATA" shows.
TEST(ParsePath, Splits) {
  const SplitCase cases[] = {
      {.request = "/browse/games/disc1.iso/DATA/SUB",
       .prefix = "/browse/",
       .isoPath = "games/disc1.iso",
       .internalPath = "DATA/SUB",
       .ok = true},
      {.request = "/browse/Disc.ISO",
       .prefix = "/browse/",
       .isoPath = "Disc.ISO",
       .internalPath = "",
       .ok = true},
      {.request = "/browse/disc.iso/",
       .prefix = "/browse/",
       .isoPath = "disc.iso",
       .internalPath = "",
       .ok = true},
      {.request = "/browse/my.isolated/x.iso",
       .prefix = "/browse/",
       .isoPath = "my.iso",
       .internalPath = "lated/x.iso",
       .ok = true},
      {.request = "/browse/disc.img",
       .prefix = "/browse/",
       .isoPath = "disc.img",
       .internalPath = "",
       .ok = true},
      {.request = "/browse/disc.img/DATA",
       .prefix = "/browse/",
       .isoPath = "disc.img/DATA",
       .internalPath = "",
       .ok = true},
      {.request = "/browse/a..b.iso/DATA",
       .prefix = "/browse/",
       .isoPath = "a..b.iso",
       .internalPath = "DATA",
       .ok = false},
      {.request = "/browse/", .prefix = "/browse/", .isoPath = "", .internalPath = "", .ok = true},
      {.request = "/file/docs/x.IsO/a/b.txt",
       .prefix = "/file/",
       .isoPath = "docs/x.IsO",
       .internalPath = "a/b.txt",
       .ok = true},
      // Only the first ".iso" splits, and only one "/" goes.
      {.request = "/browse/a.iso/b.iso/c",
       .prefix = "/browse/",
       .isoPath = "a.iso",
       .internalPath = "b.iso/c",
       .ok = true},
      {.request = "/browse/disc.iso//DATA",
       .prefix = "/browse/",
       .isoPath = "disc.iso",
       .internalPath = "/DATA",
       .ok = true},
      // ".." inside the image is the reader's business.
      {.request = "/browse/disc.iso/../../etc",
       .prefix = "/browse/",
       .isoPath = "disc.iso",
       .internalPath = "../../etc",
       .ok = true},
      {.request = "/browse/../disc.iso",
       .prefix = "/browse/",
       .isoPath = "../disc.iso",
       .internalPath = "",
       .ok = false},
      // Without the prefix the path is taken whole.
      {.request = "/disc.iso/x",
       .prefix = "/browse/",
       .isoPath = "/disc.iso",
       .internalPath = "x",
       .ok = true},
      {.request = "/browse/disc.iso/x",
       .prefix = "/file/",
       .isoPath = "/browse/disc.iso",
       .internalPath = "x",
       .ok = true},
  };
  for (const auto& c : cases) expectSplit(c);
}

// Escapes still present in the request are decoded once before the split and before the ".."
// check. That is why "x%2eiso/y" still splits after ".iso" and "%2E%2e/x.iso" is refused. Decoding
// later would let an escaped ".." pass the check.
TEST(ParsePath, SecondDecoding) {
  // There is a single decoding pass, so "%2541" ends as "%41" and not as "A", and a plus is not
  // turned into a space. In the first row "%2f" becomes a second slash, of which the split removes
  // one, leaving "/x". The row with "a..b.iso/%" has ok set because the broken escape has emptied
  // the text before ".." is looked for.
  const SplitCase cases[] = {
      {.request = "/browse/%41.iso/%2fx",
       .prefix = "/browse/",
       .isoPath = "A.iso",
       .internalPath = "/x",
       .ok = true},
      {.request = "/browse/a%2Fb.iso/c%20d",
       .prefix = "/browse/",
       .isoPath = "a/b.iso",
       .internalPath = "c d",
       .ok = true},
      {.request = "/browse/%2E%2e/x.iso",
       .prefix = "/browse/",
       .isoPath = "../x.iso",
       .internalPath = "",
       .ok = false},
      {.request = "/browse/x%2eiso/y",
       .prefix = "/browse/",
       .isoPath = "x.iso",
       .internalPath = "y",
       .ok = true},
      {.request = "/browse/a+b.iso",
       .prefix = "/browse/",
       .isoPath = "a+b.iso",
       .internalPath = "",
       .ok = true},
      {.request = "/browse/50%25.iso/%2541",
       .prefix = "/browse/",
       .isoPath = "50%.iso",
       .internalPath = "%41",
       .ok = true},
      // A broken escape anywhere empties the whole text.
      {.request = "/browse/50%.iso/x", .prefix = "/browse/", .isoPath = "", .internalPath = "", .ok = true},
      {.request = "/browse/disc.iso/a%4",
       .prefix = "/browse/",
       .isoPath = "",
       .internalPath = "",
       .ok = true},
      {.request = "/browse/disc.iso/a%", .prefix = "/browse/", .isoPath = "", .internalPath = "", .ok = true},
      {.request = "/browse/disc.iso/%zz",
       .prefix = "/browse/",
       .isoPath = "",
       .internalPath = "",
       .ok = true},
      {.request = "/browse/a..b.iso/%", .prefix = "/browse/", .isoPath = "", .internalPath = "", .ok = true},
  };
  for (const auto& c : cases) expectSplit(c);
}

// Letters whose lower-case form is longer or shorter in bytes, and bytes that
// are not UTF-8 at all, must not move the split.
TEST(ParsePath, SplitPositionIgnoresCaseMappingWidths) {
  const SplitCase cases[] = {
      {.request = "/browse/\xC4\xB0.ISO/x",
       .prefix = "/browse/",
       .isoPath = "\xC4\xB0.ISO",
       .internalPath = "x",
       .ok = true},  // U+0130
      {.request = "/browse/\xE2\x84\xAA.iso/x",
       .prefix = "/browse/",
       .isoPath = "\xE2\x84\xAA.iso",
       .internalPath = "x",
       .ok = true},  // Kelvin sign
      {.request = "/browse/\xFF\xFE.iSo/x",
       .prefix = "/browse/",
       .isoPath = "\xFF\xFE.iSo",
       .internalPath = "x",
       .ok = true},
      {.request = "/browse/%C4%B0.iso/%FF",
       .prefix = "/browse/",
       .isoPath = "\xC4\xB0.iso",
       .internalPath = "\xFF",
       .ok = true},
      // Only ASCII letters fold: a dotless i or a long s does not make ".iso".
      {.request = "/browse/a.\xC4\xB1so",
       .prefix = "/browse/",
       .isoPath = "a.\xC4\xB1so",
       .internalPath = "",
       .ok = true},
      {.request = "/browse/a.i\xC5\xBFo",
       .prefix = "/browse/",
       .isoPath = "a.i\xC5\xBFo",
       .internalPath = "",
       .ok = true},
  };
  for (const auto& c : cases) expectSplit(c);
}

}  // namespace
}  // namespace tw::handlers
