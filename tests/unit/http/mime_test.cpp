#include "http/mime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/fdbudget.h"
#include "common/tempdir.h"

namespace tw::http {
namespace {

// The table of src, which must load.
MimeTable loaded(const MimeSources& src) {
  auto t = MimeTable::load(src);
  if (!t) {
    ADD_FAILURE() << t.error().text();
    return MimeTable{};
  }
  return std::move(*t);
}

class MimeFiles : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string missing(const std::string& name) { return dir_ + "/" + name; }

  tw::test::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST(MimeBuiltin, RowsAndLookupOrder) {
  MimeTable t = loaded(MimeSources{});
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {
      {".pdf", "application/pdf"},
      {".PDF", "application/pdf"},  // found through the lower-case view
      {".Txt", "text/plain; charset=utf-8"},
      {".gz", "application/gzip"},
      {".webm", "audio/webm"},
      {".zip", "application/zip"},
      {".ai", "application/postscript"},
      {".iso", ""},
      {"", ""},
      {".", ""},
      {"pdf", ""},  // the dot is part of the key
  };
  for (const Case& c : cases) EXPECT_EQ(t.lookup(c.ext), c.want) << c.ext;
}

TEST_F(MimeFiles, Globs2FillsGapsButNeverReplaces) {
  std::string g = file("globs2",
                       "# comment:x/y:*.cmt\n"
                       "50:application/x-iso9660-image:*.iso\n"
                       "50:application/x-other:*.pdf\n"     // built-in wins
                       "40:application/x-later:*.iso\n"     // earlier line wins
                       "50:text/x-readme:*.Readme\n"        // text/ gets a charset
                       "50:text/x-c; charset=latin1:*.c\n"  // charset kept as is
                       "50:application/x-wild:*.a?c\n"      // glob characters skip
                       "50:application/x-br:*.[ch]\n"
                       "50:application/x-star:*.t*\n"
                       "50:application/x-name:Makefile\n"  // not "*."
                       "50:application/x-short:*.\n"       // too short
                       ":application/x-nofirst:*.nf\n"     // empty first field
                       "50:application/x-two\n"            // two fields
                       "50:not a type:*.bad\n"             // invalid, not entered
                       "50:application/x-crlf:*.crlf\r\n"
                       "50:application/x-extra:*.ext:more:fields\n");
  MimeTable t = loaded(MimeSources{{missing("none"), g, file("g2", "50:a/b:*.iso\n")},
                                   {file("mt", "x/should-not-read pdf iso mp3\n")}});
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {
      {".iso", "application/x-iso9660-image"},
      {".ISO", "application/x-iso9660-image"},
      {".pdf", "application/pdf"},
      {".mp3", "audio/mpeg"},  // mime.types is not read when a globs2 opened
      {".Readme", "text/x-readme; charset=utf-8"},
      {".readme", "text/x-readme; charset=utf-8"},
      {".c", "text/x-c; charset=latin1"},
      {".abc", ""},
      {".a?c", ""},
      {".t*", ""},
      {".cmt", ""},
      {".nf", ""},
      {".bad", ""},
      {".crlf", "application/x-crlf"},
      {".ext", "application/x-extra"},
  };
  for (const Case& c : cases) EXPECT_EQ(t.lookup(c.ext), c.want) << c.ext;
}

TEST_F(MimeFiles, MimeTypesReplaceInOrderWhenNoGlobs2) {
  std::string a = file("a.types",
                       "# comment line\n"
                       "audio/x-mine mp3 mine\n"  // replaces a built-in row
                       "application/x-iso9660 iso # trailing comment ext\n"
                       "TEXT/X-Shout shout\n"     // not "text/": kept as spelled
                       "text/X-Note note NOTE\n"  // lower-cased, charset added
                       "single\n"
                       "bad//type badt\n");
  std::string b = file("b.types", "audio/x-later\tmine\n");
  MimeTable t = loaded(MimeSources{{missing("g1"), missing("g2")}, {a, missing("c"), b}});
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {
      {".mp3", "audio/x-mine"},
      {".mine", "audio/x-later"},
      {".iso", "application/x-iso9660"},
      {".comment", ""},
      {".shout", "TEXT/X-Shout"},
      {".note", "text/x-note; charset=utf-8"},
      {".NOTE", "text/x-note; charset=utf-8"},
      {".badt", ""},
      {".pdf", "application/pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(t.lookup(c.ext), c.want) << c.ext;
}

TEST_F(MimeFiles, ExactViewBeforeLowerView) {
  // ".TXT" entered later only touches its own exact key and the shared lower
  // key, so ".txt" keeps its built-in row while ".tXt" sees the new lower row.
  MimeTable t = loaded(MimeSources{{}, {file("m", "application/x-up TXT\n")}});
  EXPECT_EQ(t.lookup(".TXT"), "application/x-up");
  EXPECT_EQ(t.lookup(".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.lookup(".tXt"), "application/x-up");
}

TEST_F(MimeFiles, MediaTypeValidation) {
  struct Case {
    const char* type;
    bool valid;
  } cases[] = {
      {.type = "application/x-a", .valid = true},
      {.type = "application/x-a;charset=utf-8", .valid = true},
      {.type = "application/x-a; a=1; b=\"q \\\" s\"", .valid = true},
      {.type = "application/x-a;", .valid = true},
      {.type = "application/x-a; a=1;", .valid = true},
      {.type = "application", .valid = false},
      {.type = "application/", .valid = false},
      {.type = "/x", .valid = false},
      {.type = "a/b/c", .valid = false},
      {.type = "a/b c", .valid = false},
      {.type = "a/b; =1", .valid = false},
      {.type = "a/b; a", .valid = false},
      {.type = "a/b; a=", .valid = false},
      {.type = "a/b; a=\"open", .valid = false},
      {.type = "a/b; a=1; A=2", .valid = false},
      {.type = "a/b; a=1 b=2", .valid = false},
  };
  for (const Case& c : cases) {
    std::string g = file("g", std::string("1:") + c.type + ":*.v\n");
    MimeTable t = loaded(MimeSources{{g}, {}});
    EXPECT_EQ(t.lookup(".v").empty(), !c.valid) << c.type;
  }
}

TEST(MimeProcessTable, HasBuiltinRows) {
  // Whatever the system files say, they cannot displace a built-in row
  // from globs2, and the lookup is stable across calls.
  auto first = typeByExtension(".css");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->empty());
  EXPECT_EQ(*typeByExtension(".css"), *first);
}

TEST_F(MimeFiles, LinesAcrossReadsAndWithoutANewline) {
  // Comment lines fill more than one read of the file, the row that
  // matters straddles the boundary, and the last line has no newline.
  std::string pad;
  while (pad.size() < 16380) pad += "# " + std::string(60, 'p') + "\n";
  std::string g = file("globs2", pad + "50:application/x-straddle:*.str\r\n50:application/x-last:*.last");
  MimeTable t = loaded(MimeSources{{g}, {}});
  EXPECT_EQ(t.lookup(".str"), "application/x-straddle");
  EXPECT_EQ(t.lookup(".last"), "application/x-last");
}

// Out of descriptors, a file of the list cannot be told from a missing one:
// the fill fails with the errno instead of going on without it (which would
// leave ".iso" without its type), and a cache keeps no such fill.
TEST_F(MimeFiles, AFillThatRanOutIsNotKept) {
  const MimeSources src{{missing("none"), file("globs2", "50:application/x-iso9660-image:*.iso\n")},
                        {file("mt", "x/not-read iso\n")}};
  MimeCache cache(src);
  {
    tw::test::DescriptorBudget none;
    auto t = MimeTable::load(src);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().code, EMFILE) << t.error().text();
    auto c = cache.table();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, EMFILE);
  }
  auto c = cache.table();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->lookup(".iso"), "application/x-iso9660-image");
  EXPECT_EQ((*c)->lookup(".pdf"), "application/pdf");
  // Filled now: later calls give the same table, even out of descriptors.
  tw::test::DescriptorBudget none;
  auto again = cache.table();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
}

}  // namespace
}  // namespace tw::http
