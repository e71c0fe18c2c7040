/*
 * Builds, reads, compares for truth and prints template values. Factories place data behind shared
 * ownership: text and lists through shared_ptr, a record in one counted block holding header and
 * values. Accessors first check which variant alternative is held, then hand out views or
 * references into that data, so what they return lasts no longer than the data does. Text and
 * lists each have two storage forms behind one kind, and code here that reads them must handle
 * both. Printing walks nested values recursively into a single output string.
 */
#include "tmpl/value.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

#include "tmpl/format.h"

namespace tw::tmpl {

// One record: its header, then its n values in the same allocation.
struct RecordBlock {
  std::atomic<uint32_t> refs{1};
  uint32_t n = 0;
  const FieldTable* table = nullptr;
  const FieldTable* owned = nullptr;  // the table, when it belongs to this record alone
  Value* values() { return reinterpret_cast<Value*>(this + 1); }
};
// values() starts right after the header, so a header size that is not a multiple of Value's
// alignment would misalign every value.
static_assert(sizeof(RecordBlock) % alignof(Value) == 0);

namespace {
// Accessors that return references need something lasting to refer to when the kind is wrong;
// these stand in for it.
const Value::List kEmptyList;
const Value::Map kEmptyMap;
const FieldTable kNoFields{};
}  // namespace

FieldTable::FieldTable(std::initializer_list<std::string_view> names) {
  names_.reserve(names.size());
  for (std::string_view n : names) names_.emplace_back(n);
}

// Linear scan, so the first of two equal names wins. The empty name is accepted on size alone,
// before name[0] would read past an empty view.
size_t FieldTable::find(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); i++) {
    const std::string& f = names_[i];
    if (f.size() == name.size() &&
        (name.empty() || (f[0] == name[0] && std::memcmp(f.data(), name.data(), name.size()) == 0)))
      return i;
  }
  return names_.size();
}

// Relaxed order is enough: the reference being copied already keeps the block alive.
RecordRef::RecordRef(const RecordRef& o) noexcept : b_(o.b_) {
  if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
}

RecordRef::~RecordRef() {
  // fetch_sub gives the count before the decrement, so 1 means this was the last reference.
  // acq_rel makes other threads' earlier use of the block visible before it is destroyed.
  if (!b_ || b_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Value* v = b_->values();
  // The values were built by placement new in raw memory, so their destructors must be called by
  // hand; nested records drop their own references here.
  for (uint32_t i = 0; i < b_->n; i++) v[i].~Value();
  delete b_->owned;
  b_->~RecordBlock();
  ::operator delete(b_);
}

Value* Value::newRecord(const FieldTable* table, const FieldTable* owned, size_t n) {
  assert(table->size() == n);
  void* mem = ::operator new(sizeof(RecordBlock) + n * sizeof(Value));
  auto* b = new (mem) RecordBlock;
  b->n = static_cast<uint32_t>(n);
  b->table = table;
  b->owned = owned;
  // The block is born with a count of 1, which this RecordRef takes over without adding to it.
  v_.emplace<8>(b);
  return b->values();
}

Value Value::sharedText(std::shared_ptr<const std::string> whole, size_t pos, size_t len) {
  Value v;
  // pos is clamped first so that the subtraction below cannot wrap. With a 5-byte text, pos 2 and
  // len 10 give len 3; pos 9 becomes 5 with len 0.
  pos = std::min(pos, whole->size());
  len = std::min(len, whole->size() - pos);
  // Taken before whole is moved from; the move passes on ownership and leaves the bytes where they
  // are.
  const char* at = whole->data() + pos;
  v.v_.emplace<kSharedTextIndex>(SharedText{std::move(whole), at, len});
  return v;
}

Value Value::ownedText(std::shared_ptr<const void> owner, std::string_view text) {
  Value v;
  v.v_.emplace<kSharedTextIndex>(SharedText{std::move(owner), text.data(), text.size()});
  return v;
}

// src must not be null: listSize(), itemAt() and forEachItem() dereference it unchecked.
Value Value::generated(std::shared_ptr<const ItemSource> src) {
  Value v;
  v.v_.emplace<kGeneratedIndex>(std::move(src));
  return v;
}

Value Value::list(List items) {
  Value v;
  v.v_.emplace<6>(std::make_shared<const List>(std::move(items)));
  return v;
}

Value Value::map(Map entries) {
  // The sort must be stable for the last duplicate to win: b:1, a:2, b:3 sorts to a:2, b:1, b:3,
  // and the merge leaves a:2, b:3. field() relies on the resulting order for its binary search.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  // Of equal keys keep the last given.
  Map out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    if (!out.empty() && out.back().first == e.first)
      out.back().second = std::move(e.second);
    else
      out.push_back(std::move(e));
  }
  Value v;
  v.v_.emplace<7>(std::make_shared<const Map>(std::move(out)));
  return v;
}

Value Value::record(Record fields) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (auto& f : fields) names.push_back(std::move(f.first));
  auto* table = new FieldTable(std::move(names));
  Value out;
  // The table is passed twice, as the names to use and as the one to delete with the record.
  Value* slot = out.newRecord(table, table, fields.size());
  for (auto& f : fields) new (slot++) Value(std::move(f.second));
  return out;
}

bool Value::asBool() const { return kind() == Kind::Bool && std::get<bool>(v_); }
int64_t Value::asInt() const { return kind() == Kind::Int ? std::get<int64_t>(v_) : 0; }
double Value::asDouble() const { return kind() == Kind::Double ? std::get<double>(v_) : 0; }
void Value::setText(std::string_view s) {
  if (auto* text = std::get_if<std::string>(&v_))
    text->assign(s);
  else
    v_ = std::string(s);
}

std::string_view Value::asString() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  if (const auto* t = std::get_if<SharedText>(&v_)) return std::string_view(t->data, t->len);
  return {};
}
tw::Time Value::asTime() const { return kind() == Kind::Time ? std::get<tw::Time>(v_) : tw::Time{}; }
// Tests the index, not kind(): a generated list is also of kind List, but has no stored vector to
// get.
const Value::List& Value::items() const { return v_.index() == 6 ? *std::get<6>(v_) : kEmptyList; }
size_t Value::listSize() const {
  if (v_.index() == kGeneratedIndex) return std::get<kGeneratedIndex>(v_)->size();
  return items().size();
}
// Returns by value because a generated item exists only for the call.
Value Value::itemAt(size_t i) const {
  if (v_.index() == kGeneratedIndex) {
    const ItemSource& src = *std::get<kGeneratedIndex>(v_);
    return i < src.size() ? src.at(i) : Value();
  }
  const List& l = items();
  return i < l.size() ? l[i] : Value();
}
const Value::Map& Value::entries() const { return kind() == Kind::Map ? *std::get<7>(v_) : kEmptyMap; }
// The result holds plain pointers and no reference count, so the record must stay alive while it
// is used.
Value::Fields Value::fields() const {
  if (kind() != Kind::Record) return Fields(&kNoFields, nullptr, 0);
  RecordBlock* b = std::get<8>(v_).get();
  return Fields(b->table, b->values(), b->n);
}

const Value* Value::field(std::string_view name) const {
  if (kind() == Kind::Record) {
    RecordBlock* b = std::get<8>(v_).get();
    size_t i = b->table->find(name);
    // A missing name gives the table's size, which equals n, so this one test covers it.
    return i < b->n ? &b->values()[i] : nullptr;
  }
  if (kind() == Kind::Map) {
    const Map& m = *std::get<7>(v_);
    auto it = std::lower_bound(m.begin(), m.end(), name,
                               [](const Entry& e, std::string_view k) { return e.first < k; });
    if (it != m.end() && it->first == name) return &it->second;
  }
  return nullptr;
}

const FieldTable* Value::lastingTable() const {
  if (kind() != Kind::Record) return nullptr;
  const RecordBlock* b = std::get<8>(v_).get();
  // An owned table dies with its record and its address may be reused, so an index remembered for
  // it could be applied to the wrong names.
  return b->owned ? nullptr : b->table;
}

const Value* Value::fieldAt(size_t i) const {
  if (kind() != Kind::Record) return nullptr;
  RecordBlock* b = std::get<8>(v_).get();
  return i < b->n ? &b->values()[i] : nullptr;
}

bool truth(const Value& v) {
  switch (v.kind()) {
    case Kind::Nil: return false;
    case Kind::Bool: return v.asBool();
    case Kind::Int: return v.asInt() != 0;
    // NaN compares unequal to 0 and so counts as true; -0.0 is false.
    case Kind::Double: return v.asDouble() != 0;
    case Kind::String: return !v.asString().empty();
    case Kind::Time: return true;
    // listSize() rather than items(), which is empty for a generated list whatever its size.
    case Kind::List: return v.listSize() != 0;
    case Kind::Map: return !v.entries().empty();
    case Kind::Record: return true;
  }
  return false;
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Nil: return "nil";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int64";
    case Kind::Double: return "float64";
    case Kind::String: return "string";
    case Kind::Time: return "time.Time";
    case Kind::List: return "list";
    case Kind::Map: return "map";
    case Kind::Record: return "record";
  }
  return "?";
}

void appendText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Nil: out += "<nil>"; break;
    case Kind::Bool: out += v.asBool() ? "true" : "false"; break;
    case Kind::Int: appendInt(out, v.asInt()); break;
    case Kind::Double: appendFloatG(out, v.asDouble()); break;
    // Text goes in without quotes, so a list of "a b" and "c" prints as [a b c], just like a list
    // of three.
    case Kind::String: out += v.asString(); break;
    case Kind::Time: appendTime(out, v.asTime(), "2006-01-02 15:04:05.999999999 -0700 MST"); break;
    case Kind::List: {
      out += '[';
      bool first = true;
      v.forEachItem([&](const Value& e) {
        if (!first) out += ' ';
        first = false;
        appendText(out, e);
      });
      out += ']';
      break;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      // Entries are stored sorted, so the output follows key order, not the order given to map().
      for (const auto& e : v.entries()) {
        if (!first) out += ' ';
        first = false;
        out += e.first;
        out += ':';
        appendText(out, e.second);
      }
      out += ']';
      break;
    }
    case Kind::Record: {
      out += '{';
      bool first = true;
      for (const auto& e : v.fields()) {
        if (!first) out += ' ';
        first = false;
        // Only the values are printed; the field names in e.first are left out.
        appendText(out, e.second);
      }
      out += '}';
      break;
    }
  }
}

std::string toText(const Value& v) {
  std::string s;
  appendText(s, v);
  return s;
}

}  // namespace tw::tmpl
