// The built-in functions that work on evaluated arguments: counting, indexing
// and slicing, printing, comparison and the plain-text escapers.
#include "tmpl/builtins.h"

#include <cstdint>
#include <string>

#include "base/escape.h"
#include "tmpl/esc_text.h"
#include "tmpl/tmpl.h"

namespace tw::tmpl {

// Runs one template built-in on arguments that are already evaluated and hands back a pointer to
// its result. callBuiltin checks the argument count, then works in place or passes on to index,
// slice, equal, order or escArgs. Yes-or-no results point at the shared constants here; computed
// ones are stored in the caller's tmp, so tmp must live as long as the returned pointer is used.
// Failures come back as error values whose text names the built-in in most cases.
const Value kNilValue;
const Value kTrueValue(true);
const Value kFalseValue(false);

namespace {

// Indexed by the Builtin values, so the order must match that enum exactly. A name too few would
// leave a null pointer at the end, which findBuiltin would then compare with.
const char* const kBuiltinNames[kBuiltinCount] = {
    "and", "or", "not", "len", "index", "slice", "print", "printf", "println",
    "eq",  "ne", "lt",  "le",  "gt",    "ge",    "html",  "js",     "urlquery",
};

const Value* boolValue(bool b) { return b ? &kTrueValue : &kFalseValue; }

// want is a prefix for the number, either empty or "at least ", so eq without arguments reads
// "want at least 1 got 0".
tw::Error wrongCount(std::string_view name, const char* want, size_t n, size_t got) {
  return tw::Error("wrong number of args for " + std::string(name) + ": want " + want + std::to_string(n) +
                   " got " + std::to_string(got));
}

tw::Error callError(std::string_view name, const std::string& m) {
  return tw::Error("error calling " + std::string(name) + ": " + m);
}

const char* const kIncompatible = "incompatible types for comparison";

// Nil equals only nil, and nil against anything else is false, not an error. Other kinds must
// match exactly: the Int 1 and the Double 1.0 are incompatible, not equal.
tw::Result<bool> equal(const Value& x, const Value& y) {
  if (x.isNil() || y.isNil()) return x.isNil() && y.isNil();
  if (x.kind() != y.kind()) return tw::Error(kIncompatible);
  switch (x.kind()) {
    case Kind::Bool: return x.asBool() == y.asBool();
    case Kind::Int: return x.asInt() == y.asInt();
    case Kind::Double: return x.asDouble() == y.asDouble();
    case Kind::String: return x.asString() == y.asString();
    case Kind::Time: {
      tw::Time a = x.asTime(), b = y.asTime();
      // The offset counts too, so the same unix and nsec under two offsets are unequal.
      return a.unix == b.unix && a.nsec == b.nsec && a.offset == b.offset;
    }
    case Kind::Record: {
      const auto fa = x.fields();
      const auto fb = y.fields();
      if (fa.size() != fb.size()) return tw::Error(kIncompatible);
      for (size_t i = 0; i < fa.size(); i++) {
        // Fields pair up by position, and names need comparing only when the two records do not
        // share a table. The first unequal pair settles the result, so {a:1, b:2} against {a:3,
        // c:2} is false before the differing names b and c are reached.
        if (fa.table() != fb.table() && fa[i].first != fb[i].first) return tw::Error(kIncompatible);
        auto r = equal(fa[i].second, fb[i].second);
        if (!r || !*r) return r;
      }
      return true;
    }
    default: return tw::Error(std::string("non-comparable type ") + kindName(x.kind()));
  }
}

tw::Result<bool> less(const Value& x, const Value& y) {
  auto basic = [](Kind k) { return k == Kind::Int || k == Kind::Double || k == Kind::String; };
  // Tested before the kinds are compared, so a list against a number reports an invalid type, not
  // incompatible ones.
  if (!basic(x.kind()) || !basic(y.kind())) return tw::Error("invalid type for comparison");
  if (x.kind() != y.kind()) return tw::Error(kIncompatible);
  switch (x.kind()) {
    case Kind::Int: return x.asInt() < y.asInt();
    case Kind::Double: return x.asDouble() < y.asDouble();
    default: return x.asString() < y.asString();
  }
}

// lt, le, gt, ge.
tw::Result<bool> order(Builtin b, const Value& x, const Value& y) {
  // All four orders derive from less and equal. For 3 and 3, less is false, so ge is true at once;
  // equal is then true, which makes le true and gt false.
  auto lt = less(x, y);
  if (!lt) return lt;
  if (b == bLt) return *lt;
  if (b == bGe) return !*lt;
  auto eq = equal(x, y);
  if (!eq) return eq;
  bool le = *lt || *eq;
  return b == bLe ? le : !le;
}

// Applies the indexes one after another, each to the result of the one before: index x 1 "k" takes
// item 1 of x, then its entry "k". Without indexes the result is x itself.
tw::Result<const Value*> index(std::span<const Value> a, Value& tmp) {
  auto callErr = [](const std::string& m) { return callError("index", m); };
  if (a.empty()) return tw::Error("wrong number of args for index: want at least 1 got 0");
  if (a[0].isNil()) return callErr("index of untyped nil");
  Value cur = a[0];
  for (size_t i = 1; i < a.size(); i++) {
    const Value& ix = a[i];
    switch (cur.kind()) {
      case Kind::List:
      case Kind::String: {
        if (ix.kind() != Kind::Int)
          return callErr(std::string("cannot index slice/array with type ") + kindName(ix.kind()));
        int64_t k = ix.asInt();
        size_t n = cur.kind() == Kind::List ? cur.listSize() : cur.asString().size();
        if (k < 0 || static_cast<uint64_t>(k) >= n)
          return callErr("index out of range: " + std::to_string(k));
        if (cur.kind() == Kind::List) {
          // The element becomes a Value of its own before cur, which it is read from, is
          // overwritten.
          Value e = cur.itemAt(static_cast<size_t>(k));
          cur = std::move(e);
        } else {
          // Indexing text gives a byte as a number: "A" at 0 gives 65. The unsigned cast keeps
          // bytes from 128 up from turning negative.
          cur =
              Value(static_cast<int64_t>(static_cast<unsigned char>(cur.asString()[static_cast<size_t>(k)])));
        }
        break;
      }
      case Kind::Map: {
        if (ix.kind() != Kind::String)
          return callErr(std::string("value has type ") + kindName(ix.kind()) + "; should be string");
        const Value* e = cur.field(ix.asString());
        // A missing key gives nil, not an error; only a further index into that nil fails.
        Value next = e ? *e : Value();
        cur = std::move(next);
        break;
      }
      case Kind::Nil: return callErr("index of nil pointer");
      default: return callErr(std::string("can't index item of type ") + kindName(cur.kind()));
    }
  }
  tmp = std::move(cur);
  return &tmp;
}

tw::Result<const Value*> slice(std::span<const Value> a, Value& tmp) {
  auto callErr = [](const std::string& m) { return callError("slice", m); };
  if (a.empty()) return tw::Error("wrong number of args for slice: want at least 1 got 0");
  const Value& item = a[0];
  if (item.isNil()) return callErr("slice of untyped nil");
  if (a.size() > 4) return callErr("too many slice indexes: " + std::to_string(a.size() - 1));
  size_t len;
  if (item.kind() == Kind::String) {
    if (a.size() == 4) return callErr("cannot 3-index slice a string");
    len = item.asString().size();
  } else if (item.kind() == Kind::List) {
    len = item.listSize();
  } else {
    return callErr(std::string("can't slice item of type ") + kindName(item.kind()));
  }
  // Start, end and third bound, preset for those not given: slice x 1 on length 5 leaves {1, 5,
  // 5}.
  int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
  for (size_t i = 1; i < a.size(); i++) {
    if (a[i].kind() != Kind::Int)
      return callErr(std::string("cannot index slice/array with type ") + kindName(a[i].kind()));
    int64_t k = a[i].asInt();
    // Unlike in index, k may equal len, so slicing length 3 from 3 gives an empty part.
    if (k < 0 || static_cast<uint64_t>(k) > len) return callErr("index out of range: " + std::to_string(k));
    idx[i - 1] = k;
  }
  if (idx[0] > idx[1])
    return callErr("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]));
  // The third bound is only checked against the end; it does not change which items are taken.
  if (a.size() == 4 && idx[1] > idx[2])
    return callErr("invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]));
  if (item.kind() == Kind::String) {
    // Bounds on text count bytes, so a cut can fall inside a multi-byte character.
    tmp = Value(item.asString().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0])));
  } else {
    Value::List part;
    part.reserve(static_cast<size_t>(idx[1] - idx[0]));
    for (int64_t k = idx[0]; k < idx[1]; k++) part.push_back(item.itemAt(static_cast<size_t>(k)));
    tmp = Value::list(std::move(part));
  }
  return &tmp;
}

// The text the escaping built-ins work on: a lone text argument as it is,
// anything else printed like print does (a missing value as "<no value>").
std::string escArgs(std::span<const Value> a) {
  if (a.size() == 1 && a[0].kind() == Kind::String) return std::string(a[0].asString());
  std::string s;
  for (size_t i = 0; i < a.size(); i++) {
    // A space goes only between two neighbours that are both not text: "a", 1, 2 becomes "a1 2". A
    // nil counts as not text.
    if (i > 0 && a[i - 1].kind() != Kind::String && a[i].kind() != Kind::String) s += ' ';
    if (a[i].isNil())
      s += "<no value>";
    else
      appendText(s, a[i]);
  }
  return s;
}

}  // namespace

int findBuiltin(std::string_view name) {
  for (int i = 0; i < kBuiltinCount; i++)
    if (name == kBuiltinNames[i]) return i;
  return -1;
}

tw::Result<const Value*> callBuiltin(Builtin b, std::span<const Value> a, Value& tmp) {
  // The range check keeps an unknown b from reading past the table; such a value, like and / or,
  // ends in the default case.
  std::string_view name = b >= 0 && b < kBuiltinCount ? kBuiltinNames[b] : "?";
  auto want = [&](size_t n) { return a.size() == n; };
  auto wantAtLeast = [&](size_t n) { return a.size() >= n; };
  switch (b) {
    case bNot:
      if (!want(1)) return wrongCount(name, "", 1, a.size());
      return boolValue(!truth(a[0]));
    case bLen: {
      if (!want(1)) return wrongCount(name, "", 1, a.size());
      switch (a[0].kind()) {
        // Counts bytes, not characters.
        case Kind::String: tmp = Value(static_cast<int64_t>(a[0].asString().size())); return &tmp;
        case Kind::List: tmp = Value(static_cast<int64_t>(a[0].listSize())); return &tmp;
        case Kind::Map: tmp = Value(static_cast<int64_t>(a[0].entries().size())); return &tmp;
        case Kind::Nil: return callError(name, "len of nil pointer");
        default: return callError(name, std::string("len of type ") + kindName(a[0].kind()));
      }
    }
    case bIndex: return index(a, tmp);
    case bSlice: return slice(a, tmp);
    case bPrint:
    case bPrintln: {
      std::string s;
      for (size_t i = 0; i < a.size(); i++) {
        // print spaces operands when neither side is text; println always.
        if (i > 0 && (b == bPrintln || (a[i - 1].kind() != Kind::String && a[i].kind() != Kind::String)))
          s += ' ';
        appendText(s, a[i]);
      }
      // Added even without arguments, so a bare println gives just a newline.
      if (b == bPrintln) s += '\n';
      tmp = Value(std::move(s));
      return &tmp;
    }
    case bPrintf:
      if (!wantAtLeast(1)) return wrongCount(name, "at least ", 1, a.size());
      if (a[0].kind() != Kind::String)
        return tw::Error(std::string("wrong type for value; expected string; got ") + kindName(a[0].kind()));
      tmp = Value(sprintf(a[0].asString(), a.subspan(1)));
      return &tmp;
    case bEq: {
      if (!wantAtLeast(1)) return wrongCount(name, "at least ", 1, a.size());
      if (a.size() == 1) return callError(name, "missing argument for comparison");
      // Compares the first argument with each later one and stops at the first match or error: eq
      // 1 1 "a" is true, while eq 1 "a" 1 fails on the text.
      for (size_t i = 1; i < a.size(); i++) {
        auto r = equal(a[0], a[i]);
        if (!r) return callError(name, r.error().text());
        if (*r) return &kTrueValue;
      }
      return &kFalseValue;
    }
    case bNe: {
      if (!want(2)) return wrongCount(name, "", 2, a.size());
      auto r = equal(a[0], a[1]);
      if (!r) return callError(name, r.error().text());
      return boolValue(!*r);
    }
    case bLt:
    case bLe:
    case bGt:
    case bGe: {
      if (!want(2)) return wrongCount(name, "", 2, a.size());
      auto r = order(b, a[0], a[1]);
      if (!r) return callError(name, r.error().text());
      return boolValue(*r);
    }
    case bHtml:
    case bJs:
    case bUrlquery: {
      std::string s;
      // Arguments are joined into one text before escaping, so the joining spaces and "<no value>"
      // are escaped as well.
      std::string text = escArgs(a);
      if (b == bHtml)
        appendHtmlEscaped(s, text, {.nul = true});
      else if (b == bJs)
        appendJSEscaped(s, text);
      else
        appendQueryEscaped(s, text);
      tmp = Value(std::move(s));
      return &tmp;
    }
    default: return tw::Error("unknown built-in " + std::string(name));
  }
}

}  // namespace tw::tmpl
