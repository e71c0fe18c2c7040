// The breadcrumb trail of the image browsing page.
#include <gtest/gtest.h>

#include "handlers/handlers.h"

namespace tw::handlers {
namespace {

std::string show(const tmpl::Value& trail) {
  std::string s;
  for (const tmpl::Value& b : trail.items()) {
    s += b.field("Name")->asString();
    s += '>';
    s += b.field("URL")->asString();
    s += '\n';
  }
  return s;
}

TEST(ISOBreadcrumbs, Trails) {
  struct Case {
    std::string_view isoPath, internalPath, want;
  };
  const Case cases[] = {
      {"games/disc1.iso", "DATA/SUB",
       "Library>/\ngames>/games\ndisc1.iso>/browse/games%2Fdisc1.iso\n"
       "DATA>/browse/games%2Fdisc1.iso/DATA\nSUB>/browse/games%2Fdisc1.iso/DATA/SUB\n"},
      {"disc.iso", "", "Library>/\ndisc.iso>/browse/disc.iso\n"},
      {"disc.iso", "A//B/",
       "Library>/\ndisc.iso>/browse/disc.iso\nA>/browse/disc.iso/A\nB>/browse/disc.iso/A/B\n"},
      {"disc.iso", "/", "Library>/\ndisc.iso>/browse/disc.iso\n"},
      // The folder levels come from the cleaned folder; the image link keeps
      // the image path as given, as one encoded segment.
      {"games//psx/Disc.ISO", "",
       "Library>/\ngames>/games\npsx>/games/psx\nDisc.ISO>/browse/games%2F%2Fpsx%2FDisc.ISO\n"},
      // Special characters: encoded in the image path, left alone elsewhere.
      {"my games/a b#?%.iso", "x y/#?",
       "Library>/\nmy games>/my games\na b#?%.iso>/browse/my%20games%2Fa%20b%23%3F%25.iso\n"
       "x y>/browse/my%20games%2Fa%20b%23%3F%25.iso/x y\n"
       "#?>/browse/my%20games%2Fa%20b%23%3F%25.iso/x y/#?\n"},
      {"\xC3\xA9t\xC3\xA9.iso", "..",
       "Library>/\n\xC3\xA9t\xC3\xA9.iso>/browse/%C3%A9t%C3%A9.iso\n..>/browse/%C3%A9t%C3%A9.iso/..\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(buildISOBreadcrumbs(c.isoPath, c.internalPath)), c.want)
        << c.isoPath << " | " << c.internalPath;
}

}  // namespace
}  // namespace tw::handlers
