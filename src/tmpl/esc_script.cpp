// Escaping for script code: values written as script literals (JSON with
// the characters that could end a script element escaped), and text placed
// inside script strings and regexps.
#include "tmpl/esc_script.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/ascii.h"
#include "base/unicode.h"
#include "tmpl/esc_bytes.h"

namespace tw::tmpl::esc {

namespace {

constexpr const char* kControlEsc[32] = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};

// Inside a script string: nothing may end the string, the script element or
// an enclosing attribute, whatever the quote.
constexpr ByteTable makeJsStrTable() {
  ByteTable t{};
  for (int i = 0; i < 32; ++i) t.set(i, kControlEsc[i]);
  t.set('"', "\\u0022");
  t.set('&', "\\u0026");
  t.set('\'', "\\u0027");
  t.set('+', "\\u002b");
  t.set('/', "\\/");
  t.set('<', "\\u003c");
  t.set('=', "\\u003d");
  t.set('>', "\\u003e");
  t.set('\\', "\\\\");
  t.set('`', "\\u0060");
  t.set(0x7f, "\\u007f");
  return t;
}

constexpr ByteTable makeJsRegexpTable() {
  ByteTable t = makeJsStrTable();
  t.set('$', "\\$");
  t.set('(', "\\(");
  t.set(')', "\\)");
  t.set('*', "\\*");
  t.set('+', "\\u002b");
  t.set('-', "\\-");
  t.set('.', "\\.");
  t.set('?', "\\?");
  t.set('[', "\\[");
  t.set(']', "\\]");
  t.set('^', "\\^");
  t.set('{', "\\{");
  t.set('|', "\\|");
  t.set('}', "\\}");
  return t;
}

constexpr ByteTable kJsStr = makeJsStrTable();
constexpr ByteTable kJsRegexp = makeJsRegexpTable();

// Script strings and regexps also escape the line terminators U+2028 and
// U+2029, which end a string literal in older engines.
bool replaceJs(const ByteTable& t, std::string_view s, std::string& out) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (t.hit[c]) break;
    if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9'))
      break;
  }
  if (i == s.size()) return false;
  out.clear();
  out.reserve(s.size() + 16);
  out.append(s.substr(0, i));
  for (; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (t.hit[c]) {
      out.append(t.r[c]);
    } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return true;
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      std::string_view r = kJsStr.r[c];
      if (c == '/') r = {};  // "</" cannot form: "<" is escaped
      if (r.empty()) {
        out += static_cast<char>(c);
      } else {
        out.append(r);
      }
      ++i;
      continue;
    }
    size_t w = 0;
    if (!validRuneAt(s, i, &w)) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (w == 3 && s[i] == '\xE2' && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  out += '"';
}

void appendJsonNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // "1e-07" reads better as "1e-7".
    std::string_view v(buf, r.ptr - buf);
    size_t e = v.find('e');
    std::string t(v.substr(0, e + 2));
    std::string_view digits = v.substr(e + 2);
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    t.append(digits);
    out += t;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void append2(std::string& out, int v) {
  out += char('0' + v / 10);
  out += char('0' + v % 10);
}

// A time as a JSON string in RFC 3339 form with the nanoseconds that are set.
void appendJsonTime(std::string& out, const tw::Time& t) {
  Civil c = t.civil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second);
  std::string s = buf;
  if (t.nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nsec);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    s += frac;
  }
  if (t.offset == 0) {
    s += 'Z';
  } else {
    int off = t.offset;
    s += off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    append2(s, off / 3600);
    s += ':';
    append2(s, off / 60 % 60);
  }
  appendJsonString(out, s);
}

void appendJson(std::string& out, const Value& v, int depth) {
  // Values are built bottom-up and cannot be cyclic, but data may still be
  // deep: past this depth a value is written as null rather than recursing.
  if (depth > 200) {
    out += "null";
    return;
  }
  switch (v.kind()) {
    case Kind::Nil: out += "null"; return;
    case Kind::Bool: out += v.asBool() ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(v.asInt()); return;
    case Kind::Double: appendJsonNumber(out, v.asDouble()); return;
    case Kind::String: appendJsonString(out, v.asString()); return;
    case Kind::Time: appendJsonTime(out, v.asTime()); return;
    case Kind::List: {
      out += '[';
      bool first = true;
      v.forEachItem([&](const Value& e) {
        if (!first) out += ',';
        first = false;
        appendJson(out, e, depth + 1);
      });
      out += ']';
      return;
    }
    case Kind::Map:
    case Kind::Record: {
      out += '{';
      bool first = true;
      auto member = [&](std::string_view k, const Value& e) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, k);
        out += ':';
        appendJson(out, e, depth + 1);
      };
      if (v.kind() == Kind::Map)
        for (const auto& [k, e] : v.entries()) member(k, e);
      else
        for (const auto& [k, e] : v.fields()) member(k, e);
      out += '}';
      return;
    }
  }
  out += "null";
}

bool isJsIdentPart(char c) { return asciiAlnum(static_cast<unsigned char>(c)) || c == '$' || c == '_'; }

}  // namespace

bool escapeJsString(std::string_view s, std::string& out) { return replaceJs(kJsStr, s, out); }

bool escapeJsRegexp(std::string_view s, std::string& out) { return replaceJs(kJsRegexp, s, out); }

std::string jsValue(const Value& v) {
  std::string json;
  appendJson(json, v, 0);
  // Keep identifiers and numbers from running into neighbouring keywords:
  // "x in{{.}}" must not become "x in42".
  if (isJsIdentPart(json.front()) || isJsIdentPart(json.back())) return " " + json + " ";
  return json;
}

}  // namespace tw::tmpl::esc
