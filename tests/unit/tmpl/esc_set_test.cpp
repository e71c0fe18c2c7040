// Escaping through the template set: pages prepared once, failures kept.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tmpl/tmpl.h"

namespace tw::tmpl {
namespace {

// bad.html parses without error, because its fault shows only when contexts are compared: one
// branch ends inside a tag and the other in text. The link template lives in shared.html, so
// good.html also depends on definitions from another source.
std::unique_ptr<Set> makeSet() {
  auto set = std::make_unique<Set>(FuncMap{});
  EXPECT_TRUE(set->parse("shared.html", "{{define \"link\"}}<a href=\"/raw/{{.}}\">{{.}}</a>{{end}}").ok());
  EXPECT_TRUE(set->parse("good.html", "<p>{{template \"link\" .}}</p>").ok());
  EXPECT_TRUE(set->parse("bad.html", "<p>\n{{if .}}<a{{else}}<b>{{end}}</p>").ok());
  return set;
}

TEST(EscSet, FailedPageStaysFailedOthersRender) {
  auto set = makeSet();
  // The second round meets a page whose preparation has already failed. It must report the same
  // error again, and that failure must not keep good.html from rendering.
  for (int round = 0; round < 2; ++round) {
    StringSink bad;
    auto r = set->execute(bad, "bad.html", Value("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("bad.html:2"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("branches end in different contexts"), std::string::npos);
    EXPECT_EQ(bad.str, "");  // nothing of a page that cannot be escaped

    StringSink good;
    ASSERT_TRUE(set->execute(good, "good.html", Value("a b<")).ok());
    EXPECT_EQ(good.str, "<p><a href=\"/raw/a%20b%3C\">a b&lt;</a></p>");
  }
}

TEST(EscSet, SharedTemplateEscapedPerCaller) {
  // One definition called from text and from inside a script string.
  auto set = std::make_unique<Set>(FuncMap{});
  ASSERT_TRUE(set->parse("d.html", "{{define \"v\"}}{{.}}{{end}}").ok());
  ASSERT_TRUE(set->parse("a.html", "<b>{{template \"v\" .}}</b>").ok());
  ASSERT_TRUE(set->parse("b.html", "<script>var s = \"{{template \"v\" .}}\";</script>").ok());
  const Value v("</script>\"");
  // Both pages render in each round, so a.html runs again after b.html has needed "v" in a script
  // string. Its text version must not have been changed by that.
  for (int round = 0; round < 2; ++round) {
    StringSink a, b;
    ASSERT_TRUE(set->execute(a, "a.html", v).ok());
    ASSERT_TRUE(set->execute(b, "b.html", v).ok());
    EXPECT_EQ(a.str, "<b>&lt;/script&gt;&#34;</b>");
    EXPECT_EQ(b.str, "<script>var s = \"\\u003c\\/script\\u003e\\u0022\";</script>");
  }
}

}  // namespace
}  // namespace tw::tmpl
