// The escaping pass end to end: markup and a value in, exact page out.
#include <gtest/gtest.h>

#include <string>

#include "tmpl/esc_funcs.h"
#include "tmpl/escape.h"
#include "tmpl/parse.h"
#include "tmpl/tmpl.h"

namespace tw::tmpl {
namespace {

const std::string P(esc::kPlaceholder);

struct Rendered {
  std::string out;
  std::string err;  // escaping or execution error, empty on success
};

TreeMap parseAll(std::string_view src) {
  TreeMap trees;
  auto r = parseTemplate("page.html", src, FuncMap{});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  if (!r.ok()) return trees;
  for (auto& t : *r) {
    std::string name = t->name;
    trees[name] = std::move(t);
  }
  return trees;
}

Rendered render(std::string_view src, const Value& data) {
  Set set(FuncMap{});
  if (auto r = set.parse("page.html", src); !r) return {"", "parse: " + r.error().text()};
  StringSink sink;
  auto r = set.execute(sink, "page.html", data);
  return {sink.str, r ? "" : r.error().text()};
}

struct Row {
  std::string src;
  Value data;
  std::string want;
};

void checkRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    Rendered got = render(r.src, r.data);
    EXPECT_EQ(got.err, "") << r.src;
    EXPECT_EQ(got.out, r.want) << r.src << " with " << toText(r.data);
  }
}

const Value kHostileAttr("\" onmouseover=x");

TEST(EscEscape, HtmlTextAndAttributes) {
  checkRows({
      {"<p>{{.}}</p>", Value(std::string("<b>\"&'+\0", 8)),
       "<p>&lt;b&gt;&#34;&amp;&#39;&#43;\xEF\xBF\xBD</p>"},
      {"<p>{{.}}</p>", Value("nothing to escape"), "<p>nothing to escape</p>"},
      {"<p>{{.}} and {{.}}</p>", Value(int64_t{7}), "<p>7 and 7</p>"},
      {"<a title=\"{{.}}\">", kHostileAttr, "<a title=\"&#34; onmouseover=x\">"},
      {"<a title='{{.}}'>", Value("' onmouseover=x"), "<a title='&#39; onmouseover=x'>"},
      {"<a title={{.}}>", kHostileAttr, "<a title=&#34;&#32;onmouseover&#61;x>"},
      {"<a title={{.}}>", Value(""), "<a title=" + P + ">"},
      {"<a title=x{{.}}>", Value("y z"), "<a title=xy&#32;z>"},
      {"<a title=\"{{.}}\"><b>{{.}}</b>", Value("<i>"),
       "<a title=\"&lt;i&gt;\"><b>&lt;i&gt;</b>"},
      // RCDATA bodies escape like text; the end tag in data stays text.
      {"<title>{{.}}</title>", Value("</title><script>"),
       "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<textarea>{{.}}</textarea>", Value("</textarea>x"),
       "<textarea>&lt;/textarea&gt;x</textarea>"},
      // Comments are left out, with what is printed inside them.
      {"a<!-- {{.}} -->b", Value("--><script>"), "ab"},
      // A "<" that opens no tag is written as a reference.
      {"1 < 2 {{.}}", Value("<"), "1 &lt; 2 &lt;"},
      {"<!DOCTYPE html><p>{{.}}", Value("x"), "<!DOCTYPE html><p>x"},
  });
}

TEST(EscEscape, NamesFromData) {
  checkRows({
      {"<input {{.}}=\"x\">", Value("onclick"), "<input " + P + "=\"x\">"},
      {"<input {{.}}=\"x\">", Value("href"), "<input " + P + "=\"x\">"},
      {"<input {{.}}=\"x\">", Value("Checked"), "<input checked=\"x\">"},
      {"<input {{.}}>", Value("a=b"), "<input " + P + ">"},
      {"<input type=checkbox {{.}}>", Value("checked"), "<input type=checkbox checked>"},
      {"<input x {{.}}>", Value("style"), "<input x " + P + ">"},
      {"<input {{if .}}checked{{end}} {{.}}>", Value("x"), "<input checked x>"},
      {"<a{{if .}} title=\"{{.}}\"{{end}}>", Value("t"), "<a title=\"t\">"},
  });
}

TEST(EscEscape, Urls) {
  checkRows({
      {"<a href=\"{{.}}\">", Value("javascript:alert(1)"), "<a href=\"#" + P + "\">"},
      {"<a href=\"{{.}}\">", Value("JAVASCRIPT:alert(1)"), "<a href=\"#" + P + "\">"},
      {"<a href='{{.}}'>", Value("vbscript:x"), "<a href='#" + P + "'>"},
      {"<a href={{.}}>", Value("javascript:alert(1)"), "<a href=#" + P + ">"},
      {"<img src=\"{{.}}\">", Value("data:text/html,<b>"), "<img src=\"#" + P + "\">"},
      {"<a href=\"{{.}}\">", Value("https://example.org/a b?q=1&r=\"2\""),
       "<a href=\"https://example.org/a%20b?q=1&amp;r=%222%22\">"},
      {"<a href=\"{{.}}\">", Value("mailto:me@example.org"), "<a href=\"mailto:me@example.org\">"},
      // A value after the start is never a scheme.
      {"<a href=\"/x/{{.}}\">", Value("javascript:alert(1)"), "<a href=\"/x/javascript:alert%281%29\">"},
      // urlenc output passes the path part unchanged.
      {"<a href=\"/browse/{{.}}\">", Value("My%20Disc%20%281%29.iso"),
       "<a href=\"/browse/My%20Disc%20%281%29.iso\">"},
      {"<a href=\"/raw/{{.}}\">", Value("R&D+x=1@y:z~"), "<a href=\"/raw/R&amp;D&#43;x=1@y:z~\">"},
      {"<a href=\"/raw/{{.}}\">", Value("a b/\xC3\xA9\"<"), "<a href=\"/raw/a%20b/%C3%A9%22%3C\">"},
      // Query and fragment: everything but unreserved bytes is encoded.
      {"<a href=\"/s?q={{.}}\">", Value("a b&c=d/e"), "<a href=\"/s?q=a%20b%26c%3Dd%2Fe\">"},
      {"<a href=\"/s#{{.}}\">", Value("x y"), "<a href=\"/s#x%20y\">"},
      {"<a href=\"/s?a={{.}}&amp;b={{.}}\">", Value("1+1"),
       "<a href=\"/s?a=1%2B1&amp;b=1%2B1\">"},
      {"<a href=/s?{{.}}>", Value("a b"), "<a href=/s?a%20b>"},
      {"<a data-href=\"{{.}}\">", Value("javascript:x"), "<a data-href=\"#" + P + "\">"},
      {"<img srcset=\"{{.}}\">", Value("/a.png 1x, javascript:x 2x"),
       "<img srcset=\"/a.png 1x,#" + P + "\">"},
  });
}

TEST(EscEscape, Scripts) {
  checkRows({
      {"<script>var s = \"{{.}}\";</script>", Value("</script><b>"),
       "<script>var s = \"\\u003c\\/script\\u003e\\u003cb\\u003e\";</script>"},
      {"<script>var s = '{{.}}';</script>", Value("it's"), "<script>var s = 'it\\u0027s';</script>"},
      {"<script>var v = {{.}};</script>", Value("a\"b</script>"),
       "<script>var v = \"a\\u0022b\\u003c/script\\u003e\";</script>"},
      {"<script>var v = {{.}};</script>", Value(int64_t{42}), "<script>var v =  42 ;</script>"},
      {"<script>var v = {{.}};</script>", Value(true), "<script>var v =  true ;</script>"},
      {"<script>var v = {{.}};</script>", Value(), "<script>var v =  null ;</script>"},
      {"<script>var v = {{.}};</script>",
       Value::record({{"Name", Value("<x>")}, {"Tags", Value::list({Value("a"), Value(1.5)})}}),
       "<script>var v = {\"Name\":\"\\u003cx\\u003e\",\"Tags\":[\"a\",1.5]};</script>"},
      {"<script>var r = /{{.}}/;</script>", Value("a.b"), "<script>var r = /a\\.b/;</script>"},
      // Inside "${ }" of a template literal a value is script code again.
      {"<script>var s = `n: ${ {{.}} }`;</script>", Value("a`b${"),
       "<script>var s = `n: ${ \"a\\u0060b${\" }`;</script>"},
      {"<script>var r = /{{.}}/;</script>", Value(""), "<script>var r = /(?:)/;</script>"},
      // A value is followed by a division, not a regexp.
      {"<script>var x = {{.}}/2;</script>", Value(int64_t{4}), "<script>var x =  4 /2;</script>"},
      // Comments and what is printed in them are left out.
      {"<script>a(); // {{.}}\nb();</script>", Value("x"), "<script>a(); \nb();</script>"},
      {"<script>a(/* {{.}} */);</script>", Value("*/ alert(1) /*"), "<script>a(  );</script>"},
      // Event handlers: a script literal, then escaped for the attribute.
      {"<a onclick=\"f({{.}})\">", Value("x\"y"), "<a onclick=\"f(&#34;x\\u0022y&#34;)\">"},
      {"<a onclick=\"f(&quot;{{.}}&quot;)\">", Value("\"); alert(1); //"),
       "<a onclick=\"f(&quot;\\u0022); alert(1); \\/\\/&quot;)\">"},
      {"<a onclick='f({{.}})'>", Value(int64_t{1}), "<a onclick='f( 1 )'>"},
      // A script element with a type the browser does not run is text.
      {"<script type=\"text/template\"><b>{{.}}</b></script>", Value("<i>"),
       "<script type=\"text/template\"><b>&lt;i&gt;</b></script>"},
      // A type that values or branches choose may name a script: the body
      // is escaped as one.
      {"<script type=\"{{.}}\">var x = {{.}};</script>", Value("text/javascript"),
       "<script type=\"text/javascript\">var x = \"text/javascript\";</script>"},
      {"<script type=\"{{if .}}text/javascript{{else}}text/plain{{end}}\">var x = {{.}};</script>",
       Value(int64_t{1}), "<script type=\"text/javascript\">var x =  1 ;</script>"},
  });
}

TEST(EscEscape, Styles) {
  checkRows({
      {"<p style=\"color: {{.}}\">", Value("red"), "<p style=\"color: red\">"},
      {"<p style=\"color: {{.}}\">", Value("expression(alert(1))"), "<p style=\"color: " + P + "\">"},
      {"<p style=\"color: {{.}}\">", Value("red; background: url(x)"), "<p style=\"color: " + P + "\">"},
      {"<style>p { color: {{.}} }</style>", Value("</style><script>"),
       "<style>p { color: " + P + " }</style>"},
      {"<style>p { font-family: \"{{.}}\" }</style>", Value("a\"b</style>"),
       "<style>p { font-family: \"a\\22 b\\3c\\2fstyle\\3e \" }</style>"},
      {"<p style=\"background: url({{.}})\">", Value("javascript:alert(1)"),
       "<p style=\"background: url(#" + P + ")\">"},
      {"<p style=\"background: url('/img/{{.}}')\">", Value("a b'c"),
       "<p style=\"background: url('/img/a%20b%27c')\">"},
      {"<style>/* {{.}} */p{}</style>", Value("*/ x"), "<style>  p{}</style>"},
  });
}

TEST(EscEscape, PredefinedEscapersMerge) {
  checkRows({
      // The page's own html is not applied a second time.
      {"<p>{{. | html}}</p>", Value("<a&b>"), "<p>&lt;a&amp;b&gt;</p>"},
      {"<p>{{html .}}</p>", Value("<a+b>"), "<p>&lt;a&#43;b&gt;</p>"},
      {"<p title=\"{{html . \"!\"}}\">", Value("<"), "<p title=\"&lt;!\">"},
      // urlquery stands in for the URL escaper.
      {"<a href=\"/s?q={{. | urlquery}}\">", Value("a b/c"), "<a href=\"/s?q=a&#43;b%2Fc\">"},
      {"<a href=\"/p/{{urlquery .}}\">", Value("a/b"), "<a href=\"/p/a%2Fb\">"},
      // In a place they do not fit they run, and ours follows.
      {"<script>var x = {{html .}};</script>", Value("<"), "<script>var x = \"\\u0026lt;\";</script>"},
  });
}

TEST(EscEscape, BranchesLoopsAndCalls) {
  Value items = Value::list({Value("a<"), Value("b")});
  checkRows({
      {"{{if .}}<b>{{.}}</b>{{else}}<i>none</i>{{end}}", Value("x&"), "<b>x&amp;</b>"},
      {"<a href=\"{{if .}}/a?{{else}}/b?{{end}}q={{.}}\">", Value("1 2"), "<a href=\"/a?q=1%202\">"},
      {"<p title={{if .}}{{.}}{{end}}>", Value("a b"), "<p title=a&#32;b>"},
      {"<ul>{{range .}}<li>{{.}}</li>{{end}}</ul>", items, "<ul><li>a&lt;</li><li>b</li></ul>"},
      {"<script>var a = [{{range .}}{{.}},{{end}}];</script>", items,
       "<script>var a = [\"a\\u003c\",\"b\",];</script>"},
      // Every pass of a loop is escaped for where any pass can start.
      {"<a href=\"{{range .}}{{.}}/{{end}}\">", Value::list({Value("javascript:x"), Value("a b")}),
       "<a href=\"#" + P + "/a%20b/\">"},
      {"<a href=\"/s?{{range .}}q={{.}}&amp;{{end}}\">", items, "<a href=\"/s?q=a%3C&amp;q=b&amp;\">"},
      {"<script>var a = 1{{range .}}/2{{end}};</script>", items, "<script>var a = 1/2/2;</script>"},
      {"{{range .}}{{if eq . \"b\"}}{{break}}{{end}}<i>{{.}}</i>{{end}}", items, "<i>a&lt;</i>"},
      {"{{range .}}{{if eq . \"a<\"}}{{continue}}{{end}}<i>{{.}}</i>{{end}}", items, "<i>b</i>"},
      {"{{with .}}<b title=\"{{.}}\">{{else}}<b>{{end}}</b>", Value("\""), "<b title=\"&#34;\"></b>"},
      // A called template is escaped in the caller's context, per context.
      {"{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .}}\">{{template \"v\" .}}</a>"
       "<script>var x = {{template \"v\" .}};</script>",
       Value("javascript:<x>"),
       "<a href=\"#" + P + "\">javascript:&lt;x&gt;</a><script>var x = \"javascript:\\u003cx\\u003e\";</script>"},
      {"{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}{{.}}\">", Value("javascript:x"),
       "<a href=\"#" + P + "\">"},
      // Recursion: the called template's output context is found first.
      {"{{define \"r\"}}{{if .}}<b>{{index . 0}}{{template \"r\" (slice . 1)}}</b>{{end}}{{end}}"
       "{{template \"r\" .}}",
       items, "<b>a&lt;<b>b</b></b>"},
      {"{{$x := .}}<p>{{$x}}</p>", Value("<"), "<p>&lt;</p>"},
  });
}

TEST(EscEscape, EscapingErrors) {
  struct Bad {
    std::string src;
    std::string want;  // a part of the error text
  };
  const Bad rows[] = {
      {"<p>\n{{if .}}<a{{else}}<b>{{end}}\n</p>", "page.html:2: {{if}} branches end in different contexts"},
      {"{{with .}}<a href=\"{{end}}\">", "page.html:1: {{with}} branches end in different contexts"},
      {"<ul>\n\n{{range .}}<script>\"{{end}}</ul>", "page.html:3: on range loop re-entry: {{range}} branches end in different contexts"},
      {"{{range .}}<a {{if .}}{{break}}{{end}}>{{end}}", "at range loop break"},
      {"<script>{{range .}}/x/{{end}}</script>", "'/' could start a division or a regexp"},
      {"<a href=\"/s{{range .}}{{.}}?{{end}}\">", "appears in an ambiguous context within a URL"},
      {"<a href=\"", "page.html: ends in a non-text context: url_dq_urlAttr"},
      {"<script>var x = `{{.}}`</script>", "appears in a JS template literal"},
      {"<a href=\"{{if .}}/x?{{end}}{{.}}\">", "appears in an ambiguous context within a URL"},
      {"<p>{{html . | printf \"%s\"}}</p>", "predefined escaper \"html\" disallowed"},
      {"<p>\n<a title=x\"y>", "page.html:2: '\"' in unquoted attribute value"},
      {"<script>var a = {{if .}}b{{else}}+{{end}}/c/</script>", "'/' could start a division or a regexp"},
      {"{{template \"missing\"}}", "no such template \"missing\""},
      // Only whole names come from data: "h" + "ref" is an href unchecked.
      {"<a h{{.}}=\"x\">", "would continue a tag or attribute name"},
      {"<scr{{.}}>", "would continue a tag or attribute name"},
      {"<a {{.}}ref=\"x\">", "text would continue a tag or attribute name"},
      {"<a {{.}}{{.}}>", "would continue a tag or attribute name"},
      {"{{define \"d\"}}{{if .}}<a{{else}}<b>{{end}}{{end}}{{template \"d\"}}",
       "d:1: {{if}} branches end in different contexts"},
  };
  for (const Bad& b : rows) {
    TreeMap trees = parseAll(b.src);
    ASSERT_FALSE(trees.empty()) << b.src;
    std::string before;
    for (auto& [k, t] : trees) before += k + "=" + t->str() + ";";
    auto r = escapeTemplate(trees, "page.html");
    ASSERT_FALSE(r.ok()) << b.src;
    EXPECT_NE(r.error().text().find(b.want), std::string::npos) << b.src << "\n got: " << r.error().text();
    // A failure leaves every tree as it was.
    std::string after;
    for (auto& [k, t] : trees) after += k + "=" + t->str() + ";";
    EXPECT_EQ(after, before) << b.src;
  }
}

TEST(EscEscape, DeepCallChainsFailCleanly) {
  std::string src;
  const int n = 1100;
  for (int i = 0; i < n; ++i)
    src += "{{define \"t" + std::to_string(i) + "\"}}<b>{{template \"t" + std::to_string(i + 1) + "\" .}}{{end}}";
  src += "{{define \"t" + std::to_string(n) + "\"}}{{.}}{{end}}<a title=\"{{template \"t0\" .}}\">";
  TreeMap trees = parseAll(src);
  ASSERT_FALSE(trees.empty());
  size_t before = trees.size();
  auto r = escapeTemplate(trees, "page.html");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("nested too deeply"), std::string::npos) << r.error().text();
  EXPECT_EQ(trees.size(), before);
}

// Every {{template}} call that a prepared page runs knows its tree, so a
// prepared page never looks a name up.
void collectCalls(const Node* n, std::vector<const TemplateNode*>& out) {
  if (!n) return;
  switch (n->type) {
    case NodeType::List:
      for (auto& c : static_cast<const ListNode*>(n)->nodes) collectCalls(c.get(), out);
      break;
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: {
      auto* b = static_cast<const BranchNode*>(n);
      collectCalls(b->list.get(), out);
      collectCalls(b->elseList.get(), out);
      break;
    }
    case NodeType::Template:
      out.push_back(static_cast<const TemplateNode*>(n));
      break;
    default:
      break;
  }
}

TEST(EscEscape, PreparedCallsHaveTargets) {
  TreeMap trees = parseAll(
      "{{define \"a\"}}<i>{{.}}</i>{{template \"b\" .}}{{end}}"
      "{{define \"b\"}}{{.}}{{end}}"
      "{{template \"a\" .}}<a title=\"{{template \"b\" .}}\">{{if .}}{{template \"a\" .}}{{end}}</a>");
  ASSERT_TRUE(escapeTemplate(trees, "page.html").ok());
  std::vector<const TemplateNode*> calls;
  collectCalls(trees.at("page.html")->root.get(), calls);
  size_t seen = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const TemplateNode* c = calls[i];
    ASSERT_NE(c->target, nullptr) << c->name;
    bool found = false;
    for (auto& [k, t] : trees) found = found || t.get() == c->target;
    EXPECT_TRUE(found) << c->name;
    // Follow into called trees once.
    if (seen++ < 16) collectCalls(c->target->root.get(), calls);
  }
  EXPECT_GE(calls.size(), 4u);
  // The attribute's copy of "b" is a tree of its own.
  EXPECT_EQ(trees.count("b"), 1u);
  EXPECT_GE(trees.size(), 4u);
}

}  // namespace
}  // namespace tw::tmpl
