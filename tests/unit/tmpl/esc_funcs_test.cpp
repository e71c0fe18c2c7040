// The escaping functions on plain values: exact output per escaper.
#include <gtest/gtest.h>

#include <string>

#include "tmpl/esc_funcs.h"

namespace tw::tmpl::esc {
namespace {

std::string run(Escaper e, std::string_view s) {
  std::string out = "untouched";
  return escapeText(e, s, out) ? out : std::string(s);
}

struct Row {
  Escaper e;
  std::string in;
  std::string want;
};

TEST(EscFuncs, TextTable) {
  const std::string P(kPlaceholder);
  const Row rows[] = {
      // Element text, RCDATA and quoted attributes: exactly these replacements.
      {Escaper::Html, "plain text, nothing to do", "plain text, nothing to do"},
      {Escaper::Html, std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {Escaper::Html, "\"&'+<>", "&#34;&amp;&#39;&#43;&lt;&gt;"},
      {Escaper::Html, "=` \t\n/", "=` \t\n/"},
      {Escaper::Rcdata, "</title><b>", "&lt;/title&gt;&lt;b&gt;"},
      {Escaper::Attr, "\" onmouseover=x", "&#34; onmouseover=x"},
      // Unquoted values: white space, "=" and "`" too; empty is a placeholder.
      {Escaper::NoSpace, "\" onmouseover=x", "&#34;&#32;onmouseover&#61;x"},
      {Escaper::NoSpace, "a\tb\nc`", "a&#9;b&#10;c&#96;"},
      {Escaper::NoSpace, "", P},
      // Names from data.
      {Escaper::NameFilter, "title", "title"},
      {Escaper::NameFilter, "Title2", "title2"},
      {Escaper::NameFilter, "onclick", P},
      {Escaper::NameFilter, "href", P},
      {Escaper::NameFilter, "style", P},
      {Escaper::NameFilter, "data-x", P},
      {Escaper::NameFilter, "a b", P},
      {Escaper::NameFilter, "", P},
      // The start of a URL.
      {Escaper::UrlFilter, "javascript:alert(1)", "#" + P},
      {Escaper::UrlFilter, " javascript:alert(1)", "#" + P},
      {Escaper::UrlFilter, "JavaScript:x", "#" + P},
      {Escaper::UrlFilter, "data:text/html,x", "#" + P},
      {Escaper::UrlFilter, "HTTPS://example.org/", "HTTPS://example.org/"},
      {Escaper::UrlFilter, "mailto:a@b", "mailto:a@b"},
      {Escaper::UrlFilter, "/path/with:colon", "/path/with:colon"},
      {Escaper::UrlFilter, "relative", "relative"},
      // Path: urlenc output and reserved characters pass, the rest is encoded.
      {Escaper::UrlNormalizer, "My%20Disc%20%281%29.iso", "My%20Disc%20%281%29.iso"},
      {Escaper::UrlNormalizer, "R&D+x=1@y:z~", "R&D+x=1@y:z~"},
      {Escaper::UrlNormalizer, "/a b/\"c\"<d>", "/a%20b/%22c%22%3Cd%3E"},
      {Escaper::UrlNormalizer, "50%", "50%25"},
      {Escaper::UrlNormalizer, "%zz", "%25zz"},
      {Escaper::UrlNormalizer, "\xC3\xA9", "%C3%A9"},
      {Escaper::UrlNormalizer, "it's (x)", "it%27s%20%28x%29"},
      // Query and fragment: only unreserved bytes stay.
      {Escaper::UrlEscaper, "a-b.c_d~e", "a-b.c_d~e"},
      {Escaper::UrlEscaper, "a b&c=d/e?f#g%", "a%20b%26c%3Dd%2Fe%3Ff%23g%25"},
      {Escaper::UrlEscaper, "\xC3\xA9", "%C3%A9"},
      // srcset candidates.
      {Escaper::Srcset, "/a.png 1x, /b\"c.png 2x", "/a.png 1x, /b%22c.png 2x"},
      {Escaper::Srcset, "/img.png 1.5x", "/img.png 1.5x"},
      {Escaper::Srcset, "javascript:x 1x, /ok.png", "#" + P + ", /ok.png"},
      {Escaper::Srcset, "/a.png (x)", "#" + P},
      // Inside script strings and regexps.
      {Escaper::JsString, "plain", "plain"},
      {Escaper::JsString, "</script><b>", "\\u003c\\/script\\u003e\\u003cb\\u003e"},
      {Escaper::JsString, "\"'\\`&=+", "\\u0022\\u0027\\\\\\u0060\\u0026\\u003d\\u002b"},
      {Escaper::JsString, "a\nb\rc\td", "a\\nb\\rc\\td"},
      {Escaper::JsString, std::string("\0\x1f", 2), "\\u0000\\u001f"},
      {Escaper::JsString, "x\xE2\x80\xA8y\xE2\x80\xA9", "x\\u2028y\\u2029"},
      {Escaper::JsRegexp, "a.b*c", "a\\.b\\*c"},
      {Escaper::JsRegexp, "(x)[y]{z}|^$?-", "\\(x\\)\\[y\\]\\{z\\}\\|\\^\\$\\?\\-"},
      {Escaper::JsRegexp, "/", "\\/"},
      {Escaper::JsRegexp, "", "(?:)"},
      // Style values: only harmless tokens.
      {Escaper::CssValue, "red", "red"},
      {Escaper::CssValue, "10px solid #fff", "10px solid #fff"},
      {Escaper::CssValue, "Times New Roman", "Times New Roman"},
      {Escaper::CssValue, "expression(x)", P},
      {Escaper::CssValue, "eXpReSsIoN", P},
      {Escaper::CssValue, "e\\78pression", P},
      {Escaper::CssValue, "url(javascript:x)", P},
      {Escaper::CssValue, "red;background:x", P},
      {Escaper::CssValue, "</style>", P},
      {Escaper::CssValue, "a/*b", P},
      {Escaper::CssValue, "-->", P},
      {Escaper::CssValue, "-moz-binding", P},
      // CSS strings: hex escapes, kept apart from following hex digits.
      {Escaper::CssString, "Arial", "Arial"},
      {Escaper::CssString, "a\"b", "a\\22 b"},
      {Escaper::CssString, "</style>", "\\3c\\2fstyle\\3e "},
      {Escaper::CssString, "<a", "\\3c a"},
      {Escaper::CssString, "x\\y", "x\\\\y"},
      {Escaper::CssString, "(a)", "\\28 a\\29 "},
      {Escaper::CssString, "'z", "\\27z"},
      // Comments print nothing.
      {Escaper::Comment, "--> <script>", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(run(r.e, r.in), r.want) << escaperName(r.e) << " on \"" << r.in << "\"";
  }
}

TEST(EscFuncs, UrlencOutputPassesThePathUnchanged) {
  // Every byte urlenc can produce (its kept set plus %XX) is kept in a path.
  const std::string urlencOut =
      "ABCXYZabcxyz0189-._~$&+:=@%2F%3B%2C%3F%25%20%C3%A9";
  std::string out;
  EXPECT_FALSE(escapeText(Escaper::UrlNormalizer, urlencOut, out));
}

TEST(EscFuncs, JsValueLiterals) {
  struct J {
    Value v;
    std::string want;
  };
  const J rows[] = {
      {Value(), " null "},
      {Value(true), " true "},
      {Value(false), " false "},
      {Value(int64_t{42}), " 42 "},
      {Value(int64_t{-7}), " -7 "},
      {Value(1.5), " 1.5 "},
      {Value(1e21), " 1e+21 "},
      {Value(1e-7), " 1e-7 "},
      {Value(100.0), " 100 "},
      {Value("it's \"x\""), "\"it\\u0027s \\u0022x\\u0022\""},
      {Value("</script><b>"), "\"\\u003c/script\\u003e\\u003cb\\u003e\""},
      {Value("a&b\\c\n\xE2\x80\xA8"), "\"a\\u0026b\\\\c\\n\\u2028\""},
      {Value("bad\xFF"), "\"bad\\ufffd\""},
      {Value::list({Value(int64_t{1}), Value("a"), Value()}), "[1,\"a\",null]"},
      {Value::map({{"b", Value(int64_t{2})}, {"a", Value(true)}}), "{\"a\":true,\"b\":2}"},
      {Value::record({{"Name", Value("x<")}, {"Size", Value(int64_t{3})}}),
       "{\"Name\":\"x\\u003c\",\"Size\":3}"},
      {Value(tw::Time::fromCivil(2024, 3, 5, 14, 7, 9, 500000000, -5 * 3600)),
       "\"2024-03-05T14:07:09.5-05:00\""},
      {Value(tw::Time::utc(0, 0)), "\"1970-01-01T00:00:00Z\""},
  };
  for (const J& r : rows) EXPECT_EQ(jsValue(r.v), r.want) << toText(r.v);
}

TEST(EscFuncs, FuncsByNameAndFastPath) {
  EXPECT_EQ(escaperByName("html"), nullptr);
  EXPECT_EQ(escaperByName("_escNope"), nullptr);
  for (int i = 0; i < static_cast<int>(Escaper::Count_); ++i) {
    auto e = static_cast<Escaper>(i);
    ASSERT_EQ(escaperByName(escaperName(e)), &escaperFunc(e));
    EXPECT_EQ(escaperName(e).substr(0, 4), "_esc");
  }
  // Non-text values are escaped by their printed form.
  Value args[] = {Value::list({Value("<a>"), Value(int64_t{1})})};
  auto r = escaperFunc(Escaper::Html)(args);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->asString(), "[&lt;a&gt; 1]");
  Value two[] = {Value(int64_t{1}), Value(int64_t{2}), Value("x")};
  auto j = escaperFunc(Escaper::EvalArgs)(two);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->asString(), "1 2x");
}

TEST(EscFuncs, AppendEscapedMatchesCallingTheFunctions) {
  using E = Escaper;
  const std::vector<std::vector<E>> chains = {
      {E::Html}, {E::UrlFilter, E::UrlNormalizer, E::Attr}, {E::UrlEscaper, E::NoSpace},
      {E::JsValue, E::Attr}, {E::JsString}, {E::CssValue, E::NoSpace}, {E::Comment}, {E::NoSpace},
      {E::NameFilter}, {}};
  const Value values[] = {Value("plain"), Value("javascript:<x> \"y\""), Value(""), Value(int64_t{5}),
                          Value::list({Value("a b"), Value()})};
  for (const auto& chain : chains) {
    for (const Value& v : values) {
      Value cur = v;
      for (E e : chain) {
        Value arg[] = {cur};
        auto r = escaperFunc(e)(arg);
        ASSERT_TRUE(r.ok());
        cur = *r;
      }
      std::string want = toText(cur);
      std::string got = "prefix:";
      appendEscaped(got, v, chain);
      EXPECT_EQ(got, "prefix:" + want) << toText(v) << " through " << chain.size();
      for (E e : chain) EXPECT_EQ(escaperOf(&escaperFunc(e)), e);
    }
  }
  Func other = [](std::span<const Value>) -> tw::Result<Value> { return Value(); };
  EXPECT_EQ(escaperOf(&other), std::nullopt);
}

}  // namespace
}  // namespace tw::tmpl::esc
