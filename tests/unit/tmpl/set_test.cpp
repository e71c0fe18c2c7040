// Loading a set from a directory, the shared namespace, and concurrent
// execution of prepared pages.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/tempdir.h"
#include "helpers.h"

namespace tw::tmpl {
namespace {

namespace fs = std::filesystem;

using tw::test::TempDir;

// Exercises a whole set: loading files by pattern, the single namespace their templates share, and
// execution by many threads at once. This helper folds output and error into one string, so a
// failed run shows up in a comparison as text starting with `ERROR: `. Loading tests write files
// into a temporary directory, while the others parse strings directly. In an escaping set a page
// is prepared when it is executed, not when it is parsed, so a page that can't be escaped still
// parses and fails only later.
std::string render(const Set& set, std::string_view name, const Value& data = Value()) {
  StringSink out;
  auto r = set.execute(out, name, data);
  return r ? out.str : "ERROR: " + r.error().text();
}

TEST(LoadGlob, MatchesNamesAndSharesOneNamespace) {
  TempDir d;
  d.write("a.html", "{{define \"shared\"}}A{{end}}{{define \"x\"}}from a{{end}}page a");
  d.write("b.html", "{{define \"x\"}}from b{{end}}[{{template \"shared\"}}|{{template \"x\"}}]");
  d.write(".hidden.html", "hidden");
  d.write("c.HTML", "upper case does not match");
  d.write("notes.txt", "{{nope}}");  // not matched, so never parsed
  d.write("d.html.bak", "{{nope}}");
  d.write("e.html", "{{define \"x\"}}  {{end}}");  // an empty redefinition keeps the old one
  Set set(testing::sampleFuncs(), false);
  ASSERT_TRUE(set.loadGlob(d.path(), "*.html"));
  // A leading dot gets no special treatment, unlike in a shell, where `*` skips such files.
  EXPECT_TRUE(set.has(".hidden.html"));
  EXPECT_FALSE(set.has("c.HTML"));
  EXPECT_FALSE(set.has("notes.txt"));
  // Files are taken in byte order, so b's "x" replaces a's.
  EXPECT_EQ(render(set, "b.html"), "[A|from b]");
  EXPECT_EQ(render(set, "a.html"), "page a");
  EXPECT_EQ(render(set, "x"), "from b");
}

TEST(LoadGlob, Failures) {
  {
    TempDir d;
    Set set({}, false);
    auto r = set.loadGlob(d.path(), "*.html");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "template: pattern matches no files: \"" + d.path() + "/*.html\"");
  }
  {
    Set set({}, false);
    // A directory that doesn't exist gives the same error as one without matches.
    auto r = set.loadGlob("/nonexistent-dir-for-tmpl-test", "*.html");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "template: pattern matches no files: \"/nonexistent-dir-for-tmpl-test/*.html\"");
  }
  {
    TempDir d;
    d.write("a.html", "fine");
    // A directory whose name fits the pattern is not skipped; it fails the whole load.
    fs::create_directory(d.path() + "/x.html");
    Set set({}, false);
    auto r = set.loadGlob(d.path(), "*.html");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "read " + d.path() + "/x.html: is a directory");
    EXPECT_FALSE(set.has("a.html"));  // a failed load adds nothing
  }
  {
    TempDir d;
    d.write("ok.html", "fine");
    d.write("bad.html", "line one\n{{nope .X}}");
    Set set({}, false);
    auto r = set.loadGlob(d.path(), "*.html");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "template: bad.html:2: function \"nope\" not defined");
  }
  {
    TempDir d;
    ASSERT_EQ(::mkfifo((d.path() + "/pipe.html").c_str(), 0600), 0);
    Set set({}, false);
    // A FIFO must not block loading: it reads as empty.
    ASSERT_TRUE(set.loadGlob(d.path(), "*.html"));
    EXPECT_EQ(render(set, "pipe.html"), "");
  }
  // Root can read a file whatever its mode, so the permission case would not fail there.
  if (::geteuid() != 0) {
    TempDir d;
    d.write("locked.html", "x");
    ::chmod((d.path() + "/locked.html").c_str(), 0);
    Set set({}, false);
    auto r = set.loadGlob(d.path(), "*.html");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "open " + d.path() + "/locked.html: permission denied");
  }
}

TEST(LoadGlob, MalformedPattern) {
  Set set({}, false);
  auto r = set.loadGlob("/tmp", "[");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "syntax error in pattern");
}

TEST(Set, ParseFailureLeavesSetUnchanged) {
  Set set({}, false);
  ASSERT_TRUE(set.parse("a", "{{define \"d\"}}one{{end}}{{template \"d\"}}"));
  // The redefinition of `d` is complete before the empty `{{if}}` fails, so keeping the old `d`
  // proves that nothing is taken over until the whole text has parsed.
  ASSERT_FALSE(set.parse("b", "{{define \"d\"}}two{{end}}{{if}}"));
  EXPECT_FALSE(set.has("b"));
  EXPECT_EQ(render(set, "a"), "one");
}

TEST(Set, FailedPreparationStaysFailed) {
  Set set({}, true);
  // Only one arm opens the quote, so the arms end in different contexts and the page can't be
  // escaped.
  ASSERT_TRUE(set.parse("bad.html", "<p {{if .}}title=\"{{end}}\">x</p>"));
  ASSERT_TRUE(set.parse("good.html", "<p>{{.}}</p>"));
  std::string first;
  // Repeated because only the first round does the preparing; later rounds must report the stored
  // failure with the same text.
  for (int i = 0; i < 3; i++) {
    StringSink out;
    auto r = set.execute(out, "bad.html", Value(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(out.str, "");  // nothing of a page that cannot be escaped
    if (i == 0) first = r.error().text();
    EXPECT_EQ(r.error().text(), first);
    // One page's failure must not spread to another page of the same set.
    EXPECT_EQ(render(set, "good.html", Value("<b>")), "<p>&lt;b&gt;</p>");
  }
  EXPECT_NE(first.find("bad.html"), std::string::npos) << first;
}

TEST(Set, ConcurrentExecutionOfOnePage) {
  for (bool escape : {false, true}) {
    Set set(testing::sampleFuncs(), escape);
    ASSERT_TRUE(set.parse(
        "page.html",
        "{{define \"row\"}}<li>{{.}}</li>{{end}}<ul>{{range .}}{{template \"row\" .}}{{end}}</ul>"));
    ASSERT_TRUE(set.parse("other.html", "<p>{{.}}</p>"));
    std::vector<Value> items;
    for (int i = 0; i < 50; i++) items.push_back(Value("item" + std::to_string(i)));
    Value data = Value::list(items);
    // This run also prepares `page.html` before the threads start, so `other.html` is the page
    // they race to prepare.
    const std::string want = render(set, "page.html", data);
    // Guards against an error text as the expected value, which every thread would then match.
    ASSERT_EQ(want.rfind("<ul><li>item0</li>", 0), 0u) << want;
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++) {
      // The thread number is copied because the loop changes it; the rest is captured by reference
      // and outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; i++) {
          // Half the threads also hit a page that is prepared concurrently.
          if (t % 2 && render(set, "other.html", Value("x")) != "<p>x</p>") bad++;
          if (render(set, "page.html", data) != want) bad++;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0) << "escape=" << escape;
  }
}

}  // namespace
}  // namespace tw::tmpl
