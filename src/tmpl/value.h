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
//   TW_TMPL_RECORD(Row, Name, Size)        // defines toValue(const Row&), toValue(Row&&)
//   Value rows = Value::listOf(std::move(vectorOfRows));   // strings moved, not copied
//
// Records of one C++ type share one table of field names, so a row holds its
// values and nothing else: one block for the row, plus whatever its texts
// already owned.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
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

// The field names of one record type, in declaration order.
class FieldTable {
 public:
  FieldTable(std::initializer_list<std::string_view> names);
  explicit FieldTable(std::vector<std::string> names) : names_(std::move(names)) {}
  size_t size() const { return names_.size(); }
  const std::string& name(size_t i) const { return names_[i]; }
  // The index of `name`, or size() when there is none.
  size_t find(std::string_view name) const;

 private:
  std::vector<std::string> names_;
};

class Value;
struct RecordBlock;

// The items of a list that are made when they are read (Value::generated).
class ItemSource {
 public:
  virtual ~ItemSource() = default;
  virtual size_t size() const = 0;
  virtual Value at(size_t i) const = 0;
};

// Shared ownership of one record's block (table pointer and values).
class RecordRef {
 public:
  RecordRef() = default;
  explicit RecordRef(RecordBlock* b) : b_(b) {}
  RecordRef(const RecordRef& o) noexcept;
  RecordRef(RecordRef&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  RecordRef& operator=(RecordRef o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~RecordRef();
  RecordBlock* get() const { return b_; }

 private:
  RecordBlock* b_ = nullptr;
};

class Value {
 public:
  enum class Kind : uint8_t { Nil, Bool, Int, Double, String, Time, List, Map, Record };
  using Entry = std::pair<std::string, Value>;
  using List = std::vector<Value>;
  using Map = std::vector<Entry>;     // sorted by key, keys unique
  using Record = std::vector<Entry>;  // declaration order

  // A record's fields as (name, value) pairs, in declaration order.
  struct Field {
    std::string_view first;
    const Value& second;
  };
  class Fields {
   public:
    Fields(const FieldTable* t, const Value* v, size_t n) : t_(t), v_(v), n_(n) {}
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    const FieldTable* table() const { return t_; }
    Field operator[](size_t i) const { return {t_->name(i), v_[i]}; }
    struct iterator {
      const Fields* f;
      size_t i;
      Field operator*() const { return (*f)[i]; }
      iterator& operator++() {
        ++i;
        return *this;
      }
      bool operator!=(const iterator& o) const { return i != o.i; }
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, n_}; }

   private:
    const FieldTable* t_;
    const Value* v_;
    size_t n_;
  };

  Value() = default;
  Value(bool b) : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i)
      : v_(static_cast<int64_t>(i)) {}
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
  // A text that lies in memory `owner` keeps: the value holds owner, so
  // the bytes stay valid as long as any copy of the value does.
  static Value ownedText(std::shared_ptr<const void> owner, std::string_view text);
  static Value list(List items);
  // A list of src->size() items whose item i is made by src->at(i) each time
  // it is read, and dropped after: a page of many rows holds its source, not
  // the rows' values.
  static Value generated(std::shared_ptr<const ItemSource> src);
  // Sorts by key; of duplicate keys the last one wins.
  static Value map(Map entries);
  static Value record(Record fields);
  // A record of a fixed type: one value per name of `table`, in its order.
  // The table must outlive every copy of the record (a static one does).
  template <class... V>
  requires(std::is_same_v<V, Value>&&...) static Value recordOf(const FieldTable& table, V&&... values) {
    Value out;
    Value* slot = out.newRecord(&table, nullptr, sizeof...(V));
    ((new (slot++) Value(std::move(values))), ...);
    return out;
  }
  // A list from any vector whose elements have a toValue overload; from an
  // rvalue vector the elements are moved.
  template <class T>
  static Value listOf(const std::vector<T>& v);
  template <class T>
  requires(!std::is_lvalue_reference_v<T>) static Value listOf(std::vector<T>&& v);

  Kind kind() const {
    size_t i = v_.index();
    return i == kSharedTextIndex ? Kind::String : i == kGeneratedIndex ? Kind::List : static_cast<Kind>(i);
  }
  bool isNil() const { return kind() == Kind::Nil; }
  // Accessors of the wrong kind give the kind's zero (false, 0, "", empty).
  bool asBool() const;
  int64_t asInt() const;
  double asDouble() const;
  std::string_view asString() const;
  tw::Time asTime() const;
  // A list's stored items; empty for a generated list, whose items are read
  // with listSize(), itemAt() and forEachItem(), as any list's can be.
  const List& items() const;
  size_t listSize() const;
  Value itemAt(size_t i) const;  // nil when i is out of range
  // f(const Value&) on every item of a list, in order.
  template <class F>
  void forEachItem(F&& f) const {
    if (v_.index() == kGeneratedIndex) {
      const ItemSource& src = *std::get<kGeneratedIndex>(v_);
      for (size_t i = 0, n = src.size(); i < n; i++) f(static_cast<const Value&>(src.at(i)));
      return;
    }
    for (const Value& e : items()) f(e);
  }
  const Map& entries() const;
  Fields fields() const;
  // A record's field or a map's entry by name; nullptr when absent or when
  // this is neither a record nor a map.
  const Value* field(std::string_view name) const;
  // A record's table of field names when it outlives the record (a record
  // type's own table), so that a field's index in it can be kept; nullptr
  // for other kinds and for records that own their table.
  const FieldTable* lastingTable() const;
  // A record's value at index i of its table; nullptr past its values.
  const Value* fieldAt(size_t i) const;

  // Makes this the text s, in the buffer of the text it held if it held one.
  void setText(std::string_view s);

 private:
  struct SharedText {
    std::shared_ptr<const void> owner;
    const char* data;
    size_t len;
  };
  using Storage =
      std::variant<std::monostate, bool, int64_t, double, std::string, tw::Time, std::shared_ptr<const List>,
                   std::shared_ptr<const Map>, RecordRef, SharedText, std::shared_ptr<const ItemSource>>;
  static constexpr size_t kSharedTextIndex = 9;
  static constexpr size_t kGeneratedIndex = 10;
  // Makes this a record of n values and gives the place of the first; the
  // caller constructs all n there before anything else touches the record.
  // `owned`, when set, is the table and is deleted with the record.
  Value* newRecord(const FieldTable* table, const FieldTable* owned, size_t n);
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
inline Value toValue(Value&& v) { return std::move(v); }
inline Value toValue(const std::string& s) { return Value(s); }
inline Value toValue(std::string&& s) { return Value(std::move(s)); }
inline Value toValue(std::string_view s) { return Value(s); }
inline Value toValue(const char* s) { return Value(s); }
inline Value toValue(bool b) { return Value(b); }
inline Value toValue(double d) { return Value(d); }
inline Value toValue(const tw::Time& t) { return Value(t); }
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) inline Value
    toValue(I i) {
  return Value(static_cast<int64_t>(i));
}
template <class T>
Value toValue(const std::vector<T>& v) {
  return Value::listOf(v);
}
template <class T>
requires(!std::is_lvalue_reference_v<T>) Value toValue(std::vector<T>&& v) {
  return Value::listOf(std::move(v));
}

template <class T>
Value Value::listOf(const std::vector<T>& v) {
  List items;
  items.reserve(v.size());
  for (const auto& e : v) items.push_back(toValue(e));
  return list(std::move(items));
}

template <class T>
requires(!std::is_lvalue_reference_v<T>) Value Value::listOf(std::vector<T>&& v) {
  List items;
  items.reserve(v.size());
  for (auto& e : v) items.push_back(toValue(std::move(e)));
  std::vector<T>().swap(v);  // what was moved out of leaves nothing behind
  return list(std::move(items));
}

}  // namespace tw::tmpl

// TW_TMPL_RECORD(Type, F1, F2, ...) defines, in the current namespace,
// `tw::tmpl::Value toValue(const Type&)` (copies the members) and
// `toValue(Type&&)` (moves them): a record whose field names are the member
// names, all records of Type sharing one table of them.
#define TW_TMPL_RECORD(Type, ...)                                                             \
  inline const ::tw::tmpl::FieldTable& twTmplFields(const Type*) {                            \
    static const ::tw::tmpl::FieldTable table{TW_TMPL_FOR_EACH_(TW_TMPL_NAME_, __VA_ARGS__)}; \
    return table;                                                                             \
  }                                                                                           \
  [[maybe_unused]] inline ::tw::tmpl::Value toValue(const Type& twTmplRec) {                  \
    using ::tw::tmpl::toValue;                                                                \
    return ::tw::tmpl::Value::recordOf(twTmplFields(&twTmplRec)                               \
                                           TW_TMPL_FOR_EACH_(TW_TMPL_COPY_, __VA_ARGS__));    \
  }                                                                                           \
  [[maybe_unused]] inline ::tw::tmpl::Value toValue(Type&& twTmplRec) {                       \
    using ::tw::tmpl::toValue;                                                                \
    return ::tw::tmpl::Value::recordOf(twTmplFields(&twTmplRec)                               \
                                           TW_TMPL_FOR_EACH_(TW_TMPL_MOVE_, __VA_ARGS__));    \
  }

#define TW_TMPL_NAME_(f) #f,
#define TW_TMPL_COPY_(f) , toValue(twTmplRec.f)
#define TW_TMPL_MOVE_(f) , toValue(std::move(twTmplRec.f))
#define TW_TMPL_PARENS_ ()
#define TW_TMPL_EXPAND_(...) TW_TMPL_EXPAND3_(TW_TMPL_EXPAND3_(TW_TMPL_EXPAND3_(__VA_ARGS__)))
#define TW_TMPL_EXPAND3_(...) TW_TMPL_EXPAND2_(TW_TMPL_EXPAND2_(TW_TMPL_EXPAND2_(__VA_ARGS__)))
#define TW_TMPL_EXPAND2_(...) TW_TMPL_EXPAND1_(TW_TMPL_EXPAND1_(TW_TMPL_EXPAND1_(__VA_ARGS__)))
#define TW_TMPL_EXPAND1_(...) __VA_ARGS__
#define TW_TMPL_FOR_EACH_(m, ...) __VA_OPT__(TW_TMPL_EXPAND_(TW_TMPL_FOR_EACH_H_(m, __VA_ARGS__)))
#define TW_TMPL_FOR_EACH_H_(m, a, ...) m(a) __VA_OPT__(TW_TMPL_FOR_EACH_A_ TW_TMPL_PARENS_(m, __VA_ARGS__))
#define TW_TMPL_FOR_EACH_A_() TW_TMPL_FOR_EACH_H_
