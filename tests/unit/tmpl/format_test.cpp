// printf verbs and time layouts, row by row: the text each verb and layout prints.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.h"

namespace tw::tmpl {
namespace {

TEST(Printf, Verbs) {
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    const char* format;
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {"%d|%5d|%-5d|%05d", {42, 42, 42, -42}, "42|   42|42   |-0042"},
      {"%+d|% d|%.3d|%+05d", {5, 5, 5, 5}, "+5| 5|005|+0005"},
      {"%x|%X|%#x|%o|%#o|%b|%x", {255, 255, 255, 8, 8, 5, -255}, "ff|FF|0xff|10|010|101|-ff"},
      {"%c|%q|%q|%U", {0x263A, int64_t{'x'}, int64_t{'\''}, 0x1F600}, "\xe2\x98\xba|'x'|'\\''|U+1F600"},
      {"%s|%8s|%-8s|%.2s|%08s", {"hi", "hi", "hi", "h\xc3\xa9llo", "hi"}, "hi|      hi|hi      |h\xc3\xa9|000000hi"},
      {"%q|%x|%X|% x", {"a\"b\n\xff", "hi", "hi", "hi"}, "\"a\\\"b\\n\\xff\"|6869|6869|68 69"},
      {"%f|%.2f|%8.3f|%08.3f|%-8.1f|", {3.14159, 3.14159, -3.14159, -3.14159, 2.0}, "3.141590|3.14|  -3.142|-003.142|2.0     |"},
      {"%e|%E|%.2e", {1234.5678, 1234.5678, 0.000123}, "1.234568e+03|1.234568E+03|1.23e-04"},
      {"%g|%g|%.3g|%g|%G|%v", {1234.5678, 1e21, 1234.5678, 0.0000123, 1e-7, 2.0}, "1234.5678|1e+21|1.23e+03|1.23e-05|1E-07|2"},
      {"%+.1f|%.0f|%.1f", {2.25, 2.5, 0.05}, "+2.2|2|0.1"},
      {"%f|%v|%5.1f|%+f", {inf, std::nan(""), -inf, inf}, "+Inf|NaN| -Inf|+Inf"},
      {"%t|%5t|%v|%v", {true, false, Value(), true}, "true|false|<nil>|true"},
      {"%v|%d|%s|%q", {Value::list({1, "a"}), Value::list({1, 2}), Value::list({"a", "b"}), Value::list({"a"})},
       "[1 a]|[1 2]|[a b]|[\"a\"]"},
      {"%v|%+v|%v", {Value::record({{"A", 1}, {"B", "x"}}), Value::record({{"A", 1}}), Value::map({{"k", 1}})},
       "{1 x}|{A:1}|map[k:1]"},
      {"%*d|%-*d|%.*f", {4, 7, 3, 7, 1, 2.25}, "   7|7  |2.2"},
      {"%5.1f%%", {99.44}, " 99.4%"},
      {"%v|%s", {testing::sampleTime(), testing::sampleTime()},
       "2024-03-05 14:07:09.123456789 -0500 -0500|2024-03-05 14:07:09.123456789 -0500 -0500"},
      // Faults are printed in place, with the verb and the argument's type.
      {"%d|%s|%f", {"x", 5, 1}, "%!d(string=x)|%!s(int64=5)|%!f(int64=1)"},
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"%d", {1, "a"}, "1%!(EXTRA string=a)"},
      {"100%", {}, "100%!(NOVERB)"},
      {"%z", {1}, "%!z(int64=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sprintf(c.format, c.args), c.want) << c.format;
}

TEST(Printf, HugeWidthIsBounded) {
  // A hostile width must not allocate gigabytes.
  std::string s = sprintf("%99999999999d", std::vector<Value>{1});
  EXPECT_LE(s.size(), 1000001u);
}

TEST(TimeFormat, Layouts) {
  const tw::Time t = testing::sampleTime();
  const tw::Time utcMidnight = tw::Time::fromCivil(2000, 1, 1, 0, 0, 0, 0, 0);
  const tw::Time east = tw::Time::fromCivil(1999, 12, 31, 23, 59, 58, 5000000, 5 * 3600 + 30 * 60);
  struct {
    tw::Time t;
    const char* layout;
    const char* want;
  } cases[] = {
      {t, "2006-01-02 15:04:05", "2024-03-05 14:07:09"},
      {t, "Jan _2 06", "Mar  5 24"},
      {t, "January 2, 2006", "March 5, 2024"},
      {t, "Mon Monday", "Tue Tuesday"},
      {t, "3:04PM|03:04 pm|3:4:5", "2:07PM|02:07 pm|2:7:9"},
      {t, "-0700 -07:00 -07 Z07:00 Z0700 MST", "-0500 -05:00 -05 -05:00 -0500 -0500"},
      {t, "05.000|.999999999|,000000|.9", "09.123|.123456789|,123456|.1"},
      {t, "002 __2 1/2", "065  65 3/5"},
      {t, "Janx Monx _x", "Janx Monx _x"},
      {t, "2006-01-02T15:04:05.000Z07:00", "2024-03-05T14:07:09.123-05:00"},
      {utcMidnight, "Z07:00|Z0700|15:04:05.999|3PM|MST|-07:00", "Z|Z|00:00:00|12AM|+0000|+00:00"},
      {east, "2006-01-02 15:04:05.000 -07:00 MST -070000", "1999-12-31 23:59:58.005 +05:30 +0530 +053000"},
      {east, "Mon Jan 2 15:04:05 MST 2006", "Fri Dec 31 23:59:58 +0530 1999"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTime(c.t, c.layout), c.want) << c.layout;
}

TEST(Values, PrintingAndTruth) {
  EXPECT_EQ(toText(Value::map({{"b", 1}, {"a", 2}, {"b", 3}})), "map[a:2 b:3]");  // sorted, last wins
  EXPECT_EQ(toText(Value(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(toText(Value(-0.0)), "-0");
  EXPECT_EQ(toText(Value(1e20)), "1e+20");
  EXPECT_EQ(toText(Value(0.1 + 0.2)), "0.30000000000000004");
  EXPECT_EQ(toText(Value::list({Value(), Value::list({})})), "[<nil> []]");
  struct {
    Value v;
    bool want;
  } truths[] = {{Value(), false},     {Value(false), false}, {Value(0), false},           {Value(0.0), false},
                {Value(""), false},   {Value::list({}), false}, {Value::map({}), false}, {Value::record({}), true},
                {Value(tw::Time{}), true}, {Value(-1), true},  {Value("0"), true},          {Value(0.5), true}};
  for (const auto& c : truths) EXPECT_EQ(truth(c.v), c.want) << toText(c.v);
}

struct Row {
  std::string Name;
  int64_t Size;
  bool IsDir;
  std::vector<std::string> Tags;
};
TW_TMPL_RECORD(Row, Name, Size, IsDir, Tags)

TEST(Values, RecordFromStruct) {
  Value v = Value::listOf(std::vector<Row>{{"a", 1, false, {"x"}}, {"b", 2, true, {}}});
  EXPECT_EQ(toText(v), "[{a 1 false [x]} {b 2 true []}]");
  ASSERT_NE(v.items()[1].field("IsDir"), nullptr);
  EXPECT_TRUE(v.items()[1].field("IsDir")->asBool());
  EXPECT_EQ(v.items()[0].fields()[0].first, "Name");
}

TEST(Values, TypedFunctions) {
  Func f = func([](int64_t n, std::string_view s) { return std::to_string(n) + std::string(s); });
  std::vector<Value> good{2, "x"}, wrongType{"2", "x"}, wrongCount{2};
  auto r = f(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->asString(), "2x");
  EXPECT_EQ(f(wrongType).error().text(), "wrong type for value; expected int64; got string");
  EXPECT_EQ(f(wrongCount).error().text(), "wrong number of args: want 2 got 1");

  // Other shapes: no arguments, any value, a fallible result, a time.
  Func none = func([] { return int64_t{7}; });
  EXPECT_EQ(none({})->asInt(), 7);
  Func kind = func([](const Value& v) { return std::string(kindName(v.kind())); });
  EXPECT_EQ(kind(std::vector<Value>{Value::list({})})->asString(), "list");
  Func fallible = func([](bool ok) -> tw::Result<int64_t> {
    if (!ok) return tw::Error("refused");
    return int64_t{1};
  });
  EXPECT_EQ(fallible(std::vector<Value>{false}).error().text(), "refused");
  EXPECT_EQ(fallible(std::vector<Value>{true})->asInt(), 1);
  Func year = func([](tw::Time t) { return t.civil().year; });
  EXPECT_EQ(year(std::vector<Value>{testing::sampleTime()})->asInt(), 2024);
  EXPECT_EQ(year(std::vector<Value>{1}).error().text(), "wrong type for value; expected time.Time; got int64");
}

}  // namespace
}  // namespace tw::tmpl
