/*
 * Resolves a name used on a time value in a template to its result: a formatted string, a number,
 * a flag or another time. The name is tried against Format, then the numbers read straight from
 * the time, then those needing the calendar breakdown, then the rest. Argument counts are checked
 * only once a name has matched, so an unknown name gets the field error whatever its arguments.
 */
#include "tmpl/time_fields.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "tmpl/builtins.h"
#include "tmpl/tmpl.h"

namespace tw::tmpl {

tw::Result<const Value*> timeField(const tw::Time& t, const std::string& name, std::span<const Value> args,
                                   Value& tmp) {
  auto wrongCount = [&](size_t n) {
    return tw::Error("wrong number of args for " + name + ": want " + std::to_string(n) + " got " +
                     std::to_string(args.size()));
  };
  if (name.size() == 6 && std::memcmp(name.data(), "Format", 6) == 0) {
    if (args.size() != 1) return wrongCount(1);
    if (args[0].kind() != Kind::String)
      return tw::Error(std::string("wrong type for value; expected string; got ") + kindName(args[0].kind()));
    std::string s;
    appendTime(s, t, args[0].asString());
    tmp = Value(std::move(s));
    return &tmp;
  }
  struct IntField {
    const char* n;
    int64_t v;
  };
  // An empty optional means the name is not in this table and the search goes on; a filled one
  // ends it, with a value or with the argument count error.
  auto intField = [&](std::span<const IntField> fields) -> std::optional<tw::Result<const Value*>> {
    for (const auto& f : fields) {
      if (name == f.n) {
        if (!args.empty()) return wrongCount(0);
        tmp = Value(f.v);
        return &tmp;
      }
    }
    return std::nullopt;
  };
  // The fields that need no calendar come first: pages ask for .Unix often.
  const IntField direct[] = {
      {"Unix", t.unix}, {"Nanosecond", t.nsec}, {"UnixMilli", t.unix * 1000 + t.nsec / 1000000}};
  if (auto r = intField(direct)) return std::move(*r);
  Civil c = t.civil();
  const IntField calendar[] = {{"Year", c.year},     {"Day", c.day},       {"Hour", c.hour},
                               {"Minute", c.minute}, {"Second", c.second}, {"YearDay", c.yday}};
  if (auto r = intField(calendar)) return std::move(*r);
  if (name == "IsZero") {
    if (!args.empty()) return wrongCount(0);
    // The shared constants are the result here, so tmp stays untouched.
    return t.isZero() ? &kTrueValue : &kFalseValue;
  }
  if (name == "UTC") {
    if (!args.empty()) return wrongCount(0);
    tmp = Value(t.inUTC());
    return &tmp;
  }
  if (name == "String") {
    if (!args.empty()) return wrongCount(0);
    tmp = Value(toText(Value(t)));
    return &tmp;
  }
  return tw::Error("can't evaluate field " + name + " in type time.Time");
}

}  // namespace tw::tmpl
