// printf verbs and time layouts, row by row: the text each verb and layout prints.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.h"

namespace tw::tmpl {
namespace {

// Pins the exact text that printf verbs, time layouts and plain values print, mostly as tables of
// input and expected output. Formatting faults are part of that text, since sprintf reports them
// inside its result. The later tests turn a C++ struct into a record through TW_TMPL_RECORD and
// wrap lambdas with func, which checks argument count and kinds when called and returns either a
// value or an error.
TEST(Printf, Verbs) {
  const double inf = std::numeric_limits<double>::infinity();
  // The sign counts towards the width and comes before zero padding, so `%05d` of -42 is `-0042`.
  // String precision counts characters, not bytes: `%.2s` keeps the two-byte é whole. Rounding
  // works on the exact binary value: 2.25 and 2.5 are true ties and go to the even digit, giving
  // 2.2 and 2, while 0.05 is stored slightly high and gives 0.1.
  struct {
    const char* format;
    // A `*` takes its number from the list before the value is taken: `%*d|%-*d|%.*f` reads width
    // 4 for 7, width 3 for 7, then precision 1 for 2.25.
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {.format = "%d|%5d|%-5d|%05d", .args = {42, 42, 42, -42}, .want = "42|   42|42   |-0042"},
      {.format = "%+d|% d|%.3d|%+05d", .args = {5, 5, 5, 5}, .want = "+5| 5|005|+0005"},
      {.format = "%x|%X|%#x|%o|%#o|%b|%x",
       .args = {255, 255, 255, 8, 8, 5, -255},
       .want = "ff|FF|0xff|10|010|101|-ff"},
      {.format = "%c|%q|%q|%U",
       .args = {0x263A, int64_t{'x'}, int64_t{'\''}, 0x1F600},
       .want = "\xe2\x98\xba|'x'|'\\''|U+1F600"},
      {.format = "%s|%8s|%-8s|%.2s|%08s",
       .args = {"hi", "hi", "hi", "h\xc3\xa9llo", "hi"},
       .want = "hi|      hi|hi      |h\xc3\xa9|000000hi"},
      {.format = "%q|%x|%X|% x",
       .args = {"a\"b\n\xff", "hi", "hi", "hi"},
       .want = "\"a\\\"b\\n\\xff\"|6869|6869|68 69"},
      {.format = "%f|%.2f|%8.3f|%08.3f|%-8.1f|",
       .args = {3.14159, 3.14159, -3.14159, -3.14159, 2.0},
       .want = "3.141590|3.14|  -3.142|-003.142|2.0     |"},
      {.format = "%e|%E|%.2e",
       .args = {1234.5678, 1234.5678, 0.000123},
       .want = "1.234568e+03|1.234568E+03|1.23e-04"},
      {.format = "%g|%g|%.3g|%g|%G|%v",
       .args = {1234.5678, 1e21, 1234.5678, 0.0000123, 1e-7, 2.0},
       .want = "1234.5678|1e+21|1.23e+03|1.23e-05|1E-07|2"},
      {.format = "%+.1f|%.0f|%.1f", .args = {2.25, 2.5, 0.05}, .want = "+2.2|2|0.1"},
      {.format = "%f|%v|%5.1f|%+f", .args = {inf, std::nan(""), -inf, inf}, .want = "+Inf|NaN| -Inf|+Inf"},
      {.format = "%t|%5t|%v|%v", .args = {true, false, Value(), true}, .want = "true|false|<nil>|true"},
      {.format = "%v|%d|%s|%q",
       .args = {Value::list({1, "a"}), Value::list({1, 2}), Value::list({"a", "b"}), Value::list({"a"})},
       .want = "[1 a]|[1 2]|[a b]|[\"a\"]"},
      {.format = "%v|%+v|%v",
       .args = {Value::record({{"A", 1}, {"B", "x"}}), Value::record({{"A", 1}}), Value::map({{"k", 1}})},
       .want = "{1 x}|{A:1}|map[k:1]"},
      {.format = "%*d|%-*d|%.*f", .args = {4, 7, 3, 7, 1, 2.25}, .want = "   7|7  |2.2"},
      {.format = "%5.1f%%", .args = {99.44}, .want = " 99.4%"},
      {.format = "%v|%s",
       .args = {testing::sampleTime(), testing::sampleTime()},
       .want = "2024-03-05 14:07:09.123456789 -0500 -0500|2024-03-05 14:07:09.123456789 -0500 -0500"},
      // Faults are printed in place, with the verb and the argument's type.
      // The type names (string, int64) are part of the printed text and stay
      // as they are; these rows check that each fault names its operand so.
      {.format = "%d|%s|%f", .args = {"x", 5, 1}, .want = "%!d(string=x)|%!s(int64=5)|%!f(int64=1)"},
      {.format = "%d %d", .args = {1}, .want = "1 %!d(MISSING)"},
      {.format = "%d", .args = {1, "a"}, .want = "1%!(EXTRA string=a)"},
      {.format = "100%", .args = {}, .want = "100%!(NOVERB)"},
      {.format = "%z", .args = {1}, .want = "%!z(int64=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sprintf(c.format, c.args), c.want) << c.format;
}

TEST(Printf, HugeWidthIsBounded) {
  // A hostile width must not allocate gigabytes.
  std::string s = sprintf("%99999999999d", std::vector<Value>{1});
  // Only the size is bounded here; what is printed for such a width is left open.
  EXPECT_LE(s.size(), 1000001u);
}

TEST(TimeFormat, Layouts) {
  const tw::Time t = testing::sampleTime();
  // An offset of zero is what makes `Z07:00` print a bare `Z`, while `-07:00` still prints
  // `+00:00`. Midnight is hour 12 on the `3PM` clock.
  const tw::Time utcMidnight = tw::Time::fromCivil(2000, 1, 1, 0, 0, 0, 0, 0);
  // The last two arguments are nanoseconds and the offset in seconds: 5000000 gives `.005`, and
  // 19800 seconds give `+05:30`.
  const tw::Time east = tw::Time::fromCivil(1999, 12, 31, 23, 59, 58, 5000000, 5 * 3600 + 30 * 60);
  // A layout spells the moment Mon Jan 2 15:04:05 2006 at offset -0700 in the wanted form.
  // Fractions are cut, not rounded: `,000000` turns 123456789 ns into `,123456`. Zeros in a
  // fraction are kept, but nines drop trailing zeros and, when nothing is left, the point too.
  // `MST` prints the numeric offset for these times, and `Janx` is copied as it stands because a
  // lower-case letter follows the month.
  struct {
    tw::Time t;
    const char* layout;
    const char* want;
  } cases[] = {
      {.t = t, .layout = "2006-01-02 15:04:05", .want = "2024-03-05 14:07:09"},
      {.t = t, .layout = "Jan _2 06", .want = "Mar  5 24"},
      {.t = t, .layout = "January 2, 2006", .want = "March 5, 2024"},
      {.t = t, .layout = "Mon Monday", .want = "Tue Tuesday"},
      {.t = t, .layout = "3:04PM|03:04 pm|3:4:5", .want = "2:07PM|02:07 pm|2:7:9"},
      {.t = t, .layout = "-0700 -07:00 -07 Z07:00 Z0700 MST", .want = "-0500 -05:00 -05 -05:00 -0500 -0500"},
      {.t = t, .layout = "05.000|.999999999|,000000|.9", .want = "09.123|.123456789|,123456|.1"},
      {.t = t, .layout = "002 __2 1/2", .want = "065  65 3/5"},
      {.t = t, .layout = "Janx Monx _x", .want = "Janx Monx _x"},
      {.t = t, .layout = "2006-01-02T15:04:05.000Z07:00", .want = "2024-03-05T14:07:09.123-05:00"},
      {.t = utcMidnight,
       .layout = "Z07:00|Z0700|15:04:05.999|3PM|MST|-07:00",
       .want = "Z|Z|00:00:00|12AM|+0000|+00:00"},
      {.t = east,
       .layout = "2006-01-02 15:04:05.000 -07:00 MST -070000",
       .want = "1999-12-31 23:59:58.005 +05:30 +0530 +053000"},
      {.t = east, .layout = "Mon Jan 2 15:04:05 MST 2006", .want = "Fri Dec 31 23:59:58 +0530 1999"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTime(c.t, c.layout), c.want) << c.layout;
}

TEST(Values, PrintingAndTruth) {
  EXPECT_EQ(toText(Value::map({{"b", 1}, {"a", 2}, {"b", 3}})), "map[a:2 b:3]");  // sorted, last wins
  // The smallest int64 has no positive counterpart, so printing a minus and then the negated value
  // would overflow.
  EXPECT_EQ(toText(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  // Negative zero equals zero but keeps its sign when printed.
  EXPECT_EQ(toText(Value(-0.0)), "-0");
  EXPECT_EQ(toText(Value(1e20)), "1e+20");
  // Floats print the shortest digits that read back as the same double, which here takes all
  // seventeen.
  EXPECT_EQ(toText(Value(0.1 + 0.2)), "0.30000000000000004");
  EXPECT_EQ(toText(Value::list({Value(), Value::list({})})), "[<nil> []]");
  // Emptiness makes a list, map or string false, but a record is true even without fields, and so
  // is a default time. The string "0" is true because its length counts, not its number.
  struct {
    Value v;
    bool isTrue;
  } truths[] = {
      {.v = Value(), .isTrue = false},          {.v = Value(false), .isTrue = false},
      {.v = Value(0), .isTrue = false},         {.v = Value(0.0), .isTrue = false},
      {.v = Value(""), .isTrue = false},        {.v = Value::list({}), .isTrue = false},
      {.v = Value::map({}), .isTrue = false},   {.v = Value::record({}), .isTrue = true},
      {.v = Value(tw::Time{}), .isTrue = true}, {.v = Value(-1), .isTrue = true},
      {.v = Value("0"), .isTrue = true},        {.v = Value(0.5), .isTrue = true},
  };
  for (const auto& c : truths) EXPECT_EQ(truth(c.v), c.isTrue) << toText(c.v);
}

struct Row {
  std::string Name;
  int64_t Size;
  bool IsDir;
  std::vector<std::string> Tags;
};
// The listed members become record fields under their own names; the test below relies on them
// coming out in this order.
TW_TMPL_RECORD(Row, Name, Size, IsDir, Tags)

TEST(Values, RecordFromStruct) {
  Value v = Value::listOf(std::vector<Row>{{.Name = "a", .Size = 1, .IsDir = false, .Tags = {"x"}},
                                           {.Name = "b", .Size = 2, .IsDir = true, .Tags = {}}});
  // Records print their values in braces without names, and an empty list still shows its
  // brackets.
  EXPECT_EQ(toText(v), "[{a 1 false [x]} {b 2 true []}]");
  // The lookup returns a pointer, so it is checked before the next line follows it.
  ASSERT_NE(v.items()[1].field("IsDir"), nullptr);
  EXPECT_TRUE(v.items()[1].field("IsDir")->asBool());
  EXPECT_EQ(v.items()[0].fields()[0].first, "Name");
}

TEST(Values, TypedFunctions) {
  // The accepted kinds come from the lambda's parameter types: here an integer, then a string.
  Func f = func([](int64_t n, std::string_view s) { return std::to_string(n) + std::string(s); });
  // The string "2" is not converted to a number, so the second list fails on kind; the third has a
  // right first value but is one short.
  std::vector<Value> good{2, "x"}, wrongType{"2", "x"}, wrongCount{2};
  auto r = f(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->asString(), "2x");
  // The texts name the wanted and the given kind (int64, string, time.Time
  // below) as pages show them; the checks pin those names.
  EXPECT_EQ(f(wrongType).error().text(), "wrong type for value; expected int64; got string");
  EXPECT_EQ(f(wrongCount).error().text(), "wrong number of args: want 2 got 1");

  // Other shapes: no arguments, any value, a fallible result, a time.
  Func none = func([] { return int64_t{7}; });
  EXPECT_EQ(none({})->asInt(), 7);
  // A parameter of type Value takes any kind, so no kind check stands in the way.
  Func kind = func([](const Value& v) { return std::string(kindName(v.kind())); });
  EXPECT_EQ(kind(std::vector<Value>{Value::list({})})->asString(), "list");
  // An error returned by the lambda becomes the error of the call, with its text unchanged.
  Func fallible = func([](bool ok) -> tw::Result<int64_t> {
    if (!ok) return tw::Error("refused");
    return int64_t{1};
  });
  EXPECT_EQ(fallible(std::vector<Value>{false}).error().text(), "refused");
  EXPECT_EQ(fallible(std::vector<Value>{true})->asInt(), 1);
  Func year = func([](tw::Time t) { return t.civil().year; });
  EXPECT_EQ(year(std::vector<Value>{testing::sampleTime()})->asInt(), 2024);
  EXPECT_EQ(year(std::vector<Value>{1}).error().text(),
            "wrong type for value; expected time.Time; got int64");
}

}  // namespace
}  // namespace tw::tmpl
