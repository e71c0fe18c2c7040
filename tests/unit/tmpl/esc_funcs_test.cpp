// The escaping functions on plain values: exact output per escaper.
#include "tmpl/esc_funcs.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::tmpl::esc {
namespace {

// Gives back the escaped text whichever way escapeText answers: true means the result is in out,
// false means the text needs no change and out is not to be read. An escaper that wrongly answers
// false shows up as the raw input in the comparison. One that answers true with an identical copy
// still passes here, so a test that cares about the flag has to call escapeText itself.
std::string run(Escaper e, std::string_view s) {
  // Starts non-empty so that an escaper that answers true without writing, or that appends instead
  // of replacing, leaves "untouched" in the result and fails the row.
  std::string out = "untouched";
  return escapeText(e, s, out) ? out : std::string(s);
}

struct Row {
  Escaper e;
  // A std::string and not a char pointer, because some rows hold a NUL byte. Those rows must pass
  // the length, as in std::string("a\0b", 3); built from the bare literal, the text would end
  // after "a".
  std::string in;
  std::string want;
};

TEST(EscFuncs, TextTable) {
  const std::string P(kPlaceholder);
  // Rows are independent, so new ones can go anywhere. Two results worth tracing: in CssString
  // "<a" becomes "\3c a", since without the space the "a" would be read as a further hex digit,
  // while "'z" needs none and gives "\27z"; at the end of the text the space is written too. In
  // UrlNormalizer a "%" stays only before two hex digits, so "%20" is kept but "%zz" becomes
  // "%25zz". In a C++ literal a hex escape also swallows hex digits after it, hence the split
  // before "b" in the NUL row.
  const Row rows[] = {
      // Element text, RCDATA and quoted attributes: exactly these replacements.
      {.e = Escaper::Html, .in = "plain text, nothing to do", .want = "plain text, nothing to do"},
      {.e = Escaper::Html,
       .in = std::string("a\0b", 3),
       .want = "a\xEF\xBF\xBD"
               "b"},
      {.e = Escaper::Html, .in = "\"&'+<>", .want = "&#34;&amp;&#39;&#43;&lt;&gt;"},
      {.e = Escaper::Html, .in = "=` \t\n/", .want = "=` \t\n/"},
      {.e = Escaper::Rcdata, .in = "</title><b>", .want = "&lt;/title&gt;&lt;b&gt;"},
      {.e = Escaper::Attr, .in = "\" onmouseover=x", .want = "&#34; onmouseover=x"},
      // Unquoted values: white space, "=" and "`" too; empty is a placeholder.
      {.e = Escaper::NoSpace, .in = "\" onmouseover=x", .want = "&#34;&#32;onmouseover&#61;x"},
      {.e = Escaper::NoSpace, .in = "a\tb\nc`", .want = "a&#9;b&#10;c&#96;"},
      {.e = Escaper::NoSpace, .in = "", .want = P},
      // Names from data.
      {.e = Escaper::NameFilter, .in = "title", .want = "title"},
      {.e = Escaper::NameFilter, .in = "Title2", .want = "title2"},
      {.e = Escaper::NameFilter, .in = "onclick", .want = P},
      {.e = Escaper::NameFilter, .in = "href", .want = P},
      {.e = Escaper::NameFilter, .in = "style", .want = P},
      {.e = Escaper::NameFilter, .in = "data-x", .want = P},
      {.e = Escaper::NameFilter, .in = "a b", .want = P},
      {.e = Escaper::NameFilter, .in = "", .want = P},
      // The start of a URL.
      {.e = Escaper::UrlFilter, .in = "javascript:alert(1)", .want = "#" + P},
      {.e = Escaper::UrlFilter, .in = " javascript:alert(1)", .want = "#" + P},
      {.e = Escaper::UrlFilter, .in = "JavaScript:x", .want = "#" + P},
      {.e = Escaper::UrlFilter, .in = "data:text/html,x", .want = "#" + P},
      {.e = Escaper::UrlFilter, .in = "HTTPS://example.org/", .want = "HTTPS://example.org/"},
      {.e = Escaper::UrlFilter, .in = "mailto:a@b", .want = "mailto:a@b"},
      {.e = Escaper::UrlFilter, .in = "/path/with:colon", .want = "/path/with:colon"},
      {.e = Escaper::UrlFilter, .in = "relative", .want = "relative"},
      // Path: urlenc output and reserved characters pass, the rest is encoded.
      {.e = Escaper::UrlNormalizer, .in = "My%20Disc%20%281%29.iso", .want = "My%20Disc%20%281%29.iso"},
      {.e = Escaper::UrlNormalizer, .in = "R&D+x=1@y:z~", .want = "R&D+x=1@y:z~"},
      {.e = Escaper::UrlNormalizer, .in = "/a b/\"c\"<d>", .want = "/a%20b/%22c%22%3Cd%3E"},
      {.e = Escaper::UrlNormalizer, .in = "50%", .want = "50%25"},
      {.e = Escaper::UrlNormalizer, .in = "%zz", .want = "%25zz"},
      {.e = Escaper::UrlNormalizer, .in = "\xC3\xA9", .want = "%C3%A9"},
      {.e = Escaper::UrlNormalizer, .in = "it's (x)", .want = "it%27s%20%28x%29"},
      // Query and fragment: only unreserved bytes stay.
      {.e = Escaper::UrlEscaper, .in = "a-b.c_d~e", .want = "a-b.c_d~e"},
      {.e = Escaper::UrlEscaper, .in = "a b&c=d/e?f#g%", .want = "a%20b%26c%3Dd%2Fe%3Ff%23g%25"},
      {.e = Escaper::UrlEscaper, .in = "\xC3\xA9", .want = "%C3%A9"},
      // srcset candidates.
      {.e = Escaper::Srcset, .in = "/a.png 1x, /b\"c.png 2x", .want = "/a.png 1x, /b%22c.png 2x"},
      {.e = Escaper::Srcset, .in = "/img.png 1.5x", .want = "/img.png 1.5x"},
      {.e = Escaper::Srcset, .in = "javascript:x 1x, /ok.png", .want = "#" + P + ", /ok.png"},
      {.e = Escaper::Srcset, .in = "/a.png (x)", .want = "#" + P},
      // Inside script strings and regexps.
      {.e = Escaper::JsString, .in = "plain", .want = "plain"},
      {.e = Escaper::JsString, .in = "</script><b>", .want = "\\u003c\\/script\\u003e\\u003cb\\u003e"},
      {.e = Escaper::JsString, .in = "\"'\\`&=+", .want = "\\u0022\\u0027\\\\\\u0060\\u0026\\u003d\\u002b"},
      {.e = Escaper::JsString, .in = "a\nb\rc\td", .want = "a\\nb\\rc\\td"},
      {.e = Escaper::JsString, .in = std::string("\0\x1f", 2), .want = "\\u0000\\u001f"},
      {.e = Escaper::JsString, .in = "x\xE2\x80\xA8y\xE2\x80\xA9", .want = "x\\u2028y\\u2029"},
      {.e = Escaper::JsRegexp, .in = "a.b*c", .want = "a\\.b\\*c"},
      {.e = Escaper::JsRegexp, .in = "(x)[y]{z}|^$?-", .want = "\\(x\\)\\[y\\]\\{z\\}\\|\\^\\$\\?\\-"},
      {.e = Escaper::JsRegexp, .in = "/", .want = "\\/"},
      {.e = Escaper::JsRegexp, .in = "", .want = "(?:)"},
      // Style values: only harmless tokens.
      {.e = Escaper::CssValue, .in = "red", .want = "red"},
      {.e = Escaper::CssValue, .in = "10px solid #fff", .want = "10px solid #fff"},
      {.e = Escaper::CssValue, .in = "Times New Roman", .want = "Times New Roman"},
      {.e = Escaper::CssValue, .in = "expression(x)", .want = P},
      {.e = Escaper::CssValue, .in = "eXpReSsIoN", .want = P},
      {.e = Escaper::CssValue, .in = "e\\78pression", .want = P},
      {.e = Escaper::CssValue, .in = "url(javascript:x)", .want = P},
      {.e = Escaper::CssValue, .in = "red;background:x", .want = P},
      {.e = Escaper::CssValue, .in = "</style>", .want = P},
      {.e = Escaper::CssValue, .in = "a/*b", .want = P},
      {.e = Escaper::CssValue, .in = "-->", .want = P},
      {.e = Escaper::CssValue, .in = "-moz-binding", .want = P},
      // CSS strings: hex escapes, kept apart from following hex digits.
      {.e = Escaper::CssString, .in = "Arial", .want = "Arial"},
      {.e = Escaper::CssString, .in = "a\"b", .want = "a\\22 b"},
      {.e = Escaper::CssString, .in = "</style>", .want = "\\3c\\2fstyle\\3e "},
      {.e = Escaper::CssString, .in = "<a", .want = "\\3c a"},
      {.e = Escaper::CssString, .in = "x\\y", .want = "x\\\\y"},
      {.e = Escaper::CssString, .in = "(a)", .want = "\\28 a\\29 "},
      {.e = Escaper::CssString, .in = "'z", .want = "\\27z"},
      // Comments print nothing.
      {.e = Escaper::Comment, .in = "--> <script>", .want = ""},
  };
  for (const Row& r : rows) {
    // EXPECT and not ASSERT, so one bad row doesn't hide the others; the message names the escaper
    // and input because the line number is the same for all rows.
    EXPECT_EQ(run(r.e, r.in), r.want) << escaperName(r.e) << " on \"" << r.in << "\"";
  }
}

// Checks the flag and not the text: false says that no byte had to change. If "%" were encoded
// again here, "%2F" would turn into "%252F" and the link would name a different path.
TEST(EscFuncs, UrlencOutputPassesThePathUnchanged) {
  // Every byte urlenc can produce (its kept set plus %XX) is kept in a path.
  const std::string urlencOut = "ABCXYZabcxyz0189-._~$&+:=@%2F%3B%2C%3F%25%20%C3%A9";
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
  // A name without the prefix and a prefixed but unknown one both give null, so callers have to
  // check the pointer before using it.
  EXPECT_EQ(escaperByName("html"), nullptr);
  EXPECT_EQ(escaperByName("_escNope"), nullptr);
  // Walks the enum by number, which relies on the enumerators running from 0 without gaps and on
  // Count_ staying last. A new escaper placed before Count_ is covered without a change here.
  for (int i = 0; i < static_cast<int>(Escaper::Count_); ++i) {
    auto e = static_cast<Escaper>(i);
    // Compares addresses, not behaviour: a lookup by name must hand out the same Func object that
    // escaperFunc refers to. Going back from a Func pointer to its Escaper with escaperOf is
    // tested on these addresses as well.
    ASSERT_EQ(escaperByName(escaperName(e)), &escaperFunc(e));
    EXPECT_EQ(escaperName(e).substr(0, 4), "_esc");
  }
  // Non-text values are escaped by their printed form.
  Value args[] = {Value::list({Value("<a>"), Value(int64_t{1})})};
  auto r = escaperFunc(Escaper::Html)(args);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->asString(), "[&lt;a&gt; 1]");
  // EvalArgs joins its arguments as text: a space goes between the two numbers, but none before
  // the string, hence "1 2x".
  Value two[] = {Value(int64_t{1}), Value(int64_t{2}), Value("x")};
  auto j = escaperFunc(Escaper::EvalArgs)(two);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->asString(), "1 2x");
}

// Calling the functions one after another is the reference; appendEscaped, with and without a
// scratch, and escapeTail must produce the same bytes. A shortcut added to any of them has to keep
// this equality for all chains and values below.
TEST(EscFuncs, AppendEscapedMatchesCallingTheFunctions) {
  using E = Escaper;
  // Order within a chain matters, as each escaper works on the output of the one before. Through
  // {UrlNormalizer, Attr}, "/q?a=1&b=2+3" passes the first unchanged and leaves the second as
  // "/q?a=1&amp;b=2&#43;3". The empty chain stands for plain printing, and NoSpace on empty text
  // must still write the placeholder.
  const std::vector<std::vector<E>> chains = {{E::Html},
                                              {E::UrlFilter, E::UrlNormalizer, E::Attr},
                                              {E::UrlNormalizer, E::Attr},
                                              {E::UrlEscaper, E::Attr},
                                              {E::UrlEscaper, E::NoSpace},
                                              {E::JsValue, E::Attr},
                                              {E::JsString},
                                              {E::CssValue, E::NoSpace},
                                              {E::Comment},
                                              {E::NoSpace},
                                              {E::NameFilter},
                                              {}};
  // URL texts that a path keeps whole, all but the attribute's bytes, or
  // with escapes that are not (short, and past eight bytes).
  const Value values[] = {Value("plain"),
                          Value("javascript:<x> \"y\""),
                          Value(""),
                          Value(int64_t{5}),
                          Value::list({Value("a b"), Value()}),
                          Value("/d/Disc%20000_x-y.~!*,;:@[]$#=?/long/enough/path"),
                          Value("/q?a=1&b=2+3"),
                          Value("/long/enough/path/a%2Fb%zz%4"),
                          Value("it's/%41%"),
                          Value("unreserved-only_text.~")};
  // Declared outside the loops so that one scratch serves all chains and values; text left over
  // from an earlier call would show up in a later result.
  ChainScratch scratch;
  for (const auto& chain : chains) {
    for (const Value& v : values) {
      // The first escaper gets the value itself and not its text, which matters for JsValue: a
      // list must become a script array, not a quoted string. Later steps get the previous result.
      Value cur = v;
      for (E e : chain) {
        Value arg[] = {cur};
        auto r = escaperFunc(e)(arg);
        ASSERT_TRUE(r.ok());
        cur = *r;
      }
      std::string want = toText(cur);
      // The prefix proves that text already in the buffer is neither overwritten nor escaped.
      std::string got = "prefix:";
      appendEscaped(got, v, chain);
      EXPECT_EQ(got, "prefix:" + want) << toText(v) << " through " << chain.size();
      got = "prefix:";
      appendEscaped(got, v, chain, scratch);
      EXPECT_EQ(got, "prefix:" + want) << toText(v) << " through " << chain.size() << ", kept buffers";
      if (v.kind() == Kind::String) {
        // The same text escaped where it was written.
        got = "prefix:" + std::string(v.asString());
        // 7 is the length of "prefix:", the offset where the text to escape begins. Change both
        // together.
        escapeTail(got, 7, chain, scratch);
        EXPECT_EQ(got, "prefix:" + want) << toText(v) << " in place through " << chain.size();
      }
      for (E e : chain) EXPECT_EQ(escaperOf(&escaperFunc(e)), e);
    }
  }
  // Has the right signature but is not one of the escapers, so it must map to nothing instead of
  // to some default escaper.
  Func other = [](std::span<const Value>) -> tw::Result<Value> { return Value(); };
  EXPECT_EQ(escaperOf(&other), std::nullopt);
}

// The markup scan looks at sixteen bytes at a time, the last ones
// overlapping: each special byte, alone or in pairs, at every place of
// texts around those sizes, is found and replaced exactly once.
TEST(EscFuncs, MarkupScanFindsEveryPlace) {
  const std::pair<char, std::string> specials[] = {{'\0', "\xEF\xBF\xBD"}, {'"', "&#34;"}, {'&', "&amp;"},
                                                   {'\'', "&#39;"},        {'+', "&#43;"}, {'<', "&lt;"},
                                                   {'>', "&gt;"}};
  // Lengths below, at and just above one and two blocks of sixteen. With 17 bytes, blocks at 0-15
  // and 1-16 share fifteen bytes, so a special byte at 5 is seen twice but may be replaced only
  // once.
  for (size_t len : {1, 7, 15, 16, 17, 31, 32, 33, 40}) {
    const std::string plain(len, 'x');
    EXPECT_EQ(run(Escaper::Html, plain), plain);
    for (const auto& [c, repl] : specials) {
      for (size_t at = 0; at < len; at++) {
        std::string in = plain, want;
        in[at] = c;
        want = plain.substr(0, at) + repl + plain.substr(at + 1);
        EXPECT_EQ(run(Escaper::Html, in), want) << "length " << len << ", at " << at;
        // A second one further on, past the first sixteen.
        if (at + 17 < len) {
          // The second byte leaves sixteen plain ones between the two. With length 33 and at 15 it
          // lands on 32, the last byte, and substr(33) is then validly empty. Lengths up to 17
          // never get here.
          in[at + 17] = c;
          want = plain.substr(0, at) + repl + plain.substr(at + 1, 16) + repl + plain.substr(at + 18);
          EXPECT_EQ(run(Escaper::Html, in), want) << "length " << len << ", at " << at << " and " << at + 17;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tw::tmpl::esc
