// How static markup moves the context, and how text nodes are rewritten.
#include "tmpl/esc_transition.h"

#include <gtest/gtest.h>

#include <string>

#include "tmpl/esc_entity.h"

namespace tw::tmpl::esc {
namespace {

// Checks how literal template text moves an escaping context and how that text is rewritten on the
// way. Scans start from a default Context, which stands for plain element text, and afterText
// returns the context that holds where the text ends, compared here by name or by field.
// rewriteText makes the same walk but also fills an output string and a flag that says whether to
// use it. The contexts made this way are then combined with join and nudge, while attrContent and
// decodeEntities are checked on bare strings.
TEST(EscTransition, ContextAfterMarkup) {
  struct Row {
    std::string text;
    std::string want;  // Context::name() of the context after it
  };
  // A name lists what sets the context apart: `url_dq_path_urlAttr` is a URL attribute in double
  // quotes, already inside its path. Attribute values are decoded before they are scanned, so
  // `/x&#63;` reaches the query part just as `/x?` does. After an operand such as `1` or `x++` a
  // slash divides (`js_div_script`); after `=` or `return` it opens a regular expression. Braces
  // inside `${` are counted, so `f({b: 1` gives `tmpl1` and the `}` of `{b: 1}` does not close the
  // substitution.
  const Row rows[] = {
      {"", "text"},
      {"Hello, world", "text"},
      {"a < b", "text"},
      {"<a", "attrName"},  // the name may go on in the next node
      {"<a ", "tag"},
      {"<a>", "text"},
      {"</a", "attrName"},
      {"<a title", "attrName"},
      {"<a title ", "afterName"},
      {"<a title=", "beforeValue"},
      {"<a title=\"", "attr_dq"},
      {"<a title='", "attr_sq"},
      {"<a title=x", "attr_uq"},
      {"<a title=\"x\"", "tag"},
      {"<a title=\"x\" ", "tag"},
      {"<a title=x ", "tag"},
      {"<a title=x>", "text"},
      {"<a href=\"", "url_dq_urlAttr"},
      {"<a HREF='", "url_sq_urlAttr"},
      {"<a href=\"/x", "url_dq_path_urlAttr"},
      {"<a href=\"/x?", "url_dq_query_urlAttr"},
      {"<a href=\"/x#", "url_dq_query_urlAttr"},
      {"<a href=\"/x&#63;", "url_dq_query_urlAttr"},
      {"<img src=", "beforeValue_urlAttr"},
      {"<img data-src=\"", "url_dq_urlAttr"},
      {"<x xlink:href=\"", "url_dq_urlAttr"},
      {"<x xmlns:foo=\"", "url_dq_urlAttr"},
      {"<a imgURL=\"", "url_dq_urlAttr"},
      {"<img srcset=\"", "srcset_dq_srcsetAttr"},
      {"<a onclick=\"", "js_dq_onAttr"},
      {"<a onclick=\"f(", "js_dq_onAttr"},
      {"<a onclick=\"x = &quot;", "jsDqStr_dq_onAttr"},
      {"<a onclick=\"x = &#39;", "jsSqStr_dq_onAttr"},
      {"<a style=\"", "css_dq_styleAttr"},
      {"<a style=\"color: ", "css_dq_styleAttr"},
      {"<a style=\"background: url(", "cssUrl_dq_styleAttr"},
      {"<a style='background: url(\"", "cssDqUrl_sq_styleAttr"},
      {"<!-- ", "htmlComment"},
      {"<!-- <a href=\" -->", "text"},
      {"<title>", "rcdata_title"},
      {"<title><b>", "rcdata_title"},
      {"<title>x</title>", "text"},
      {"<TEXTAREA>x</textarea >", "text"},
      {"<script>", "js_script"},
      {"<script>var x = ", "js_script"},
      {"<script>var x = 1", "js_div_script"},
      {"<script>x++", "js_div_script"},
      {"<script>return ", "js_script"},
      {"<script>a = \"", "jsDqStr_script"},
      {"<script>a = '</script>", "jsSqStr_script"},
      {"<script>a = \"x\"", "js_div_script"},
      {"<script>a = `", "jsTmplLit_script"},
      {"<script>a = `x ${", "js_tmpl0_script"},
      {"<script>a = `x ${ f({b: 1", "js_div_tmpl1_script"},
      {"<script>a = `x ${ {b: 1} } y", "jsTmplLit_script"},
      {"<script>a = `x ${ `in ${ \"}\" } ner` } y`; b = ", "js_script"},
      {"<script>a = `\\${ x", "jsTmplLit_script"},
      {"<script>x = /", "jsRegexp_script"},
      {"<script>x = /a[/]", "jsRegexp_script"},
      {"<script>x = /a/", "js_div_script"},
      {"<script>x / ", "js_script"},
      {"<script>// c", "jsLineCmt_script"},
      {"<script>// c\n", "js_script"},
      {"<script>/* c", "jsBlockCmt_script"},
      {"<script>/* c */", "js_script"},
      {"<script>x</script>", "text"},
      {"<script>x</SCRIPT>", "text"},
      {"<script type=\"text/template\">", "text"},
      {"<script type=\"text/javascript\">", "js_script"},
      {"<style>", "css_style"},
      {"<style>p { color: \"", "cssDqStr_style"},
      {"<style>p { color: '", "cssSqStr_style"},
      {"<style>/* x", "cssBlockCmt_style"},
      {"<style>p{}</style>", "text"},
      {"<style>a{background:url(/x?", "cssUrl_query_style"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(afterText(Context{}, r.text).name(), r.want) << r.text;
  }
}

// A fault has no separate channel: it comes back as a context in the Error state with err filled
// in. A tag or attribute name may be cut off by the end of the text and continue in the next node,
// but an escape sequence or a regular expression class may not.
TEST(EscTransition, BrokenMarkupIsAnError) {
  const std::string rows[] = {
      "<a title=x\"",              // quote inside an unquoted value
      "<a title=x=y",              // "=" inside an unquoted value
      "<a ti\"tle",                // quote inside a name
      "<script>a = \"x\\",         // escape cut off at the end of the text
      "<script>x = /[a",           // unfinished character class
      "<style>p { content: \"\\",  // escape cut off in CSS
  };
  for (const std::string& s : rows) {
    Context c = afterText(Context{}, s);
    EXPECT_EQ(c.state, State::Error) << s;
    // Only the presence of a message is checked, so its wording can change freely.
    EXPECT_FALSE(c.err.empty()) << s;
  }
}

TEST(EscTransition, TextRewrite) {
  struct Row {
    std::string text;
    std::string want;
  };
  // A `<` that opens no tag becomes `&lt;`, and HTML comments vanish. A script or style block
  // comment shrinks to one space, or to one newline if it spans lines, because a line break can
  // end a JavaScript statement and a missing gap could fuse two tokens. A line comment goes but
  // its newline stays. Inside a JavaScript string `</script>` is rewritten as `\x3C/script>`, so
  // it can't end the element.
  const Row rows[] = {
      {"<p>plain</p>", "<p>plain</p>"},
      {"a < b <3", "a &lt; b &lt;3"},
      {"<!DOCTYPE html><p>", "<!DOCTYPE html><p>"},
      {"x<!-- hidden -->y", "xy"},
      {"x<!-- a < b -->y<", "xy&lt;"},
      {"<title>a<b></title>", "<title>a&lt;b></title>"},
      {"<textarea></textarea><b>", "<textarea></textarea><b>"},
      {"<script>a = 1; // note\nb()</script>", "<script>a = 1; \nb()</script>"},
      {"<script>a /* x */ b</script>", "<script>a   b</script>"},
      {"<script>a /* x\n */ b</script>", "<script>a \n b</script>"},
      {"<script>s = '</script><b>'</script>", "<script>s = '\\x3C/script><b>'</script>"},
      // An end tag in a comment still ends the element.
      {"<script>// note</script><b>x</b>", "<script></script><b>x</b>"},
      {"<script>a /* note </script><b>x</b>", "<script>a  </script><b>x</b>"},
      {"<script><!-- old style --></script><p>", "<script></script><p>"},
      {"<style>p { /* c */ color: red }</style>", "<style>p {   color: red }</style>"},
      {"<a title=\"<!-- x -->\">", "<a title=\"<!-- x -->\">"},
  };
  for (const Row& r : rows) {
    std::string out;
    bool rewritten = false;
    Context c = rewriteText(Context{}, r.text, out, rewritten);
    ASSERT_NE(c.state, State::Error) << r.text << ": " << c.err;
    // The output counts only when the flag is set; otherwise the input text stands as it was.
    EXPECT_EQ(rewritten ? out : r.text, r.want) << r.text;
    // The flag has to be exact in both directions: set for changed text and clear for text that
    // needs no change.
    EXPECT_EQ(rewritten, r.text != r.want) << r.text;
  }
}

TEST(EscTransition, JoinAndNudge) {
  Context text;
  Context tag = afterText(text, "<a ");
  Context before = afterText(text, "<a title=");
  Context url = afterText(text, "<a href=\"");
  Context urlPath = afterText(text, "<a href=\"/x");
  Context js = afterText(text, "<script>");
  Context jsDiv = afterText(text, "<script>x");

  EXPECT_EQ(join(text, text), text);
  // A dead context adds nothing to a join, so the other arm's context wins unchanged.
  EXPECT_EQ(join(Context::inState(State::Dead), tag), tag);
  // Arms that differ only in how far the URL or the script has got still join; the detail in doubt
  // becomes Unknown instead of an error.
  EXPECT_EQ(join(url, urlPath).urlPart, UrlPart::Unknown);
  EXPECT_EQ(join(js, jsDiv).jsCtx, JsCtx::Unknown);
  // Arms in different states have no common context, so the join itself is the error.
  EXPECT_EQ(join(text, tag).state, State::Error);
  EXPECT_NE(join(text, tag).err.find("branches end in different contexts"), std::string::npos);
  // A value right after "=" starts an unquoted value, so the two arms of
  // <p title={{if .C}}{{.}}{{end}} agree.
  Context nudged = nudge(before);
  EXPECT_EQ(nudged.state, State::Attr);
  EXPECT_EQ(nudged.delim, Delim::SpaceOrTagEnd);
  EXPECT_EQ(join(nudged, before), nudged);
  // Inside a tag the next output would start an attribute name, so nudge moves there ahead of it.
  EXPECT_EQ(nudge(tag).state, State::AttrName);
}

TEST(EscTransition, AttributeKinds) {
  EXPECT_EQ(attrContent("href"), AttrContent::Url);
  EXPECT_EQ(attrContent("formaction"), AttrContent::Url);
  // The `data-` prefix is looked through: `data-href` is judged as `href` and `data-title` as
  // `title`.
  EXPECT_EQ(attrContent("data-href"), AttrContent::Url);
  EXPECT_EQ(attrContent("data-title"), AttrContent::Plain);
  // `imgsrc` is no standard attribute, yet a name that looks like it holds a URL is treated as
  // one.
  EXPECT_EQ(attrContent("imgsrc"), AttrContent::Url);
  EXPECT_EQ(attrContent("onload"), AttrContent::Script);
  EXPECT_EQ(attrContent("style"), AttrContent::Style);
  EXPECT_EQ(attrContent("srcset"), AttrContent::Srcset);
  EXPECT_EQ(attrContent("xmlns:svg"), AttrContent::Url);
  EXPECT_EQ(attrContent("class"), AttrContent::Plain);
}

TEST(EscTransition, EntityDecoding) {
  EXPECT_EQ(decodeEntities("f(&quot;x&quot;)"), "f(\"x\")");
  // Decimal and hexadecimal forms, either case of `x`, and a named entity without its semicolon
  // all give the same character.
  EXPECT_EQ(decodeEntities("&#60;&#x3C;&#X3c;&lt;&lt"), "<<<<<");
  EXPECT_EQ(decodeEntities("a&amp;b &sol;&quest;&num;"), "a&b /?#");
  // Unknown names and references without digits stay as written, while code point zero turns into
  // U+FFFD, the three bytes at the end.
  EXPECT_EQ(decodeEntities("&unknown; & &#; &#0;"), "&unknown; & &#; \xEF\xBF\xBD");
}

}  // namespace
}  // namespace tw::tmpl::esc
