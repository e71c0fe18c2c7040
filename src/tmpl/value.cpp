#include "tmpl/value.h"

#include <algorithm>
#include <cstring>

#include "tmpl/format.h"

namespace tw::tmpl {

namespace {
const Value::List kEmptyList;
const Value::Map kEmptyMap;
}  // namespace

Value Value::sharedText(std::shared_ptr<const std::string> whole, size_t pos, size_t len) {
  Value v;
  pos = std::min(pos, whole->size());
  len = std::min(len, whole->size() - pos);
  v.v_.emplace<kSharedTextIndex>(SharedText{std::move(whole), pos, len});
  return v;
}

Value Value::list(List items) {
  Value v;
  v.v_.emplace<6>(std::make_shared<const List>(std::move(items)));
  return v;
}

Value Value::map(Map entries) {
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
  Value v;
  v.v_.emplace<8>(std::make_shared<const Record>(std::move(fields)));
  return v;
}

bool Value::asBool() const { return kind() == Kind::Bool && std::get<bool>(v_); }
int64_t Value::asInt() const { return kind() == Kind::Int ? std::get<int64_t>(v_) : 0; }
double Value::asDouble() const { return kind() == Kind::Double ? std::get<double>(v_) : 0; }
std::string_view Value::asString() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  if (const auto* t = std::get_if<SharedText>(&v_)) return std::string_view(*t->whole).substr(t->pos, t->len);
  return {};
}
tw::Time Value::asTime() const { return kind() == Kind::Time ? std::get<tw::Time>(v_) : tw::Time{}; }
const Value::List& Value::items() const {
  return kind() == Kind::List ? *std::get<6>(v_) : kEmptyList;
}
const Value::Map& Value::entries() const {
  return kind() == Kind::Map ? *std::get<7>(v_) : kEmptyMap;
}
const Value::Record& Value::fields() const {
  return kind() == Kind::Record ? *std::get<8>(v_) : kEmptyMap;
}

const Value* Value::field(std::string_view name) const {
  if (kind() == Kind::Record) {
    for (const auto& f : *std::get<8>(v_))
      if (f.first.size() == name.size() &&
          (name.empty() || (f.first[0] == name[0] && std::memcmp(f.first.data(), name.data(), name.size()) == 0)))
        return &f.second;
    return nullptr;
  }
  if (kind() == Kind::Map) {
    const Map& m = *std::get<7>(v_);
    auto it = std::lower_bound(m.begin(), m.end(), name,
                               [](const Entry& e, std::string_view k) { return e.first < k; });
    if (it != m.end() && it->first == name) return &it->second;
  }
  return nullptr;
}

bool truth(const Value& v) {
  switch (v.kind()) {
    case Kind::Nil: return false;
    case Kind::Bool: return v.asBool();
    case Kind::Int: return v.asInt() != 0;
    case Kind::Double: return v.asDouble() != 0;
    case Kind::String: return !v.asString().empty();
    case Kind::Time: return true;
    case Kind::List: return !v.items().empty();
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
    case Kind::String: out += v.asString(); break;
    case Kind::Time: appendTime(out, v.asTime(), "2006-01-02 15:04:05.999999999 -0700 MST"); break;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : v.items()) {
        if (!first) out += ' ';
        first = false;
        appendText(out, e);
      }
      out += ']';
      break;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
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
