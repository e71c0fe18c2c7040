// The values templates work on: a small variant of nil, bool, int64, double,
// text, time, list, map and record. Lists, maps and records are immutable
// and shared, so copying a Value never copies their contents.
//
//   Value page = Value::record({{"Title", "Disc"}, {"Size", int64_t{42}},
//                               {"Tags", Value::list({"a", "b"})}});
//   toText(page)   // "{Disc 42 [a b]}"
//
// A C++ struct becomes a record with one line next to its definition:
//
//   struct Row { std::string Name; int64_t Size; };
//   TW_TMPL_RECORD(Row, Name, Size)        // defines toValue(const Row&)
//   Value rows = Value::listOf(std::vector<Row>{...});
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace tw::tmpl {

class Value {
 public:
  enum class Kind : uint8_t { Nil, Bool, Int, Double, String, Time, List, Map, Record };
  using Entry = std::pair<std::string, Value>;
  using List = std::vector<Value>;
  using Map = std::vector<Entry>;     // sorted by key, keys unique
  using Record = std::vector<Entry>;  // declaration order

  Value() = default;
  Value(bool b) : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) {
    if (s) v_ = std::string(s);  // a null pointer is nil
  }
  Value(std::nullptr_t) {}
  Value(tw::Time t) : v_(t) {}

  // A text that is part of a larger shared one (pos, len within *whole):
  // many values can share one buffer, as the prefixes of one path do.
  static Value sharedText(std::shared_ptr<const std::string> whole, size_t pos, size_t len);
  static Value list(List items);
  // Sorts by key; of duplicate keys the last one wins.
  static Value map(Map entries);
  static Value record(Record fields);
  // A list from any vector whose elements have a toValue overload.
  template <class T>
  static Value listOf(const std::vector<T>& v);

  Kind kind() const {
    size_t i = v_.index();
    return i == kSharedTextIndex ? Kind::String : static_cast<Kind>(i);
  }
  bool isNil() const { return kind() == Kind::Nil; }
  // Accessors of the wrong kind give the kind's zero (false, 0, "", empty).
  bool asBool() const;
  int64_t asInt() const;
  double asDouble() const;
  std::string_view asString() const;
  tw::Time asTime() const;
  const List& items() const;
  const Map& entries() const;
  const Record& fields() const;
  // A record's field or a map's entry by name; nullptr when absent or when
  // this is neither a record nor a map.
  const Value* field(std::string_view name) const;

 private:
  struct SharedText {
    std::shared_ptr<const std::string> whole;
    size_t pos, len;
  };
  using Storage = std::variant<std::monostate, bool, int64_t, double, std::string, tw::Time,
                               std::shared_ptr<const List>, std::shared_ptr<const Map>,
                               std::shared_ptr<const Record>, SharedText>;
  static constexpr size_t kSharedTextIndex = 9;
  Storage v_;
};

using Kind = Value::Kind;

// The value as %v prints it: 42, 1.5, 1e+06, true,
// "[a b]", "map[k:v]", "{a b}", "<nil>", times as "2006-01-02 15:04:05 -0700 -0700".
std::string toText(const Value& v);
void appendText(std::string& out, const Value& v);
// Truth: false, 0, 0.0, nil, "" and empty lists and maps are false;
// records and times are always true.
bool truth(const Value& v);
// The kind's name as used in error texts: "int64", "string", "float64", ...
const char* kindName(Kind k);

// Template functions. Arguments arrive already evaluated; a failure is an
// execution error of the page calling the function.
using Func = std::function<tw::Result<Value>(std::span<const Value> args)>;
using FuncMap = std::vector<std::pair<std::string, Func>>;

// ---- C++ values to Values -------------------------------------------------

inline Value toValue(const Value& v) { return v; }
inline Value toValue(const std::string& s) { return Value(s); }
inline Value toValue(std::string_view s) { return Value(s); }
inline Value toValue(const char* s) { return Value(s); }
inline Value toValue(bool b) { return Value(b); }
inline Value toValue(double d) { return Value(d); }
inline Value toValue(const tw::Time& t) { return Value(t); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
inline Value toValue(I i) {
  return Value(static_cast<int64_t>(i));
}
template <class T>
Value toValue(const std::vector<T>& v) {
  return Value::listOf(v);
}

template <class T>
Value Value::listOf(const std::vector<T>& v) {
  List items;
  items.reserve(v.size());
  for (const auto& e : v) items.push_back(toValue(e));
  return list(std::move(items));
}

}  // namespace tw::tmpl

// TW_TMPL_RECORD(Type, F1, F2, ...) defines `tw::tmpl::Value toValue(const Type&)`
// in the current namespace: a record whose field names are the member names.
#define TW_TMPL_RECORD(Type, ...)                                      \
  inline ::tw::tmpl::Value toValue(const Type& twTmplRec) {            \
    using ::tw::tmpl::toValue;                                         \
    return ::tw::tmpl::Value::record({TW_TMPL_FOR_EACH_(TW_TMPL_FIELD_, __VA_ARGS__)}); \
  }

#define TW_TMPL_FIELD_(f) {#f, toValue(twTmplRec.f)},
#define TW_TMPL_PARENS_ ()
#define TW_TMPL_EXPAND_(...) TW_TMPL_EXPAND3_(TW_TMPL_EXPAND3_(TW_TMPL_EXPAND3_(__VA_ARGS__)))
#define TW_TMPL_EXPAND3_(...) TW_TMPL_EXPAND2_(TW_TMPL_EXPAND2_(TW_TMPL_EXPAND2_(__VA_ARGS__)))
#define TW_TMPL_EXPAND2_(...) TW_TMPL_EXPAND1_(TW_TMPL_EXPAND1_(TW_TMPL_EXPAND1_(__VA_ARGS__)))
#define TW_TMPL_EXPAND1_(...) __VA_ARGS__
#define TW_TMPL_FOR_EACH_(m, ...) __VA_OPT__(TW_TMPL_EXPAND_(TW_TMPL_FOR_EACH_H_(m, __VA_ARGS__)))
#define TW_TMPL_FOR_EACH_H_(m, a, ...) m(a) __VA_OPT__(TW_TMPL_FOR_EACH_A_ TW_TMPL_PARENS_(m, __VA_ARGS__))
#define TW_TMPL_FOR_EACH_A_() TW_TMPL_FOR_EACH_H_
