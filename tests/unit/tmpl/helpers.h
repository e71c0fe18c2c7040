// Shared fixtures for the template engine tests.
#pragma once

#include <string>

#include "tmpl/tmpl.h"

namespace tw::tmpl::testing {

// 2024-03-05 14:07:09.123456789 at UTC-5, a Tuesday, day 65 of the year.
inline tw::Time sampleTime() { return tw::Time::fromCivil(2024, 3, 5, 14, 7, 9, 123456789, -5 * 3600); }

inline Value sampleData() {
  return Value::record({
      {"Name", "a<b"},
      {"N", 3},
      {"Zero", 0},
      {"F", 1.5},
      {"Empty", ""},
      {"True", true},
      {"L", Value::list({"x", "y", "z"})},
      {"E", Value::list({})},
      {"M", Value::map({{"b", 2}, {"a", 1}})},
      {"R", Value::record({{"A", "ra"}, {"B", Value::record({{"C", "deep"}})}})},
      {"T", sampleTime()},
      {"Nil", Value()},
  });
}

inline FuncMap sampleFuncs() {
  return {
      {"add1", func([](int64_t i) { return i + 1; })},
      {"upper", func([](std::string_view s) {
         std::string r(s);
         for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return r;
       })},
      {"fails", func([](std::string_view) -> tw::Result<std::string> { return tw::Error("boom"); })},
  };
}

struct Run {
  std::string out;
  std::string err;  // empty on success
};

// Parses `text` as template "t" in a plain (unescaped) set and runs it.
inline Run run(const std::string& text, const Value& data = sampleData()) {
  Set set(sampleFuncs(), false);
  if (auto r = set.parse("t", text); !r) return {"", "parse: " + r.error().text()};
  StringSink out;
  auto r = set.execute(out, "t", data);
  return {out.str, r ? "" : r.error().text()};
}

}  // namespace tw::tmpl::testing
