/*
 * Checks the small text and system helpers of the base library by feeding them fixed inputs and
 * comparing exact results. Rows of a table run through one loop with EXPECT macros that print the
 * input or a label, so a failing row names itself and the later rows still run. The tests share no
 * state and may run in any order. Apart from the system path checks, which open and stat "/" and
 * read errno, they work on in-memory values alone.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "base/escape.h"
#include "base/flags.h"
#include "base/glob.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/syspath.h"
#include "base/time.h"
#include "base/unicode.h"

namespace tw {
namespace {

TEST(Quote, EscapesControlsAndInvalidBytesKeepsPrintables) {
  // Inputs are byte strings. The row that starts with NUL passes its length, since building from a
  // plain literal would stop at the first byte, and the "\xff" literal is split because a hex
  // escape would also swallow the "ab" after it.
  struct {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain.txt", "\"plain.txt\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xff"
       "ab\xc3",
       "\"\\xffab\\xc3\""},                                          // invalid UTF-8 bytes
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable non-ASCII kept
      {"\xc2\xa0", "\"\\u00a0\""},                                   // no-break space is not printable
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // tag character, not printable
  };
  for (auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Path, CleanJoinBaseExt) {
  struct {
    // A ".." removes the element before it. With none left, it is dropped under a root and kept in
    // a relative path: in "a/../.." the first ".." cancels "a" and the second remains, while
    // "/../a" becomes "/a".
    std::string in, want;
  } clean[] = {{"", "."},
               {"/", "/"},
               {"a//b/./c/", "a/b/c"},
               {"/../a", "/a"},
               {"../../x", "../../x"},
               {"a/../..", ".."},
               {"/a/b/../../..", "/"}};
  for (auto& c : clean) EXPECT_EQ(cleanSlashPath(c.in), c.want) << c.in;

  // Empty elements are skipped and the joined text is cleaned, so the slash ending "games/" is not
  // doubled.
  EXPECT_EQ(joinPath({"lib", "", "games/", "disc1.iso"}), "lib/games/disc1.iso");
  // With nothing to join the result stays empty, unlike cleanSlashPath(""), which gives ".".
  EXPECT_EQ(joinPath({"", ""}), "");
  // The first ".." cancels "a" and the second cancels "iso", so a later element can climb above
  // the first one.
  EXPECT_EQ(joinPath({"/srv/iso", "a/../../etc"}), "/srv/etc");  // lexical only
  EXPECT_EQ(joinPath({"lib", ""}), "lib");

  // Trailing slashes are dropped before the base is taken. The extension runs from the last dot of
  // the final element: "a.tar.gz" gives ".gz", the dot in "dir.old/readme" belongs to an earlier
  // element and gives nothing, and "name." gives a lone dot.
  struct {
    std::string in, base, ext;
  } be[] = {{"", ".", ""},
            {"/", "/", ""},
            {"///", "/", ""},
            {"a/b/", "b", ""},
            {"games/disc1.iso", "disc1.iso", ".iso"},
            {"a.tar.gz", "a.tar.gz", ".gz"},
            {"dir.old/readme", "readme", ""},
            {"name.", "name.", "."}};
  for (auto& c : be) {
    EXPECT_EQ(pathBase(c.in), c.base) << c.in;
    EXPECT_EQ(pathExt(c.in), c.ext) << c.in;
  }
  using V = std::vector<std::string_view>;
  EXPECT_EQ(pathElements(""), V{});
  EXPECT_EQ(pathElements("//"), V{});
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ(pathElements("/A//B/"), (V{"A", "B"}));
  EXPECT_EQ(pathElements("a b/#?"), (V{"a b", "#?"}));
  EXPECT_EQ(pathDir("games/psx/disc.iso"), "games/psx");
  EXPECT_EQ(pathDir("disc.iso"), ".");
}

TEST(Unicode, FoldAndLower) {
  EXPECT_TRUE(equalFold("README.TXT", "readme.txt"));
  EXPECT_TRUE(equalFold("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));  // Été / éTÉ
  EXPECT_TRUE(equalFold("K", "\xe2\x84\xaa"));                       // Kelvin sign folds to k
  EXPECT_FALSE(equalFold("a", "ab"));
  // These two differ by 0x20, just as "A" and "a" do, so folding by flipping that bit without
  // checking for letters would wrongly match them.
  EXPECT_FALSE(equalFold("[", "{"));               // not letters: no case pairing
  EXPECT_TRUE(equalFold("\xff", "\xef\xbf\xbd"));  // invalid byte counts as U+FFFD
  EXPECT_EQ(toLower("DISC.ISO"), "disc.iso");
  EXPECT_EQ(toLower("\xc3\x89TAT"), "\xc3\xa9tat");
  // Lowering also replaces an invalid byte with the three bytes of U+FFFD, so three input bytes
  // become five; callers can't assume the length is kept.
  EXPECT_EQ(toLower("a\xffZ"), "a\xef\xbf\xbdz");
}

TEST(Escape, PercentAndHtml) {
  EXPECT_EQ(percentEncode("My Disc (1).iso", kSegmentBytes), "My%20Disc%20%281%29.iso");
  // This set leaves the slash and semicolon as they are, so a whole path can be encoded in one
  // call.
  EXPECT_EQ(percentEncode("a/b;c", kPathBytes), "a/b;c");
  EXPECT_EQ(percentEncode("\xc3\xa9", kSegmentBytes), "%C3%A9");
  std::string out;
  // Hex digits are accepted in either case, and "+" stays a plus rather than turning into a space
  // as in form data.
  EXPECT_TRUE(percentDecode("%41%2fb+c", out));
  EXPECT_EQ(out, "A/b+c");
  // An escape cut off by the end of the text or holding a non-hex digit fails the whole decode.
  // What is left in out afterwards is not checked.
  for (const char* bad : {"%", "%4", "a%zz", "ab%1"}) EXPECT_FALSE(percentDecode(bad, out)) << bad;
  EXPECT_EQ(htmlEscape("<a href=\"x\">&'"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;");
}

// Each form of HTML escaping replaces its own bytes and leaves the others,
// at every place of texts around the sixteen bytes its scan tests at once.
TEST(Escape, HtmlFormsReplaceTheirOwnBytes) {
  const std::pair<char, std::string_view> entities[] = {
      {'&', "&amp;"},  {'<', "&lt;"},  {'>', "&gt;"},         {'"', "&#34;"},
      {'\'', "&#39;"}, {'+', "&#43;"}, {'\0', "\xEF\xBF\xBD"}};
  const struct {
    HtmlEscaping how;
    // These repeat the switches set in how, so the expected text is worked out apart from the
    // options handed to the code under test.
    bool nul, plus;
  } forms[] = {{{}, false, false},
               {{.nul = true}, true, false},
               {{.plus = true}, false, true},
               {{true, true}, true, true}};
  for (const auto& f : forms) {
    // One byte below, at and above a sixteen-byte block, then two blocks and a byte, so the
    // special byte also lands in the leftover tail.
    for (size_t len : {1, 15, 16, 17, 33}) {
      for (const auto& [c, entity] : entities) {
        // Five of the bytes are replaced in every form; NUL and plus only when their switch is on.
        const bool replaced = (c != '\0' || f.nul) && (c != '+' || f.plus);
        for (size_t at = 0; at < len; at++) {
          std::string in(len, 'x');
          in[at] = c;
          // The view is given a length of one because c may be NUL, which would otherwise read as
          // an empty string.
          const std::string want =
              in.substr(0, at) + std::string(replaced ? entity : std::string_view(&c, 1)) + in.substr(at + 1);
          // Starting with text shows that the function appends and leaves what was there.
          std::string got = "pre";
          appendHtmlEscaped(got, in, f.how);
          EXPECT_EQ(got, "pre" + want) << f.nul << f.plus << " length " << len << ", at " << at;
          // With nothing to replace, the scan returns the length of the text instead of a separate
          // not-found value.
          EXPECT_EQ(htmlSpecialAt(in, f.how), replaced ? at : len);
        }
      }
    }
  }
}

TEST(Time, CarriesFieldsLikeACalendar) {
  // Month 0 is December of the year before; day 0 the last day of the month before.
  Civil c = Time::fromCivil(2024, 0, 15, 10, 0, 0, 0, 0).civil();
  EXPECT_EQ(c.year, 2023);
  EXPECT_EQ(c.month, 12);
  c = Time::fromCivil(2024, 3, 0, 0, 0, 0, 0, 0).civil();
  EXPECT_EQ(c.month, 2);
  // 2024 is a leap year, so the day before 1 March is the 29th.
  EXPECT_EQ(c.day, 29);
  // A fixed offset keeps the recorded clock time.
  Time t = Time::fromCivil(1999, 12, 31, 23, 59, 58, 0, -5 * 3600);
  // Five hours behind UTC, this is 04:59:58 on 1 January 2000 in UTC: 946684800 + 17998.
  EXPECT_EQ(t.unix, 946702798);
  c = t.civil();
  EXPECT_EQ(c.hour, 23);
  EXPECT_EQ(c.weekday, 5);  // a Friday
  // The epoch was a Thursday, and weekdays count from Sunday as 0.
  EXPECT_EQ(Time::utc(0, 0).civil().weekday, 4);
  EXPECT_TRUE(Time{}.isZero());
}

TEST(SysPath, ANulByteIsRefusedNotCut) {
  // "/" exists, so a cut at the NUL would succeed.
  const std::string withNul("/\0etc", 5);
  struct stat st;
  // Cleared first so that an EINVAL left by an earlier call can't satisfy the check.
  errno = 0;
  EXPECT_EQ(sys::cPath(withNul), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // Each lambda has its own type, so the list names the function pointer type they all convert to;
  // that works only while they capture nothing.
  for (auto call : std::initializer_list<int (*)(const std::string&)>{
           [](const std::string& p) { return sys::open(p, O_RDONLY); },
           [](const std::string& p) { return sys::openat(AT_FDCWD, p, O_RDONLY); },
           [](const std::string& p) {
             struct stat s;
             return sys::stat(p, &s);
           },
           [](const std::string& p) {
             struct stat s;
             return sys::lstat(p, &s);
           },
       }) {
    errno = 0;
    EXPECT_EQ(call(withNul), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  // An ordinary path still goes through, so the refusals above come from the NUL and not from
  // wrappers that always fail.
  EXPECT_EQ(sys::stat("/", &st), 0);
  int fd = sys::open("/", O_RDONLY);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

TEST(Flags, ReadingRules) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    // dir and addr are compared only when the outcome is Ok; in the other rows they are
    // placeholders.
    std::string message{}, dir, addr;
  };
  using O = FlagSet::Outcome;
  // Parsing stops at the first argument that is not a flag, at "-" or after "--", so "serve -dir
  // /srv" leaves dir at its default. A flag without "=" takes the next argument even if that
  // starts with a dash, a repeated flag keeps its last value, and "-addr=" sets an empty value
  // over the default.
  Case cases[] = {
      {.args = {}, .outcome = O::Ok, .dir = ".", .addr = ":8080"},
      {.args = {"--dir=/srv/iso"}, .outcome = O::Ok, .dir = "/srv/iso", .addr = ":8080"},
      {.args = {"-dir", "/srv/iso"}, .outcome = O::Ok, .dir = "/srv/iso", .addr = ":8080"},
      {.args = {"-dir", "a", "-dir", "b"}, .outcome = O::Ok, .dir = "b", .addr = ":8080"},
      {.args = {"serve", "-dir", "/srv"}, .outcome = O::Ok, .dir = ".", .addr = ":8080"},
      {.args = {"-dir", "-addr"}, .outcome = O::Ok, .dir = "-addr", .addr = ":8080"},
      {.args = {"--", "-x"}, .outcome = O::Ok, .dir = ".", .addr = ":8080"},
      {.args = {"-", "-x"}, .outcome = O::Ok, .dir = ".", .addr = ":8080"},
      {.args = {"-addr="}, .outcome = O::Ok, .dir = ".", .addr = ""},
      {.args = {"-dir"},
       .outcome = O::Error,
       .message = "flag needs an argument: -dir",
       .dir = "",
       .addr = ""},
      {.args = {"-x"},
       .outcome = O::Error,
       .message = "flag provided but not defined: -x",
       .dir = "",
       .addr = ""},
      {.args = {"--x=1"},
       .outcome = O::Error,
       .message = "flag provided but not defined: -x",
       .dir = "",
       .addr = ""},
      {.args = {"---x"}, .outcome = O::Error, .message = "bad flag syntax: ---x", .dir = "", .addr = ""},
      {.args = {"-=x"}, .outcome = O::Error, .message = "bad flag syntax: -=x", .dir = "", .addr = ""},
      {.args = {"-help"}, .outcome = O::Help, .dir = "", .addr = ""},
      {.args = {"--h=1"}, .outcome = O::Help, .dir = "", .addr = ""},
  };
  for (auto& c : cases) {
    // A new set and new strings for every row, so no value carries over from the row before.
    FlagSet f;
    std::string dir, addr;
    f.stringFlag("dir", ".", "Directory to serve", &dir);
    f.stringFlag("addr", ":8080", "Address", &addr);
    auto p = f.parse(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.outcome, c.outcome) << label;
    EXPECT_EQ(p.message, c.message) << label;
    if (c.outcome == O::Ok) {
      EXPECT_EQ(dir, c.dir) << label;
      EXPECT_EQ(addr, c.addr) << label;
    }
  }
  FlagSet f;
  std::string a, b;
  f.stringFlag("dir", ".", "Directory to serve", &a);
  f.stringFlag("addr", ":8080", "Address", &b);
  // addr is listed before dir although it was registered second.
  EXPECT_EQ(f.usage("./tarnwell"),
            "Usage of ./tarnwell:\n  -addr string\n    \tAddress (default \":8080\")\n"
            "  -dir string\n    \tDirectory to serve (default \".\")\n");
}

TEST(Glob, Matching) {
  // match and bad are separate: a malformed pattern gives no match and also sets the flag, while a
  // plain mismatch leaves it false. "*" and "?" don't cross a slash, so "a*b" fails on "ab/b", and
  // an empty class, an open range or a trailing backslash is malformed.
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    bool bad;
  } cases[] = {
      {.pattern = "*.html", .name = "a.html", .match = true, .bad = false},
      {.pattern = "*.html", .name = "a.HTML", .match = false, .bad = false},
      {.pattern = "*.html", .name = ".x.html", .match = true, .bad = false},
      {.pattern = "*.html", .name = ".html", .match = true, .bad = false},
      {.pattern = "*.html", .name = "a.html.bak", .match = false, .bad = false},
      {.pattern = "*.html", .name = "a.htm", .match = false, .bad = false},
      {.pattern = "a?c", .name = "abc", .match = true, .bad = false},
      {.pattern = "a?c", .name = "a/c", .match = false, .bad = false},
      {.pattern = "[a-c]x", .name = "bx", .match = true, .bad = false},
      {.pattern = "[^a-c]x", .name = "bx", .match = false, .bad = false},
      {.pattern = "[^a-c]x", .name = "dx", .match = true, .bad = false},
      {.pattern = "\\*", .name = "*", .match = true, .bad = false},
      {.pattern = "\\*", .name = "a", .match = false, .bad = false},
      {.pattern = "*", .name = "a/b", .match = false, .bad = false},
      {.pattern = "a*b*c", .name = "axxbyyc", .match = true, .bad = false},
      {.pattern = "a*b", .name = "ab/b", .match = false, .bad = false},
      {.pattern = "[é]", .name = "\xc3\xa9", .match = true, .bad = false},
      {.pattern = "a[", .name = "a", .match = false, .bad = true},
      {.pattern = "[]a]", .name = "]", .match = false, .bad = true},
      {.pattern = "[a-]", .name = "a", .match = false, .bad = true},
      {.pattern = "x\\", .name = "x", .match = false, .bad = true},
  };
  for (const auto& c : cases) {
    // Reset for every row, so a malformed pattern can't mark the next one; globMatch must run
    // before the flag is compared.
    bool bad = false;
    EXPECT_EQ(globMatch(c.pattern, c.name, &bad), c.match) << c.pattern << " " << c.name;
    EXPECT_EQ(bad, c.bad) << c.pattern << " " << c.name;
  }
}

}  // namespace
}  // namespace tw
