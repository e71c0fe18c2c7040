// The template language, run without escaping: each row is a template,
// its data and the text it prints.
#include <gtest/gtest.h>

#include "helpers.h"
#include "tmpl/parse.h"

namespace tw::tmpl {
namespace {

using testing::run;

// Runs small templates with escaping off and compares what they print. Most tests hand expectAll a
// table of these rows; it passes each to testing::run, which parses the text into a fresh set,
// executes it on sampleData and returns the output together with any error text. Since each run
// builds its own set, no row can affect another. The remaining tests bring their own data, or go
// below the set to parseTemplate and work on the trees it returns.
struct Case {
  const char* tmpl;
  const char* want;
};

// Failures are reported without stopping, so one broken row doesn't hide the rest.
void expectAll(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    auto r = run(c.tmpl);
    // Checked apart from the output, because a template that fails midway may already have printed
    // something.
    EXPECT_EQ(r.err, "") << c.tmpl;
    EXPECT_EQ(r.out, c.want) << c.tmpl;
  }
}

TEST(Language, TextFieldsAndPrinting) {
  // Nil printed directly and a missing map key both give `<no value>`, and so does a further field
  // of that missing key. The same nil inside a printed record shows as `<nil>`. The double space
  // after 1.5 in the `{{$}}` row is the empty string field.
  expectAll({
      {"plain text", "plain text"},
      {"{{.Name}}", "a<b"},
      {"{{.R.B.C}}", "deep"},
      {"{{.R}}", "{ra {deep}}"},
      {"{{.L}} {{.E}}", "[x y z] []"},
      {"{{.M}} {{.M.b}}", "map[a:1 b:2] 2"},
      {"{{.F}} {{.True}} {{.Zero}}", "1.5 true 0"},
      {"{{.Nil}}|{{.M.missing}}|{{.M.missing.deeper}}", "<no value>|<no value>|<no value>"},
      {"{{.T}}", "2024-03-05 14:07:09.123456789 -0500 -0500"},
      {"{{$.N}} {{$}}",
       "3 {a<b 3 0 1.5  true [x y z] [] map[a:1 b:2] {ra {deep}} 2024-03-05 14:07:09.123456789 -0500 -0500 "
       "<nil>}"},
      {"{{(.R).A}} {{(index .L 0) | len}}", "ra 1"},
  });
}

TEST(Language, TrimMarkersAndComments) {
  // A minus trims only when a space separates it from the content. `{{- 1 -}}` eats the blanks on
  // both sides, while `{{-1}}` is the number minus one and leaves them.
  expectAll({
      {"a  {{- 1 -}}  b", "a1b"},
      {"a {{-1}} b", "a -1 b"},
      {"a\n\t {{- \"x\"}}\n", "ax\n"},
      {"a{{/* note */}}b", "ab"},
      {"a \n{{- /* note */ -}}\n b", "ab"},
      {"{{- 1}}", "1"},
  });
}

TEST(Language, Conditionals) {
  // The first true condition wins: Zero is 0 and Empty is "", so the chain reaches N, which is 3,
  // and prints C. `with` also moves the dot to the tested value, even when it declares a variable,
  // which is why the last row prints 3 twice.
  expectAll({
      {"{{if .Zero}}A{{else if .Empty}}B{{else if .N}}C{{else}}D{{end}}", "C"},
      {"{{if .Zero}}A{{else if .Empty}}B{{else}}D{{end}}", "D"},
      // Truth: empty list and nil are false; records and times always true.
      {"{{if .E}}y{{else}}n{{end}}{{if .Nil}}y{{else}}n{{end}}{{if .R}}y{{end}}{{if .T}}y{{end}}", "nnyy"},
      {"{{if 0.0}}y{{else}}n{{end}}{{if \"0\"}}y{{end}}{{if .M}}y{{end}}", "nyy"},
      {"{{with .R}}{{.A}}{{end}}", "ra"},
      {"{{with .Empty}}x{{else with .Name}}{{.}}{{end}}", "a<b"},
      {"{{with .Empty}}x{{else}}none{{end}}", "none"},
      {"{{with $x := .N}}{{$x}}{{.}}{{end}}", "33"},
  });
}

TEST(Language, Range) {
  // Maps are walked in key order, an integer counts up from 0, and nil takes the else arm like an
  // empty list. `break` leaves only the innermost range, so the nested row still prints `xyz`.
  // With `=` instead of `:=` the loop writes to outer variables, which then hold the last index
  // and element, 2 and z.
  expectAll({
      {"{{range .L}}{{.}},{{end}}", "x,y,z,"},
      {"{{range $i, $e := .L}}{{$i}}{{$e}}{{end}}", "0x1y2z"},
      {"{{range $e := .L}}{{$e}}{{end}}", "xyz"},
      {"{{range .E}}x{{else}}empty{{end}}", "empty"},
      {"{{range .Nil}}x{{else}}nil{{end}}", "nil"},
      {"{{range $k, $v := .M}}{{$k}}={{$v}};{{end}}", "a=1;b=2;"},
      {"{{range .L}}{{if eq . \"y\"}}{{continue}}{{end}}{{.}}{{end}}", "xz"},
      {"{{range .L}}{{if eq . \"y\"}}{{break}}{{end}}{{.}}{{end}}", "x"},
      {"{{range .L}}{{range $.L}}{{break}}{{end}}{{.}}{{end}}", "xyz"},
      {"{{range 3}}{{.}}{{end}}", "012"},
      {"{{range .L}}{{$.N}}{{end}}", "333"},
      // A variable assigned in the body keeps its value across iterations.
      {"{{$n := 0}}{{range .L}}{{$n = add1 $n}}{{end}}{{$n}}", "3"},
      {"{{$i := 9}}{{$e := \"\"}}{{range $i, $e = .L}}{{end}}{{$i}}{{$e}}", "2z"},
      {"{{$e := \"\"}}{{range $e = .L}}{{end}}{{$e}}", "z"},
  });
}

TEST(Language, Variables) {
  // `=` changes the existing variable, while `:=` inside a block makes a new one that ends with
  // the block: the second row prints the inner 2, then the untouched outer 1. In the last row
  // arguments are evaluated from left to right, so `$x` is already set when the second one reads
  // it.
  expectAll({
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"{{$x := .R}}{{$x.B.C}}", "deep"},
      {"{{$x := \"a\"}}{{$y := $x}}{{$x = \"b\"}}{{$y}}{{$x}}", "ab"},
      {"{{print ($x := 5) $x}}", "5 5"},
  });
}

TEST(Language, DefineTemplateBlock) {
  // A call without an argument runs with a nil dot. The recursive row prints the length and passes
  // on the list without its first item, giving 3, 2, 1, and stops because an empty list is false.
  expectAll({
      {"{{define \"x\"}}[{{.}}]{{end}}{{template \"x\" .N}}{{template \"x\"}}", "[3][<no value>]"},
      {"{{block \"b\" .Name}}<{{.}}>{{end}}", "<a<b>"},
      // Variables do not leak into called templates: $ is the argument.
      {"{{define \"v\"}}{{$}}{{end}}{{$x := 1}}{{template \"v\" \"arg\"}}", "arg"},
      {"{{define \"rec\"}}{{if .}}{{len .}}{{template \"rec\" slice . 1}}{{end}}{{end}}{{template \"rec\" "
       ".L}}",
       "321"},
  });
}

TEST(Language, Literals) {
  // A leading zero means octal, so 017 is 15, and 0x1p4 is a hexadecimal float worth 16. A
  // character literal is its code point, 233 for é. The expected é and `A` are separate C++
  // literals because `\xa9A` would read the A as another hex digit.
  expectAll({
      {"{{0x1F}} {{1_000}} {{0o17}} {{0b101}} {{017}} {{-7}} {{+5}}", "31 1000 15 5 15 -7 5"},
      {"{{1e3}} {{1.5}} {{1e6}} {{0.000012}} {{123456.0}} {{3.0}} {{0x1p4}}",
       "1000 1.5 1e+06 1.2e-05 123456 3 16"},
      {"{{'a'}} {{'\\n'}} {{'é'}}", "97 10 233"},
      {"{{\"a\\tb\\u00e9\\x41\"}}",
       "a\tb\xc3\xa9"
       "A"},
      {"{{`a\\n`}}", "a\\n"},
      {"{{true}} {{false}} {{print nil}}", "true false <nil>"},
  });
}

TEST(Language, Builtins) {
  // `and` and `or` return the operand that decided, not a boolean: `and 1 2` gives 2. `eq` is true
  // if any later operand equals the first. Indexing a string yields the byte, so `a` shows as 97.
  // `print` adds a space only between operands that are both not strings, hence `1 2a3`, while
  // `println` always adds one.
  expectAll({
      {"{{and 1 0}} {{and 1 2}} {{or 0 \"\"}}|{{or 0 \"z\"}}", "0 2 |z"},
      // Short-circuit: the failing operand is never evaluated.
      {"{{or 1 .Nope}} {{and 0 .Nope}}", "1 0"},
      {"{{not .N}} {{not .Empty}}", "false true"},
      {"{{len .Name}} {{len .M}} {{len .L}}", "3 2 3"},
      {"{{index .L 2}} {{index .M \"b\"}} {{index .Name 0}} {{index .M \"zz\"}}", "z 2 97 <no value>"},
      {"{{slice .Name 1 2}} {{slice .L 1}} {{slice .L}} {{slice .L 0 1 2}}", "< [y z] [x y z] [x]"},
      {"{{eq .N 1 2 3}} {{eq .Name \"a<b\"}} {{ne 1 2}} {{eq .Nil .Nil}} {{eq .Nil 1}}",
       "true true true true false"},
      {"{{lt 1 2}} {{le 2 2}} {{gt 1 2}} {{ge 2 3}} {{lt \"a\" \"b\"}} {{gt 2.5 1.5}}",
       "true true false false true true"},
      {"{{print 1 2 \"a\" 3}}|{{println \"a\" 1}}|{{print .L .M}}", "1 2a3|a 1\n|[x y z] map[a:1 b:2]"},
      {"{{printf \"%v|%s|%03d\" .L .Name .N}}", "[x y z]|a<b|003"},
      {"{{html \"<a href='x'>&\\\"\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;&#34;"},
      {"{{html 1 2}} {{html .Nil}}", "1 2 &lt;no value&gt;"},
      {"{{js \"a'b\\\"<>&=\\n\"}}", "a\\'b\\\"\\u003C\\u003E\\u0026\\u003D\\u000A"},
      {"{{urlquery \"a b&c/\\u00e9\"}}", "a+b%26c%2F%C3%A9"},
  });
}

TEST(Language, SharedTextIsTextEverywhere) {
  // Two values cut from one buffer act as the texts they stand for.
  auto whole = std::make_shared<const std::string>("/browse/a<b/c");
  // The numbers are an offset and a length into the buffer: 8 and 3 cut out `a<b`, and 0 and 11
  // cut `/browse/a<b`. A length beyond the end is clipped, so 12 and 99 leave just `c`.
  Value data = Value::record({{"Part", Value::sharedText(whole, 8, 3)},
                              {"Head", Value::sharedText(whole, 0, 11)},
                              {"Past", Value::sharedText(whole, 12, 99)}});
  const char* text =
      "{{.Part}}|{{len .Part}}|{{eq .Part \"a<b\"}}|{{lt .Part \"b\"}}|{{index .Part 1}}|{{slice .Part 1}}|"
      "{{printf \"%q\" .Head}}|{{.Head | upper}}|{{html .Part}}|{{if .Past}}{{.Past}}{{end}}";
  auto r = run(text, data);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "a<b|3|true|true|60|<b|\"/browse/a<b\"|/BROWSE/A<B|a&lt;b|c");
}

TEST(Language, PipelinesAndFunctions) {
  // The piped value becomes the last argument, so `x` fills the second `%s` and the result is
  // `a-x`. The sample time is 14:07 at five hours behind UTC, hence hour 19 after `UTC`.
  expectAll({
      {"{{add1 .N}} {{.N | add1 | add1}}", "4 5"},
      {"{{\"x\" | printf \"%s-%s\" \"a\"}}", "a-x"},
      {"{{len .L | printf \"%03d\"}}", "003"},
      {"{{printf \"%s\" (index .L 1)}}", "y"},
      {"{{.Name | upper | html}}", "A&lt;B"},
      {"{{.T.Format \"2006-01-02T15:04:05Z07:00\"}} {{.T.Unix}} {{.T.Year}}",
       "2024-03-05T14:07:09-05:00 1709665629 2024"},
      {"{{\"15:04\" | .T.Format}} {{.T.UTC.Hour}}", "14:07 19"},
  });
}

TEST(Language, PrintsBackAsSource) {
  // The printed form parses to a tree that prints the same again.
  const char* src =
      "a{{/* c */}}{{$x := .A | printf \"%d\" 1}}{{if .B}}b{{else}}{{range $i, $e := "
      ".C}}{{break}}{{end}}{{end}}"
      "{{with (index .D 1).E}}{{template \"t2\" $x.F}}{{end}}{{`raw`}}{{-3}}{{nil | not}}";
  auto print = [](const std::string& text) -> std::string {
    auto trees = parseTemplate("p", text, {});
    EXPECT_TRUE(trees) << text << ": " << (trees ? "" : trees.error().text());
    return trees ? (*trees)[0]->str() : "";
  };
  std::string once = print(src);
  // Printing is compared with a second printing, not with the source, so the printer may choose
  // its own spelling as long as it settles.
  EXPECT_EQ(once, print(once));
  // Losing a branch could also print the same twice, so these checks make sure the nested parts
  // survive.
  EXPECT_NE(once.find("{{if .B}}b{{else}}{{range $i, $e := .C}}{{break}}{{end}}{{end}}"), std::string::npos)
      << once;
  EXPECT_NE(once.find("{{with (index .D 1).E}}"), std::string::npos) << once;
}

TEST(Language, CloneIsDeep) {
  auto trees = parseTemplate("p", "a{{if .X}}b{{end}}", {});
  ASSERT_TRUE(trees);
  const Tree& orig = *(*trees)[0];
  auto copy = orig.clone();
  // Node 0 is the text `a` and node 1 the if. The casts are unchecked, so they must follow any
  // change to the template above.
  auto* branch = static_cast<IfNode*>(copy->root->nodes[1].get());
  // The change is made inside the branch, where a copy that shared child nodes would alter the
  // original too.
  static_cast<TextNode*>(branch->list->nodes[0].get())->text = "changed";
  EXPECT_EQ(orig.str(), "a{{if .X}}b{{end}}");
  EXPECT_EQ(copy->str(), "a{{if .X}}changed{{end}}");
}

// A generated list reads like the stored list of the same items wherever a
// template can touch a list.
TEST(Language, GeneratedListsReadLikeStoredOnes) {
  // Items are built on request from their index; item 1 is the record with N = 1 and S = `xx`.
  struct Rows final : ItemSource {
    size_t size() const override { return 3; }
    Value at(size_t i) const override {
      return Value::record({{"N", static_cast<int64_t>(i)}, {"S", std::string(i + 1, 'x')}});
    }
  };
  auto rows = std::make_shared<const Rows>();
  Value::List stored;
  for (size_t i = 0; i < rows->size(); i++) stored.push_back(rows->at(i));
  // Covers length, range with and without variables, index, slice, printing, truth and break. The
  // last loop stops at N = 1, so after `some` only the first item's `x` is printed.
  const char* const page =
      "{{len .}} {{range $i, $e := .}}{{$i}}={{$e.N}}{{.S}} {{else}}none{{end}}"
      "{{index . 1}} {{(index . 2).S}} {{slice . 1}} {{slice . 0 1}} {{.}} {{printf \"%v\" .}} "
      "{{if .}}some{{else}}empty{{end}}{{range .}}{{if eq .N 1}}{{break}}{{end}}{{.S}}{{end}}";
  auto want = run(page, Value::list(stored));
  auto got = run(page, Value::generated(rows));
  EXPECT_EQ(got.err, "");
  // Comparing the two runs shows they agree; the literal below also catches a mistake they share.
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.out,
            "3 0=0x 1=1xx 2=2xxx {1 xx} xxx [{1 xx} {2 xxx}] [{0 x}] [{0 x} {1 xx} {2 xxx}] "
            "[{0 x} {1 xx} {2 xxx}] somex");
  // An index past the end must fail with the same words for both kinds of list; the words
  // themselves are not fixed here.
  EXPECT_EQ(run("{{index . 3}}", Value::generated(rows)).err, run("{{index . 3}}", Value::list(stored)).err);
  // With no items the generated list is false, takes the else arm and has length 0.
  struct NoRows final : ItemSource {
    size_t size() const override { return 0; }
    Value at(size_t) const override { return Value(); }
  };
  EXPECT_EQ(run("{{range .}}x{{else}}none{{end}}{{if .}}y{{end}}{{len .}}",
                Value::generated(std::make_shared<const NoRows>()))
                .out,
            "none0");
}

}  // namespace
}  // namespace tw::tmpl
