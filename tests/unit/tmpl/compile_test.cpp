// Compiled pages against the tree walk: every shape the compiler takes, and
// every way it has to give up on (a value of another kind, a missing field,
// an argument of the wrong type), prints the same bytes and fails with the
// same words as a set that only walks its trees.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "tmpl/tmpl.h"

namespace tw::tmpl {
namespace {

struct Row {
  std::string Name;
  int64_t Size = 0;
  bool IsDir = false;
  tw::Time ModTime;
  std::string Ext;
};
TW_TMPL_RECORD(Row, Name, Size, IsDir, ModTime, Ext)

// Rows of one record type (a lasting table), so field slots are kept, then
// a record of its own with the same names in another order, which must not
// be read through the slots the rows left.
Value pageData() {
  std::vector<Value> items;
  items.push_back(toValue(Row{"Disc <1>.iso", 1536, false, testing::sampleTime(), ".png"}));
  items.push_back(
      toValue(Row{"games", 4096, true, tw::Time::fromCivil(2001, 12, 31, 23, 59, 59, 0, 3600), ""}));
  items.push_back(toValue(Row{"a&b.ISO", 0, false, tw::Time{}, ".jpg"}));
  items.push_back(Value::record({{"Ext", ".x"},
                                 {"Name", "odd one.iso"},
                                 {"Size", 7},
                                 {"IsDir", false},
                                 {"ModTime", testing::sampleTime()}}));
  items.push_back(Value::map({{"Name", "map.iso"}, {"Size", 1}}));
  items.push_back(Value("just text"));
  return Value::record({{"Title", "Lib \"x\""},
                        {"Items", Value::list(std::move(items))},
                        {"N", 3},
                        {"T", testing::sampleTime()},
                        {"Path", "a b/c?d"}});
}

// Every byte but letters as %XX: text that URL normalizing keeps.
void percentAll(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (std::isalpha(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += "0123456789ABCDEF"[c >> 4];
    out += "0123456789ABCDEF"[c & 15];
  }
}

FuncMap funcs() {
  FuncMap f = testing::sampleFuncs();
  f.emplace_back("pct", func([](std::string_view s) {
                   std::string out;
                   percentAll(out, s);
                   return out;
                 }));
  f.emplace_back("size", func([](int64_t n) { return std::to_string(n) + " B"; }));
  f.emplace_back("stem", func([](std::string_view s) { return std::string(s.substr(0, s.rfind('.'))); }));
  return f;
}

TextFuncMap textForms() {
  return {
      {"upper", TextFunc::of([](std::string& out, std::string_view s) {
         for (char c : s) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       })},
      {"size", TextFunc::of([](std::string& out, int64_t n) { out += std::to_string(n) + " B"; })},
      {"stem", TextFunc::of([](std::string& out, std::string_view s) { out += s.substr(0, s.rfind('.')); })},
      {"pct",
       TextFunc::of([](std::string& out, std::string_view s) { percentAll(out, s); }).givesNormalUrl()},
  };
}

testing::Run runIn(bool compile, const std::string& text, const Value& data) {
  Set set(funcs(), true, textForms(), compile);
  if (auto r = set.parse("p.html", text); !r) return {"", "parse: " + r.error().text()};
  testing::Run out;
  // The second run reuses the prepared page.
  for (int round = 0; round < 2; round++) {
    StringSink sink;
    auto r = set.execute(sink, "p.html", data);
    out = {sink.str, r ? "" : r.error().text()};
  }
  return out;
}

struct Case {
  const char* text;
  const char* want;  // the output, for the shapes whose bytes matter here
};

TEST(Compile, AgreesWithTheTreeWalk) {
  const Case cases[] = {
      // Fields, variables, literals, in text and in attributes.
      {"<p>{{.Title}}</p><a title=\"{{.Title}}\">{{$.N}}</a>{{\"<lit>\"}}{{42}}",
       "<p>Lib &#34;x&#34;</p><a title=\"Lib &#34;x&#34;\">3</a>&lt;lit&gt;42"},
      {"{{range .Items}}<b>{{.Name}}</b>{{end}}", nullptr},
      {"{{range $i, $e := .Items}}{{$i}}={{$e.Name}};{{end}}", nullptr},
      // Text forms, nested, on fields of every kind.
      {"{{range .Items}}<a href=\"/b/{{upper .Name}}\">{{size .Size}}</a>{{end}}", nullptr},
      {"{{range .Items}}{{upper (stem .Name)}}|{{upper (upper (printf \"%s-%s\" .Name .Ext))}}{{end}}",
       nullptr},
      {"{{upper .N}}", nullptr},
      // A URL text form: the normalizer is left out only where it comes first.
      {"{{range .Items}}<a href=\"/d/{{pct .Name}}?q={{pct .Name}}\" title=\"{{pct .Name}}\">"
       "<img src=\"{{pct .Name}}\" srcset=\"{{pct .Name}} 2x\">{{pct .Name}}</a>{{end}}",
       nullptr},
      {"<a href=\"/{{pct .Title}}\">", "<a href=\"/Lib%20%22x%22\">"},
      // Variables that only ever hold its text, and names that also hold others.
      {"{{$u := pct .Title}}{{range .Items}}{{$u = pct .Name}}<a href=\"/{{$u}}\">{{end}}", nullptr},
      {"{{$u := pct .Title}}{{$u = .Path}}<a href=\"/{{$u}}\">", "<a href=\"/a%20b/c?d\">"},
      {"{{$u := pct .Title}}{{if .N}}{{$u := .Path}}<a href=\"/{{$u}}\">{{end}}", "<a href=\"/a%20b/c?d\">"},
      {"{{$u := pct .Title}}{{range $u := .Items}}<a href=\"/{{$u}}\">{{end}}", nullptr},
      {"{{$u := pct .Title}}{{with $u := .Path}}<a href=\"/{{$u}}\">{{end}}", nullptr},
      {"{{$u := .Path}}{{if not .N}}{{$u := pct .Title}}{{$u}}{{else}}<a href=\"/{{$u}}\">{{end}}",
       "<a href=\"/a%20b/c?d\">"},
      {"{{$u := len .Items}}{{range .Items}}{{$u := pct .Name}}<a href=\"./{{$u}}\">{{end}}"
       "<a href=\"./{{$u}}\">",
       nullptr},
      {"{{range .Items}}{{$u := pct .Name}}{{range $.Items}}<a href=\"/{{$u}}\">{{$u = .Name}}{{end}}{{end}}",
       nullptr},
      {"{{$u := pct .Title}}{{template \"t\" $u}}{{define \"t\"}}{{$u := .}}<a href=\"/{{$u}}\">{{end}}",
       nullptr},
      {"{{size .Title}}", nullptr},
      {"{{upper (printf \"%d\" .N)}}{{printf \"%s%%\" .Title}}{{printf \"%s%s\" .Title}}", nullptr},
      // Times: layouts read once, .Unix, and what is not a time.
      {"{{range .Items}}<time datetime=\"{{.ModTime.Format \"2006-01-02T15:04:05Z07:00\"}}\">"
       "{{.ModTime.Format \"Jan _2 .000\"}}</time>{{.ModTime.Unix}};{{end}}",
       nullptr},
      {"{{.T.Format \"Monday 3:04PM MST\"}}|{{.Title.Format \"2006\"}}", nullptr},
      {"{{.T.Unix}}<script>var u = {{.T.Unix}};</script>", nullptr},
      // Conditions.
      {"{{range .Items}}{{if .IsDir}}D{{else if eq (printf \"%s.iso\" (stem .Name)) .Name}}I{{else}}-{{end}}"
       "{{if and .Size (or .Ext .IsDir)}}+{{end}}{{if not .Ext}}!{{end}}{{if ne .Size 0}}s{{end}}{{end}}",
       nullptr},
      {"{{if eq .N 3}}three{{end}}{{if eq .N \"3\"}}x{{end}}", nullptr},
      {"{{if eq .Title .N}}x{{end}}", nullptr},
      {"{{with .Path}}<a href=\"/{{.}}\">{{.}}</a>{{else}}none{{end}}{{with .Missing}}x{{end}}", nullptr},
      // Variables set and reset.
      {"{{$s := .Title}}{{range .Items}}{{$s = stem .Name}}{{$s}},{{end}}{{$s}}", nullptr},
      {"{{$n := 0}}{{range .Items}}{{$n = add1 $n}}{{end}}{{$n}}", nullptr},
      {"{{$u = .Title}}", nullptr},
      {"{{$r := .Items}}{{range .Items}}{{$r = stem .Name}}{{$r = upper $r}}{{$r}},{{end}}{{$r}}", nullptr},
      {"{{range .Items}}{{$e := .}}{{$e = $e.Name}}{{$e}};{{end}}", nullptr},
      {"{{$n := add1 .N}}{{$n = add1 $n}}{{$n}}{{$m := add1 .Title}}", nullptr},
      {"{{$x := \"a\"}}{{$x = fails .Title}}", nullptr},
      // Variables the walk declares, read and set by compiled statements, and
      // names that shadow or only share a length and first letter.
      {"{{$w := lt 1 2}}{{$v := printf \"%d\" 7}}{{if $w}}{{$v}}{{$w = .N}}{{$w}}{{end}}", "73"},
      {"{{$ab := 1}}{{$ac := 2}}{{range .Items}}{{$ab := .Name}}{{$ab}}/{{$ac}};{{end}}{{$ab}}", nullptr},
      // Flow and calls between templates.
      {"{{define \"row\"}}[{{.Name}}]{{end}}{{range .Items}}{{if .IsDir}}{{continue}}{{end}}"
       "{{template \"row\" .}}{{if eq .Name \"a&b.ISO\"}}{{break}}{{end}}{{end}}",
       nullptr},
      {"{{range .Nope}}x{{else}}empty{{end}}{{range 3}}{{.}}{{end}}", nullptr},
      // What only the general path can say.
      {"{{.Missing}}", nullptr},
      {"{{range .Items}}{{.Name.Size}}{{end}}", nullptr},
      {"{{fails .Title}}", nullptr},
  };
  const Value data = pageData();
  for (const Case& c : cases) {
    testing::Run compiled = runIn(true, c.text, data);
    testing::Run walked = runIn(false, c.text, data);
    EXPECT_EQ(compiled.out, walked.out) << c.text;
    EXPECT_EQ(compiled.err, walked.err) << c.text;
    if (c.want) {
      EXPECT_EQ(compiled.out, c.want) << c.text;
      EXPECT_EQ(compiled.err, "") << c.text;
    }
  }
}

TEST(Compile, TextFormsOnlyWhereTheTypeFits) {
  // The general form's error, word for word, where the text form declines.
  testing::Run r = runIn(true, "<p>{{upper .N}}</p>", pageData());
  EXPECT_EQ(r.out, "<p>");
  EXPECT_EQ(
      r.err,
      "template: p.html:1:5: executing \"p.html\" at <upper>: error calling upper: wrong type for value; "
      "expected string; got int64");
}

TEST(Compile, ManyThreadsPrepareAndRunOnePage) {
  Set set(funcs(), true, textForms());
  ASSERT_TRUE(set.parse("p.html", "{{range .Items}}<a href=\"/{{upper .Name}}\">{{.Name}}</a>{{end}}").ok());
  const Value data = pageData();
  std::vector<std::string> outs(8);
  std::vector<std::thread> threads;
  for (auto& o : outs) {
    threads.emplace_back([&set, &data, &o] {
      for (int i = 0; i < 50; i++) {
        StringSink s;
        (void)set.execute(s, "p.html", data);
        o = s.str;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outs) EXPECT_EQ(o, outs[0]);
  EXPECT_NE(outs[0].find("<a href=\"/DISC%20%3C1%3E.ISO\">Disc &lt;1&gt;.iso</a>"), std::string::npos)
      << outs[0];
}

}  // namespace
}  // namespace tw::tmpl
