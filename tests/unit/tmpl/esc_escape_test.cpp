// The escaping pass end to end: markup and a value in, exact page out.
#include <gtest/gtest.h>

#include <string>

#include "tmpl/esc_funcs.h"
#include "tmpl/escape.h"
#include "tmpl/parse.h"
#include "tmpl/tmpl.h"

namespace tw::tmpl {
namespace {

// Kept as a std::string so that rows can join it to literals with +, as in "#" + P for a URL whose
// scheme is refused.
const std::string P(esc::kPlaceholder);

// When execution fails, out still holds whatever had reached the sink by then, so err has to be
// read first. After a parse failure out is empty and err starts with "parse: ".
struct Rendered {
  std::string out;
  std::string err;  // escaping or execution error, empty on success
};

// One source can give several trees, the page itself and those of its {{define}} blocks, so they
// are keyed by their own names. The result goes straight into escapeTemplate, which lets a test
// look at the trees before and after. A parse error is recorded as a test failure and gives an
// empty map, so callers must check for that before they go on.
TreeMap parseAll(std::string_view src) {
  TreeMap trees;
  auto r = parseTemplate("page.html", src, FuncMap{});
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  if (!r.ok()) return trees;
  for (auto& t : *r) {
    std::string name = t->name;
    // Ownership of the tree passes to the map here. If two trees had the same name, the later one
    // would replace the earlier.
    trees[name] = std::move(t);
  }
  return trees;
}

// Takes a page the whole way through a Set: parse, then execute, which also reports escaping
// errors. The Set is new on each call, so the definitions and prepared pages of one row cannot
// reach the next.
Rendered render(std::string_view src, const Value& data) {
  Set set(FuncMap{});
  if (auto r = set.parse("page.html", src); !r) return {"", "parse: " + r.error().text()};
  StringSink sink;
  auto r = set.execute(sink, "page.html", data);
  return {sink.str, r ? "" : r.error().text()};
}

// The whole page is compared byte for byte, so padding added by an escaper counts too. In "var v =
// 42 ;" the second space before 42 and the one after it come with the value, not from the
// template.
struct Row {
  std::string src;
  Value data;
  std::string want;
};

// A wrong row is reported with its template and value, and the rows after it still run. The error
// is compared before the output because a page that stopped early also has the wrong text, and the
// error tells why.
void checkRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    Rendered got = render(r.src, r.data);
    EXPECT_EQ(got.err, "") << r.src;
    EXPECT_EQ(got.out, r.want) << r.src << " with " << toText(r.data);
  }
}

// The quote would end a double-quoted value and the rest would become an attribute of its own.
// Between double quotes it is enough to replace the quote; in an unquoted value the space and the
// "=" must be replaced as well, because a bare space already ends the value there.
const Value kHostileAttr("\" onmouseover=x");

// The first value is built with an explicit length of 8, since a plain C string would stop at its
// NUL byte. That byte comes out as the three bytes EF BF BD, the UTF-8 form of U+FFFD.
TEST(EscEscape, HtmlTextAndAttributes) {
  // An empty value in an unquoted attribute prints the placeholder. With nothing after "title=",
  // HTML would take the next word in the tag as the value. In title=x{{.}} the same escaper runs
  // in the middle of a value, so "y z" must still lose its bare space.
  checkRows({
      {.src = "<p>{{.}}</p>",
       .data = Value(std::string("<b>\"&'+\0", 8)),
       .want = "<p>&lt;b&gt;&#34;&amp;&#39;&#43;\xEF\xBF\xBD</p>"},
      {.src = "<p>{{.}}</p>", .data = Value("nothing to escape"), .want = "<p>nothing to escape</p>"},
      {.src = "<p>{{.}} and {{.}}</p>", .data = Value(int64_t{7}), .want = "<p>7 and 7</p>"},
      {.src = "<a title=\"{{.}}\">", .data = kHostileAttr, .want = "<a title=\"&#34; onmouseover=x\">"},
      {.src = "<a title='{{.}}'>",
       .data = Value("' onmouseover=x"),
       .want = "<a title='&#39; onmouseover=x'>"},
      {.src = "<a title={{.}}>", .data = kHostileAttr, .want = "<a title=&#34;&#32;onmouseover&#61;x>"},
      {.src = "<a title={{.}}>", .data = Value(""), .want = "<a title=" + P + ">"},
      {.src = "<a title=x{{.}}>", .data = Value("y z"), .want = "<a title=xy&#32;z>"},
      {.src = "<a title=\"{{.}}\"><b>{{.}}</b>",
       .data = Value("<i>"),
       .want = "<a title=\"&lt;i&gt;\"><b>&lt;i&gt;</b>"},
      // RCDATA bodies escape like text; the end tag in data stays text.
      {.src = "<title>{{.}}</title>",
       .data = Value("</title><script>"),
       .want = "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {.src = "<textarea>{{.}}</textarea>",
       .data = Value("</textarea>x"),
       .want = "<textarea>&lt;/textarea&gt;x</textarea>"},
      // Comments are left out, with what is printed inside them.
      {.src = "a<!-- {{.}} -->b", .data = Value("--><script>"), .want = "ab"},
      // A "<" that opens no tag is written as a reference.
      {.src = "1 < 2 {{.}}", .data = Value("<"), .want = "1 &lt; 2 &lt;"},
      {.src = "<!DOCTYPE html><p>{{.}}", .data = Value("x"), .want = "<!DOCTYPE html><p>x"},
  });
}

// A name decides how its value is read, and the markup after it was escaped without knowing that
// name. Names that would make the value a script, URL or style, such as onclick, href and style,
// therefore become the placeholder, as does "a=b", which is not a single name. Accepted names are
// lowercased: "Checked" prints checked.
TEST(EscEscape, NamesFromData) {
  checkRows({
      {.src = "<input {{.}}=\"x\">", .data = Value("onclick"), .want = "<input " + P + "=\"x\">"},
      {.src = "<input {{.}}=\"x\">", .data = Value("href"), .want = "<input " + P + "=\"x\">"},
      {.src = "<input {{.}}=\"x\">", .data = Value("Checked"), .want = "<input checked=\"x\">"},
      {.src = "<input {{.}}>", .data = Value("a=b"), .want = "<input " + P + ">"},
      {.src = "<input type=checkbox {{.}}>",
       .data = Value("checked"),
       .want = "<input type=checkbox checked>"},
      {.src = "<input x {{.}}>", .data = Value("style"), .want = "<input x " + P + ">"},
      {.src = "<input {{if .}}checked{{end}} {{.}}>", .data = Value("x"), .want = "<input checked x>"},
      {.src = "<a{{if .}} title=\"{{.}}\"{{end}}>", .data = Value("t"), .want = "<a title=\"t\">"},
  });
}

// The place of a value inside the URL picks its escaper. At the start the scheme is checked, and a
// refused URL becomes "#" and the placeholder. In the path reserved characters stay, while after
// "?" or "#" they are encoded: "a b&c=d/e" becomes a%20b%26c%3Dd%2Fe.
TEST(EscEscape, Urls) {
  // Escaping for the attribute runs after the URL step. In "R&D+x=1@y:z~" the path step keeps "&"
  // and "+", and the attribute step then writes them as &amp; and &#43;. In srcset each candidate
  // is judged by itself, so /a.png 1x survives while the refused one is replaced along with its
  // descriptor.
  checkRows({
      {.src = "<a href=\"{{.}}\">", .data = Value("javascript:alert(1)"), .want = "<a href=\"#" + P + "\">"},
      {.src = "<a href=\"{{.}}\">", .data = Value("JAVASCRIPT:alert(1)"), .want = "<a href=\"#" + P + "\">"},
      {.src = "<a href='{{.}}'>", .data = Value("vbscript:x"), .want = "<a href='#" + P + "'>"},
      {.src = "<a href={{.}}>", .data = Value("javascript:alert(1)"), .want = "<a href=#" + P + ">"},
      {.src = "<img src=\"{{.}}\">", .data = Value("data:text/html,<b>"), .want = "<img src=\"#" + P + "\">"},
      {.src = "<a href=\"{{.}}\">",
       .data = Value("https://example.org/a b?q=1&r=\"2\""),
       .want = "<a href=\"https://example.org/a%20b?q=1&amp;r=%222%22\">"},
      {.src = "<a href=\"{{.}}\">",
       .data = Value("mailto:me@example.org"),
       .want = "<a href=\"mailto:me@example.org\">"},
      // A value after the start is never a scheme.
      {.src = "<a href=\"/x/{{.}}\">",
       .data = Value("javascript:alert(1)"),
       .want = "<a href=\"/x/javascript:alert%281%29\">"},
      // urlenc output passes the path part unchanged.
      {.src = "<a href=\"/browse/{{.}}\">",
       .data = Value("My%20Disc%20%281%29.iso"),
       .want = "<a href=\"/browse/My%20Disc%20%281%29.iso\">"},
      {.src = "<a href=\"/raw/{{.}}\">",
       .data = Value("R&D+x=1@y:z~"),
       .want = "<a href=\"/raw/R&amp;D&#43;x=1@y:z~\">"},
      {.src = "<a href=\"/raw/{{.}}\">",
       .data = Value("a b/\xC3\xA9\"<"),
       .want = "<a href=\"/raw/a%20b/%C3%A9%22%3C\">"},
      // Query and fragment: everything but unreserved bytes is encoded.
      {.src = "<a href=\"/s?q={{.}}\">",
       .data = Value("a b&c=d/e"),
       .want = "<a href=\"/s?q=a%20b%26c%3Dd%2Fe\">"},
      {.src = "<a href=\"/s#{{.}}\">", .data = Value("x y"), .want = "<a href=\"/s#x%20y\">"},
      {.src = "<a href=\"/s?a={{.}}&amp;b={{.}}\">",
       .data = Value("1+1"),
       .want = "<a href=\"/s?a=1%2B1&amp;b=1%2B1\">"},
      {.src = "<a href=/s?{{.}}>", .data = Value("a b"), .want = "<a href=/s?a%20b>"},
      {.src = "<a data-href=\"{{.}}\">",
       .data = Value("javascript:x"),
       .want = "<a data-href=\"#" + P + "\">"},
      {.src = "<img srcset=\"{{.}}\">",
       .data = Value("/a.png 1x, javascript:x 2x"),
       .want = "<img srcset=\"/a.png 1x,#" + P + "\">"},
  });
}

// Inside quotes a value is escaped as part of the string, and where an expression is expected it
// becomes a complete literal with its own quotes. Numbers, true and null are padded with spaces
// instead, so they cannot run into the tokens beside them.
TEST(EscEscape, Scripts) {
  // An empty value in /{{.}}/ must print (?:), because two slashes in a row would start a line
  // comment. Dropping a line comment keeps its newline, which still separates the statements. In
  // the template literal row the value is a quoted string inside "${ }", so its backtick is
  // escaped while its own "${" has no meaning and stays.
  checkRows({
      {.src = "<script>var s = \"{{.}}\";</script>",
       .data = Value("</script><b>"),
       .want = "<script>var s = \"\\u003c\\/script\\u003e\\u003cb\\u003e\";</script>"},
      {.src = "<script>var s = '{{.}}';</script>",
       .data = Value("it's"),
       .want = "<script>var s = 'it\\u0027s';</script>"},
      {.src = "<script>var v = {{.}};</script>",
       .data = Value("a\"b</script>"),
       .want = "<script>var v = \"a\\u0022b\\u003c/script\\u003e\";</script>"},
      {.src = "<script>var v = {{.}};</script>",
       .data = Value(int64_t{42}),
       .want = "<script>var v =  42 ;</script>"},
      {.src = "<script>var v = {{.}};</script>",
       .data = Value(true),
       .want = "<script>var v =  true ;</script>"},
      {.src = "<script>var v = {{.}};</script>", .data = Value(), .want = "<script>var v =  null ;</script>"},
      {.src = "<script>var v = {{.}};</script>",
       .data = Value::record({{"Name", Value("<x>")}, {"Tags", Value::list({Value("a"), Value(1.5)})}}),
       .want = "<script>var v = {\"Name\":\"\\u003cx\\u003e\",\"Tags\":[\"a\",1.5]};</script>"},
      {.src = "<script>var r = /{{.}}/;</script>",
       .data = Value("a.b"),
       .want = "<script>var r = /a\\.b/;</script>"},
      // Inside "${ }" of a template literal a value is script code again.
      {.src = "<script>var s = `n: ${ {{.}} }`;</script>",
       .data = Value("a`b${"),
       .want = "<script>var s = `n: ${ \"a\\u0060b${\" }`;</script>"},
      {.src = "<script>var r = /{{.}}/;</script>",
       .data = Value(""),
       .want = "<script>var r = /(?:)/;</script>"},
      // A value is followed by a division, not a regexp.
      {.src = "<script>var x = {{.}}/2;</script>",
       .data = Value(int64_t{4}),
       .want = "<script>var x =  4 /2;</script>"},
      // Comments and what is printed in them are left out.
      {.src = "<script>a(); // {{.}}\nb();</script>",
       .data = Value("x"),
       .want = "<script>a(); \nb();</script>"},
      {.src = "<script>a(/* {{.}} */);</script>",
       .data = Value("*/ alert(1) /*"),
       .want = "<script>a(  );</script>"},
      // Event handlers: a script literal, then escaped for the attribute.
      {.src = "<a onclick=\"f({{.}})\">",
       .data = Value("x\"y"),
       .want = "<a onclick=\"f(&#34;x\\u0022y&#34;)\">"},
      {.src = "<a onclick=\"f(&quot;{{.}}&quot;)\">",
       .data = Value("\"); alert(1); //"),
       .want = "<a onclick=\"f(&quot;\\u0022); alert(1); \\/\\/&quot;)\">"},
      {.src = "<a onclick='f({{.}})'>", .data = Value(int64_t{1}), .want = "<a onclick='f( 1 )'>"},
      // A script element with a type the browser does not run is text.
      {.src = "<script type=\"text/template\"><b>{{.}}</b></script>",
       .data = Value("<i>"),
       .want = "<script type=\"text/template\"><b>&lt;i&gt;</b></script>"},
      // A type that values or branches choose may name a script: the body
      // is escaped as one.
      {.src = "<script type=\"{{.}}\">var x = {{.}};</script>",
       .data = Value("text/javascript"),
       .want = "<script type=\"text/javascript\">var x = \"text/javascript\";</script>"},
      {.src = "<script type=\"{{if .}}text/javascript{{else}}text/plain{{end}}\">var x = {{.}};</script>",
       .data = Value(int64_t{1}),
       .want = "<script type=\"text/javascript\">var x =  1 ;</script>"},
  });
}

// A bare style value is accepted or refused as a whole: "red; background: url(x)" turns into the
// placeholder, with no part of "red" kept. Values in url() get the URL treatment, including the
// scheme check at the start.
TEST(EscEscape, Styles) {
  // In the font-family row the quote becomes \22 followed by a space, because the next letter b is
  // a hex digit and would be read as part of the escape. \2f needs no space before the s of style,
  // while \3e at the end of the value gets one, since template text follows it.
  checkRows({
      {.src = "<p style=\"color: {{.}}\">", .data = Value("red"), .want = "<p style=\"color: red\">"},
      {.src = "<p style=\"color: {{.}}\">",
       .data = Value("expression(alert(1))"),
       .want = "<p style=\"color: " + P + "\">"},
      {.src = "<p style=\"color: {{.}}\">",
       .data = Value("red; background: url(x)"),
       .want = "<p style=\"color: " + P + "\">"},
      {.src = "<style>p { color: {{.}} }</style>",
       .data = Value("</style><script>"),
       .want = "<style>p { color: " + P + " }</style>"},
      {.src = "<style>p { font-family: \"{{.}}\" }</style>",
       .data = Value("a\"b</style>"),
       .want = "<style>p { font-family: \"a\\22 b\\3c\\2fstyle\\3e \" }</style>"},
      {.src = "<p style=\"background: url({{.}})\">",
       .data = Value("javascript:alert(1)"),
       .want = "<p style=\"background: url(#" + P + ")\">"},
      {.src = "<p style=\"background: url('/img/{{.}}')\">",
       .data = Value("a b'c"),
       .want = "<p style=\"background: url('/img/a%20b%27c')\">"},
      {.src = "<style>/* {{.}} */p{}</style>", .data = Value("*/ x"), .want = "<style>  p{}</style>"},
  });
}

// Escaping html output again would show the reader the references: "<" would become &lt; and then
// &amp;lt;. After urlquery the attribute step still runs, so "a b/c" becomes a+b%2Fc and its "+"
// is then written as &#43;, which a browser reads back as "+".
TEST(EscEscape, PredefinedEscapersMerge) {
  checkRows({
      // The page's own html is not applied a second time.
      {.src = "<p>{{. | html}}</p>", .data = Value("<a&b>"), .want = "<p>&lt;a&amp;b&gt;</p>"},
      {.src = "<p>{{html .}}</p>", .data = Value("<a+b>"), .want = "<p>&lt;a&#43;b&gt;</p>"},
      {.src = "<p title=\"{{html . \"!\"}}\">", .data = Value("<"), .want = "<p title=\"&lt;!\">"},
      // urlquery stands in for the URL escaper.
      {.src = "<a href=\"/s?q={{. | urlquery}}\">",
       .data = Value("a b/c"),
       .want = "<a href=\"/s?q=a&#43;b%2Fc\">"},
      {.src = "<a href=\"/p/{{urlquery .}}\">", .data = Value("a/b"), .want = "<a href=\"/p/a%2Fb\">"},
      // In a place they do not fit they run, and ours follows.
      {.src = "<script>var x = {{html .}};</script>",
       .data = Value("<"),
       .want = "<script>var x = \"\\u0026lt;\";</script>"},
  });
}

// Where branches or loop passes meet, the text after them needs one context that fits every way of
// getting there. In the href loop the first value stands at the start of the URL and the second
// after a "/", so the scheme check applies in both passes and refuses the javascript one.
TEST(EscEscape, BranchesLoopsAndCalls) {
  // The first item needs escaping and the second does not. They also steer the loop rows: break at
  // "b" leaves just the first item, continue at "a<" just the second, and the recursive row ends
  // when slice has left an empty list.
  Value items = Value::list({Value("a<"), Value("b")});
  checkRows({
      {.src = "{{if .}}<b>{{.}}</b>{{else}}<i>none</i>{{end}}", .data = Value("x&"), .want = "<b>x&amp;</b>"},
      {.src = "<a href=\"{{if .}}/a?{{else}}/b?{{end}}q={{.}}\">",
       .data = Value("1 2"),
       .want = "<a href=\"/a?q=1%202\">"},
      {.src = "<p title={{if .}}{{.}}{{end}}>", .data = Value("a b"), .want = "<p title=a&#32;b>"},
      {.src = "<ul>{{range .}}<li>{{.}}</li>{{end}}</ul>",
       .data = items,
       .want = "<ul><li>a&lt;</li><li>b</li></ul>"},
      {.src = "<script>var a = [{{range .}}{{.}},{{end}}];</script>",
       .data = items,
       .want = "<script>var a = [\"a\\u003c\",\"b\",];</script>"},
      // Every pass of a loop is escaped for where any pass can start.
      {.src = "<a href=\"{{range .}}{{.}}/{{end}}\">",
       .data = Value::list({Value("javascript:x"), Value("a b")}),
       .want = "<a href=\"#" + P + "/a%20b/\">"},
      {.src = "<a href=\"/s?{{range .}}q={{.}}&amp;{{end}}\">",
       .data = items,
       .want = "<a href=\"/s?q=a%3C&amp;q=b&amp;\">"},
      {.src = "<script>var a = 1{{range .}}/2{{end}};</script>",
       .data = items,
       .want = "<script>var a = 1/2/2;</script>"},
      {.src = "{{range .}}{{if eq . \"b\"}}{{break}}{{end}}<i>{{.}}</i>{{end}}",
       .data = items,
       .want = "<i>a&lt;</i>"},
      {.src = "{{range .}}{{if eq . \"a<\"}}{{continue}}{{end}}<i>{{.}}</i>{{end}}",
       .data = items,
       .want = "<i>b</i>"},
      {.src = "{{with .}}<b title=\"{{.}}\">{{else}}<b>{{end}}</b>",
       .data = Value("\""),
       .want = "<b title=\"&#34;\"></b>"},
      // A called template is escaped in the caller's context, per context.
      {.src = "{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .}}\">{{template \"v\" .}}</a>"
              "<script>var x = {{template \"v\" .}};</script>",
       .data = Value("javascript:<x>"),
       .want = "<a href=\"#" + P +
               "\">javascript:&lt;x&gt;</a><script>var x = \"javascript:\\u003cx\\u003e\";</script>"},
      {.src = "{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}{{.}}\">",
       .data = Value("javascript:x"),
       .want = "<a href=\"#" + P + "\">"},
      // Recursion: the called template's output context is found first.
      {.src = "{{define \"r\"}}{{if .}}<b>{{index . 0}}{{template \"r\" (slice . 1)}}</b>{{end}}{{end}}"
              "{{template \"r\" .}}",
       .data = items,
       .want = "<b>a&lt;<b>b</b></b>"},
      {.src = "{{$x := .}}<p>{{$x}}</p>", .data = Value("<"), .want = "<p>&lt;</p>"},
  });
}

// These templates parse but cannot be escaped, mostly because one spot could be in two contexts.
// In the script row with {{if}}, the "/" after b would be a division and after + the start of a
// regexp, so escapeTemplate has to refuse instead of choosing.
TEST(EscEscape, EscapingErrors) {
  // want is searched for as a substring, so a row can leave out the position. Rows that give one
  // pin the template name and line too, such as page.html:3 for a {{range}} after two newlines, or
  // d:1 for a fault inside a called template.
  struct Bad {
    std::string src;
    std::string want;  // a part of the error text
  };
  const Bad rows[] = {
      {"<p>\n{{if .}}<a{{else}}<b>{{end}}\n</p>", "page.html:2: {{if}} branches end in different contexts"},
      {"{{with .}}<a href=\"{{end}}\">", "page.html:1: {{with}} branches end in different contexts"},
      {"<ul>\n\n{{range .}}<script>\"{{end}}</ul>",
       "page.html:3: on range loop re-entry: {{range}} branches end in different contexts"},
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
    // The error under test must come from the escaping pass, so a source that fails to parse ends
    // the test here.
    ASSERT_FALSE(trees.empty()) << b.src;
    std::string before;
    // Names are recorded along with the printed trees. A tree added, removed or renamed by the
    // failed pass then changes the text just as an edited node does.
    for (auto& [k, t] : trees) before += k + "=" + t->str() + ";";
    // Called directly and not through a Set, because the trees it works on in place have to be
    // looked at afterwards.
    auto r = escapeTemplate(trees, "page.html");
    // An ASSERT, since the next line reads error(), which a successful result does not have.
    ASSERT_FALSE(r.ok()) << b.src;
    EXPECT_NE(r.error().text().find(b.want), std::string::npos) << b.src << "\n got: " << r.error().text();
    // A failure leaves every tree as it was.
    std::string after;
    for (auto& [k, t] : trees) after += k + "=" + t->str() + ";";
    EXPECT_EQ(after, before) << b.src;
  }
}

// A long chain of calls has to end in an ordinary error, not in a stack overflow. The page calls
// t0, each template calls the next, and t1100 prints the value.
TEST(EscEscape, DeepCallChainsFailCleanly) {
  std::string src;
  // This has to stay above the nesting depth the escaper accepts; if that limit is raised past it,
  // the test no longer reaches the error.
  const int n = 1100;
  for (int i = 0; i < n; ++i)
    src += "{{define \"t" + std::to_string(i) + "\"}}<b>{{template \"t" + std::to_string(i + 1) +
           "\" .}}{{end}}";
  // The page calls t0 inside a title attribute, a context other than the text in which a
  // definition stands by itself. The <b> in each body is therefore just part of the attribute
  // value.
  src += "{{define \"t" + std::to_string(n) + "\"}}{{.}}{{end}}<a title=\"{{template \"t0\" .}}\">";
  TreeMap trees = parseAll(src);
  ASSERT_FALSE(trees.empty());
  size_t before = trees.size();
  auto r = escapeTemplate(trees, "page.html");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("nested too deeply"), std::string::npos) << r.error().text();
  // Templates called in another context get trees of their own, as PreparedCallsHaveTargets shows.
  // An unchanged count means that none of them is left behind after the failure.
  EXPECT_EQ(trees.size(), before);
}

// Every {{template}} call that a prepared page runs knows its tree, so a
// prepared page never looks a name up.
void collectCalls(const Node* n, std::vector<const TemplateNode*>& out) {
  // Lets the branch case below pass both of its lists without checking them, even when there is no
  // {{else}} list.
  if (!n) return;
  switch (n->type) {
    case NodeType::List:
      for (auto& c : static_cast<const ListNode*>(n)->nodes) collectCalls(c.get(), out);
      break;
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: {
      // The casts in this function are unchecked and rely on type matching the node's real class.
      // The three kinds grouped here share BranchNode, with one body and one else list.
      auto* b = static_cast<const BranchNode*>(n);
      collectCalls(b->list.get(), out);
      collectCalls(b->elseList.get(), out);
      break;
    }
    // The call is noted but its target is not entered, so the walk ends even when templates call
    // themselves. Following targets is left to the caller.
    case NodeType::Template: out.push_back(static_cast<const TemplateNode*>(n)); break;
    default: break;
  }
}

// The page calls "a" twice in text and "b" once in an attribute, while "a" calls "b" in text. So
// "b" is needed in two contexts and one tree cannot serve both.
TEST(EscEscape, PreparedCallsHaveTargets) {
  TreeMap trees = parseAll(
      "{{define \"a\"}}<i>{{.}}</i>{{template \"b\" .}}{{end}}"
      "{{define \"b\"}}{{.}}{{end}}"
      "{{template \"a\" .}}<a title=\"{{template \"b\" .}}\">{{if .}}{{template \"a\" .}}{{end}}</a>");
  ASSERT_TRUE(escapeTemplate(trees, "page.html").ok());
  std::vector<const TemplateNode*> calls;
  collectCalls(trees.at("page.html")->root.get(), calls);
  size_t seen = 0;
  // The list grows while it is walked, so the loop uses an index and reads size() again each time;
  // iterators could be invalidated by the push_back in collectCalls.
  for (size_t i = 0; i < calls.size(); ++i) {
    const TemplateNode* c = calls[i];
    // Must stop the test, because the target is dereferenced below.
    ASSERT_NE(c->target, nullptr) << c->name;
    bool found = false;
    // Compares addresses, not names: the target has to be a tree that the map owns, or nothing
    // here would show that it lives as long as the page.
    for (auto& [k, t] : trees) found = found || t.get() == c->target;
    EXPECT_TRUE(found) << c->name;
    // Follow into called trees once.
    if (seen++ < 16) collectCalls(c->target->root.get(), calls);
  }
  // Three calls come from the page and each of the two calls to "a" adds its own call to "b",
  // which makes five. All of them fit under the limit of sixteen followed calls, which is there to
  // end the loop if templates were recursive.
  EXPECT_GE(calls.size(), 4u);
  // The attribute's copy of "b" is a tree of its own.
  EXPECT_EQ(trees.count("b"), 1u);
  // The page, "a", "b" and the copy of "b" for the attribute make four.
  EXPECT_GE(trees.size(), 4u);
}

}  // namespace
}  // namespace tw::tmpl
