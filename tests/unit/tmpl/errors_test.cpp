// Parse and execution failures: each names the template and line, and
// execution keeps the output written before the failure.
#include <gtest/gtest.h>

#include "helpers.h"

namespace tw::tmpl {
namespace {

using testing::run;

// Rows match a part of the error text, so a row may leave out what it does not test, as the
// <define> row does with the position. Parse errors give a line but no column: {{.X | nope 1}}
// after two newlines is reported at t:3.
TEST(ParseErrors, NameFileLineAndFault) {
  struct {
    std::string tmpl;
    const char* want;
  } cases[] = {
      {"{{nope}}", "template: t:1: function \"nope\" not defined"},
      {"a\n\n{{.X | nope 1}}", "template: t:3: function \"nope\" not defined"},
      {"{{_escHTML .}}", "template: t:1: function \"_escHTML\" not defined"},
      {"a\n{{if}}", "template: t:2: missing value for if"},
      {"{{if .X}}", "template: t:1: unexpected EOF"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"{{.X", "template: t:1: unclosed action"},
      {"{{(.X}}", "template: t:1: unclosed left paren"},
      {"{{.X)}}", "template: t:1: unexpected right paren"},
      {"{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{$x = 1}}", "template: t:1: undefined variable \"$x\""},
      {"{{if 1}}{{$x := 1}}{{end}}{{$x}}", "template: t:1: undefined variable \"$x\""},
      {"{{break}}", "template: t:1: {{break}} outside {{range}}"},
      {"{{range .}}{{define \"x\"}}{{end}}{{end}}", "unexpected <define> in command"},
      {"{{\"abc}}", "template: t:1: unterminated quoted string"},
      {"{{`abc}}", "template: t:1: unterminated raw quoted string"},
      {"{{'ab}}", "template: t:1: unterminated character constant"},
      {"{{/* x }}", "template: t:1: unclosed comment"},
      {"{{/* x */ .X}}", "template: t:1: comment ends before closing delimiter"},
      {"{{1 | 2}}", "template: t:1: non executable command in pipeline stage 2"},
      {"{{3x}}", "template: t:1: bad number syntax: \"3x\""},
      {"{{1__0}}", "template: t:1: illegal number syntax: \"1__0\""},
      {"{{-}}", "template: t:1: illegal number syntax: \"-\""},
      {"{{0x}}", "template: t:1: illegal number syntax: \"0x\""},
      {"{{99999999999999999999}}", "template: t:1: integer overflow: \"99999999999999999999\""},
      {"{{range $a, $b, $c := .}}{{end}}", "template: t:1: too many declarations in range"},
      {"{{with $x, $y := .}}{{end}}", "template: t:1: too many declarations in with"},
      {"{{template .X}}", "template: t:1: unexpected \".X\" in template clause"},
      {"{{define \"a\"}}1{{end}}\n{{define \"a\"}}2{{end}}",
       "template: t:2: multiple definition of template \"a\""},
      {"{{.X #}}", "template: t:1: unexpected \"#\" in operand"},
      {"{{\x01}}", "template: t:1: unrecognized character in action: U+0001"},
      {"{{1.X}}", "template: t:1: bad number syntax: \"1.X\""},
      {"{{\"a\".X}}", "template: t:1: unexpected . after term \"\\\"a\\\"\""},
      {"{{'ab'}}", "template: t:1: malformed character constant: 'ab'"},
      {"{{\"\\q\"}}", "template: t:1: invalid syntax in string \"\\q\""},
  };
  for (const auto& c : cases) {
    auto r = run(c.tmpl);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.tmpl << "\n got: " << r.err;
  }
}

TEST(ParseErrors, NestingIsBounded) {
  // Deep nesting fails cleanly instead of exhausting the stack.
  std::string ifs, parens;
  // Openers and closers are balanced here and in parens, so depth is the only thing wrong with
  // either text.
  for (int i = 0; i < 5000; i++) ifs += "{{if 1}}";
  for (int i = 0; i < 5000; i++) ifs += "{{end}}";
  // Nests expressions inside one action instead of blocks, so the limit is tested for both kinds
  // of nesting.
  parens = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  for (const auto& t : {ifs, parens}) {
    auto r = run(t);
    EXPECT_NE(r.err.find("max nesting depth exceeded"), std::string::npos) << r.err.substr(0, 200);
  }
  // Moderate nesting is fine.
  std::string ok;
  // A with block runs its body only for a non-empty value, so x is printed only if the data that
  // run() supplies by default is non-empty and still is at the 50th level.
  for (int i = 0; i < 50; i++) ok += "{{with .}}";
  ok += "x";
  for (int i = 0; i < 50; i++) ok += "{{end}}";
  EXPECT_EQ(run(ok).out, "x");
}

// Positions are a line counted from 1 and an offset in that line counted from 0. In
// abc{{.Nope}}def the field follows three letters and two braces, hence 1:5. In the add1 row two
// spaces and two braces precede the name on the second line, hence 2:4.
TEST(ExecErrors, NameTemplateLineAndFault) {
  struct {
    const char* tmpl;
    const char* written;   // the output that went out before the failure
    const char* errorHas;  // a part of the error text
  } cases[] = {
      // The type names in these texts (int64, string, list, record,
      // time.Time, slice/array) belong to the error texts pages show and stay
      // as they are: a row that carries one checks that the executor names
      // the operand's kind with it.
      {.tmpl = "abc{{.Nope}}def",
       .written = "abc",
       .errorHas = "template: t:1:5: executing \"t\" at <.Nope>: can't evaluate field Nope in type record"},
      // A missing field fails the same way whether it is printed, tested or
      // handed to a function.
      {.tmpl = "{{if .Nope}}x{{end}}",
       .written = "",
       .errorHas = "template: t:1:5: executing \"t\" at <.Nope>: can't evaluate field Nope in type record"},
      {.tmpl = "{{len .Nope}}",
       .written = "",
       .errorHas = "template: t:1:6: executing \"t\" at <.Nope>: can't evaluate field Nope in type record"},
      {.tmpl = "a\n  {{add1 .Name}}",
       .written = "a\n  ",
       .errorHas = "template: t:2:4: executing \"t\" at <add1>: error calling add1: wrong type for value; "
                   "expected int64; got string"},
      {.tmpl = "{{add1 1 2}}",
       .written = "",
       .errorHas = "error calling add1: wrong number of args: want 1 got 2"},
      {.tmpl = "{{fails \"x\"}}", .written = "", .errorHas = "error calling fails: boom"},
      {.tmpl = "{{index .L 5}}", .written = "", .errorHas = "error calling index: index out of range: 5"},
      {.tmpl = "{{index .L \"a\"}}",
       .written = "",
       .errorHas = "error calling index: cannot index slice/array with type string"},
      {.tmpl = "{{index .Nil 1}}", .written = "", .errorHas = "error calling index: index of untyped nil"},
      {.tmpl = "{{slice .L 2 1}}",
       .written = "",
       .errorHas = "error calling slice: invalid slice index: 2 > 1"},
      {.tmpl = "{{slice .Name 0 1 2}}",
       .written = "",
       .errorHas = "error calling slice: cannot 3-index slice a string"},
      {.tmpl = "{{len 3}}", .written = "", .errorHas = "error calling len: len of type int64"},
      {.tmpl = "{{not}}", .written = "", .errorHas = "wrong number of args for not: want 1 got 0"},
      {.tmpl = "{{printf 1}}", .written = "", .errorHas = "wrong type for value; expected string; got int64"},
      {.tmpl = "{{lt 1 \"a\"}}",
       .written = "",
       .errorHas = "error calling lt: incompatible types for comparison"},
      {.tmpl = "{{lt true false}}",
       .written = "",
       .errorHas = "error calling lt: invalid type for comparison"},
      {.tmpl = "{{eq .L .L}}", .written = "", .errorHas = "error calling eq: non-comparable type list"},
      {.tmpl = "{{eq 1}}", .written = "", .errorHas = "error calling eq: missing argument for comparison"},
      {.tmpl = "{{.Name 1}}",
       .written = "",
       .errorHas = "Name has arguments but cannot be invoked as function"},
      {.tmpl = "{{1 2}}", .written = "", .errorHas = "can't give argument to non-function 1"},
      {.tmpl = "{{nil}}", .written = "", .errorHas = "nil is not a command"},
      {.tmpl = "{{.N.X}}", .written = "", .errorHas = "can't evaluate field X in type int64"},
      {.tmpl = "{{.T.Format}}", .written = "", .errorHas = "wrong number of args for Format: want 1 got 0"},
      {.tmpl = "{{.T.Month}}", .written = "", .errorHas = "can't evaluate field Month in type time.Time"},
      {.tmpl = "{{range .R}}{{end}}", .written = "", .errorHas = "range can't iterate over {ra {deep}}"},
      {.tmpl = "{{range $i, $e := 3}}{{end}}",
       .written = "",
       .errorHas = "can't use 3 to iterate over more than one variable"},
      {.tmpl = "x{{template \"zz\"}}",
       .written = "x",
       .errorHas = "template: t:1:3: executing \"t\" at <{{template \"zz\"}}>: template \"zz\" not defined"},
      {.tmpl = "{{define \"d\"}}\n{{.Nope}}{{end}}ok{{template \"d\" .}}",
       .written = "ok\n",
       .errorHas = "template: t:2:2: executing \"d\" at <.Nope>"},
  };
  for (const auto& c : cases) {
    auto r = run(c.tmpl);
    // Compared in full, unlike the error: text before the failing action is kept and nothing after
    // it may appear, so def is missing in the first row. In the last row template d prints its
    // newline before its second line fails, which gives ok and a newline.
    EXPECT_EQ(r.out, c.written) << c.tmpl;
    // A part is enough, since many rows test only the reason and not the position. A template that
    // runs without error fails here too, because every row expects some text.
    EXPECT_NE(r.err.find(c.errorHas), std::string::npos) << c.tmpl << "\n got: " << r.err;
  }
}

TEST(ExecErrors, RecursionIsBounded) {
  auto r = run("{{define \"r\"}}.{{template \"r\" .}}{{end}}{{template \"r\" .}}");
  EXPECT_NE(r.err.find("exceeded maximum template depth (1000)"), std::string::npos) << r.err;
  // The page takes level 1 and the calls to r take levels 2 to 1000. Each prints its dot before
  // calling again, which makes 999 dots; the call to level 1001 is refused. A new cap needs this
  // count and the number in the text above changed together.
  EXPECT_EQ(r.out, std::string(999, '.'));  // the page itself is the first level
  // Exponential fan-out also stops at the first over-deep call.
  r = run("{{define \"f\"}}{{template \"f\"}}{{template \"f\"}}{{end}}{{template \"f\"}}");
  // Two calls per level double the work at each level, so with a cap of 1000 the test would never
  // finish if the first error did not end the outer calls as well.
  EXPECT_NE(r.err.find("exceeded maximum template depth"), std::string::npos) << r.err;
}

// A sink that fails once it has taken `limit` bytes.
struct FailingSink final : Sink {
  size_t limit;
  std::string got;
  explicit FailingSink(size_t l) : limit(l) {}
  tw::Result<void> write(std::string_view s) override {
    // Takes a piece whole or not at all: with 19,995 bytes held and a limit of 20,000, a 10-byte
    // piece is refused and got stays as it is. Reaching the limit exactly still succeeds.
    if (got.size() + s.size() > limit) return tw::Error("write: broken pipe");
    got.append(s);
    return {};
  }
};

TEST(ExecErrors, SinkFailureEndsExecution) {
  Set set({}, false);
  ASSERT_TRUE(set.parse("t", "{{range .}}{{.}}{{end}}"));
  // This makes 1,000,000 bytes against a limit of 20,000, so the sink fails in the middle of the
  // run even if output is first collected in sizeable pieces.
  std::vector<Value> many(100000, Value("0123456789"));
  FailingSink sink(20000);
  auto r = set.execute(sink, "t", Value::list(many));
  ASSERT_FALSE(r);
  // The sink's own text comes back unchanged, with no template name or position added.
  EXPECT_EQ(r.error().text(), "write: broken pipe");
  // Output streams: some of it reached the sink before the failure.
  EXPECT_GT(sink.got.size(), 0u);
  // The check above needs a first piece of at most 20,000 bytes, since FailingSink takes no part
  // of a larger one. If the executor hands over bigger pieces, the limit here has to grow too.
  EXPECT_LE(sink.got.size(), 20000u);
}

TEST(ExecErrors, UnknownPage) {
  for (bool escape : {false, true}) {
    Set set({}, escape);
    ASSERT_TRUE(set.parse("a.html", "a"));
    StringSink out;
    auto r = set.execute(out, "b.html", Value());
    ASSERT_FALSE(r);
    // An unknown page has its own wording and no position, unlike a {{template}} call to an
    // unknown name, whose error points at the calling action.
    EXPECT_EQ(r.error().text(), "template: no template \"b.html\" in the set");
    EXPECT_EQ(out.str, "");
  }
}

}  // namespace
}  // namespace tw::tmpl

namespace tw::tmpl {
namespace {

TEST(ExecErrors, DeepBlocksInsideRecursionAreBounded) {
  // Each call sits in 150 nested blocks: the call cap alone would allow
  // 150,000 nested frames.
  std::string body;
  // The value 1 counts as true, so the body runs at all 150 levels. The number has to stay within
  // the parser's nesting limit, or the text would fail to parse and never reach the recursion.
  for (int i = 0; i < 150; i++) body += "{{with 1}}";
  body += "{{template \"r\"}}";
  for (int i = 0; i < 150; i++) body += "{{end}}";
  auto r = run("{{define \"r\"}}" + body + "{{end}}{{template \"r\"}}");
  // Matches only the words that come before the kind of limit, so the test does not fix which
  // template limit stops the run. The parser's "max nesting depth exceeded" does not match.
  EXPECT_NE(r.err.find("exceeded maximum template"), std::string::npos) << r.err.substr(0, 300);
}

}  // namespace
}  // namespace tw::tmpl
