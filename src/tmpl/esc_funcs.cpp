#include "tmpl/esc_funcs.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>

#include "base/hex.h"
#include "base/unicode.h"
#include "tmpl/esc_transition.h"

namespace tw::tmpl::esc {

namespace {

// Replacement per byte, and a compact flag per byte for the scan that finds
// the first one to replace.
struct Table {
  std::array<std::string_view, 256> r{};
  std::array<uint8_t, 256> hit{};
  constexpr void set(int c, std::string_view v) {
    r[c] = v;
    hit[c] = 1;
  }
};

constexpr Table makeHtmlTable() {
  Table t{};
  t.set(0, "\xEF\xBF\xBD");
  t.set('"', "&#34;");
  t.set('&', "&amp;");
  t.set('\'', "&#39;");
  t.set('+', "&#43;");
  t.set('<', "&lt;");
  t.set('>', "&gt;");
  return t;
}

// Unquoted values end at white space and are confused by quotes, "=" and
// the backquote some browsers take for a quote.
constexpr Table makeNoSpaceTable() {
  Table t = makeHtmlTable();
  t.set(0, "&#xfffd;");
  t.set('\t', "&#9;");
  t.set('\n', "&#10;");
  t.set('\v', "&#11;");
  t.set('\f', "&#12;");
  t.set('\r', "&#13;");
  t.set(' ', "&#32;");
  t.set('=', "&#61;");
  t.set('`', "&#96;");
  return t;
}

constexpr const char* kControlEsc[32] = {
    "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};

// Inside a script string: nothing may end the string, the script element or
// an enclosing attribute, whatever the quote.
constexpr Table makeJsStrTable() {
  Table t{};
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

constexpr Table makeJsRegexpTable() {
  Table t = makeJsStrTable();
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

// CSS escapes are hex so that the result also stands in an HTML attribute.
constexpr Table makeCssTable() {
  Table t{};
  t.set(0, "\\0");
  t.set('\t', "\\9");
  t.set('\n', "\\a");
  t.set('\f', "\\c");
  t.set('\r', "\\d");
  t.set('"', "\\22");
  t.set('&', "\\26");
  t.set('\'', "\\27");
  t.set('(', "\\28");
  t.set(')', "\\29");
  t.set('+', "\\2b");
  t.set('/', "\\2f");
  t.set(':', "\\3a");
  t.set(';', "\\3b");
  t.set('<', "\\3c");
  t.set('>', "\\3e");
  t.set('\\', "\\\\");
  t.set('{', "\\7b");
  t.set('}', "\\7d");
  return t;
}

constexpr Table kHtml = makeHtmlTable();
constexpr Table kNoSpace = makeNoSpaceTable();
constexpr Table kJsStr = makeJsStrTable();
constexpr Table kJsRegexp = makeJsRegexpTable();
constexpr Table kCss = makeCssTable();

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isHtmlSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The first byte that needs replacing, or s.size(). Most printed text has
// none, so this scan is the whole cost of escaping it.
size_t firstSpecial(const Table& t, std::string_view s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  for (; i + 8 <= n; i += 8) {
    if (t.hit[p[i]] | t.hit[p[i + 1]] | t.hit[p[i + 2]] | t.hit[p[i + 3]] | t.hit[p[i + 4]] |
        t.hit[p[i + 5]] | t.hit[p[i + 6]] | t.hit[p[i + 7]])
      break;
  }
  for (; i < n; ++i)
    if (t.hit[p[i]]) break;
  return i;
}

bool replaceBytes(const Table& t, std::string_view s, std::string& out) {
  size_t i = firstSpecial(t, s);
  if (i == s.size()) return false;
  out.clear();
  out.reserve(s.size() + 32);
  size_t from = 0;
  while (i < s.size()) {
    out.append(s.data() + from, i - from);
    out.append(t.r[static_cast<unsigned char>(s[i])]);
    from = i + 1;
    i = from + firstSpecial(t, s.substr(from));
  }
  out.append(s.data() + from, s.size() - from);
  return true;
}

// Script strings and regexps also escape the line terminators U+2028 and
// U+2029, which end a string literal in older engines.
bool replaceJs(const Table& t, std::string_view s, std::string& out) {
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

void setPlaceholder(std::string& out, bool asUrl) {
  out.clear();
  if (asUrl) out += '#';
  out.append(kPlaceholder);
}

bool nameFilter(std::string_view s, std::string& out) {
  bool changed = false;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') {
      changed = true;
    } else if (!isAlnum(static_cast<unsigned char>(c))) {
      setPlaceholder(out, false);
      return true;
    }
  }
  std::string lower(s);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  // An empty name would make the value after it belong to the attribute
  // before; a name that takes a URL, script or style must not come from data.
  if (lower.empty() || attrContent(lower) != AttrContent::Plain) {
    setPlaceholder(out, false);
    return true;
  }
  if (!changed) return false;
  out = std::move(lower);
  return true;
}

bool isSafeUrl(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = s.substr(0, colon);
  if (scheme.find('/') != std::string_view::npos) return true;  // "a/b:c" is a path
  auto eq = [&](std::string_view w) {
    if (scheme.size() != w.size()) return false;
    for (size_t i = 0; i < w.size(); ++i) {
      char c = scheme[i];
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
      if (c != w[i]) return false;
    }
    return true;
  };
  return eq("http") || eq("https") || eq("mailto");
}

// Bytes kept as they are: letters, digits and "-._~" everywhere; in a path
// also the reserved characters. "%" is in neither: it is kept only where it
// starts an escape.
struct UrlKeep {
  std::array<uint8_t, 256> query{}, path{};
  constexpr UrlKeep() {
    for (int c = 0; c < 256; ++c) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) query[c] = path[c] = 1;
    }
    for (char c : std::string_view("-._~")) query[static_cast<unsigned char>(c)] = path[static_cast<unsigned char>(c)] = 1;
    for (char c : std::string_view("!#$&*+,/:;=?@[]")) path[static_cast<unsigned char>(c)] = 1;
  }
};
constexpr UrlKeep kUrlKeep;

// The length of the prefix of s[i..] that stays as it is.
size_t urlKeptRun(std::string_view s, size_t i, bool norm) {
  const auto& keep = norm ? kUrlKeep.path : kUrlKeep.query;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), j = i;
  for (;;) {
    while (j < n && keep[p[j]]) ++j;
    if (norm && j + 2 < n && p[j] == '%' && isHex(p[j + 1]) && isHex(p[j + 2])) {
      j += 3;
      continue;
    }
    return j - i;
  }
}

void appendPct(std::string& out, unsigned char c) {
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 15];
}

bool urlProcess(std::string_view s, bool norm, std::string& out) {
  size_t i = urlKeptRun(s, 0, norm);
  if (i == s.size()) return false;
  out.clear();
  out.reserve(s.size() + 32);
  out.append(s.data(), i);
  while (i < s.size()) {
    appendPct(out, static_cast<unsigned char>(s[i++]));
    size_t k = urlKeptRun(s, i, norm);
    out.append(s.data() + i, k);
    i += k;
  }
  return true;
}

void appendUrlNormalized(std::string& out, std::string_view s) {
  std::string tmp;
  if (urlProcess(s, true, tmp)) {
    out.append(tmp);
  } else {
    out.append(s);
  }
}

// One "url [descriptor]" candidate of a srcset list.
void appendSrcsetCandidate(std::string& out, std::string_view s) {
  size_t start = 0;
  while (start < s.size() && isHtmlSpace(s[start])) ++start;
  size_t end = start;
  while (end < s.size() && !isHtmlSpace(s[end])) ++end;
  std::string_view url = s.substr(start, end - start);
  bool descOk = true;
  for (size_t i = end; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (!isHtmlSpace(c) && !isAlnum(c) && c != '.') descOk = false;
  }
  if (isSafeUrl(url) && descOk) {
    out.append(s.substr(0, start));
    appendUrlNormalized(out, url);
    out.append(s.substr(end));
    return;
  }
  out += '#';
  out.append(kPlaceholder);
}

bool srcsetFilter(std::string_view s, std::string& out) {
  std::string r;
  size_t from = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ',') {
      appendSrcsetCandidate(r, s.substr(from, i - from));
      if (i != s.size()) r += ',';
      from = i + 1;
    }
  }
  if (r == s) return false;
  out = std::move(r);
  return true;
}

// Only plain tokens pass ("red", "10px", "Times New Roman"): nothing that
// opens a string, a block, a function call or a comment, or escapes.
bool cssValueFilter(std::string_view s, std::string& out) {
  std::string id;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case 0: case '"': case '\'': case '(': case ')': case '/': case ';': case '@':
      case '[': case '\\': case ']': case '`': case '{': case '}': case '<': case '>':
        setPlaceholder(out, false);
        return true;
      case '-':
        if (i > 0 && s[i - 1] == '-') {  // "--" as in "<!--" / "-->"
          setPlaceholder(out, false);
          return true;
        }
        break;
      default:
        break;
    }
    // Keywords are matched without "-" and "_" so "-moz-binding" is seen too.
    if (c < 0x80 && isAlnum(c)) id += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
  }
  if (id.find("expression") != std::string::npos || id.find("mozbinding") != std::string::npos) {
    setPlaceholder(out, false);
    return true;
  }
  return false;
}

bool cssEscape(std::string_view s, std::string& out) {
  size_t i = firstSpecial(kCss, s);
  if (i == s.size()) return false;
  out.clear();
  out.reserve(s.size() + 16);
  out.append(s.substr(0, i));
  for (; i < s.size(); ++i) {
    std::string_view r = kCss.r[static_cast<unsigned char>(s[i])];
    if (r.empty()) {
      out += s[i];
      continue;
    }
    out.append(r);
    // A hex escape runs on into following hex digits or swallows one
    // space: a space after it keeps them apart.
    if (r != "\\\\" && (i + 1 == s.size() || isHex(s[i + 1]) || isHtmlSpace(s[i + 1])))
      out += ' ';
  }
  return true;
}

// ---- script values ----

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
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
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

bool isJsIdentPart(char c) { return isAlnum(static_cast<unsigned char>(c)) || c == '$' || c == '_'; }

// ---- the function table ----

// The text of the arguments the way print joins them: a space between two
// operands when neither is text.
std::string stringify(std::span<const Value> args) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i - 1].kind() != Kind::String && args[i].kind() != Kind::String) s += ' ';
    appendText(s, args[i]);
  }
  return s;
}

Func textFunc(Escaper e) {
  return [e](std::span<const Value> args) -> tw::Result<Value> {
    std::string out;
    if (args.size() == 1 && args[0].kind() == Kind::String) {
      // The common case: one text that needs nothing passes as it is.
      if (!escapeText(e, args[0].asString(), out)) return args[0];
      return Value(std::move(out));
    }
    std::string s = stringify(args);
    if (escapeText(e, s, out)) return Value(std::move(out));
    return Value(std::move(s));
  };
}

struct Table2 {
  std::array<Func, static_cast<size_t>(Escaper::Count_)> funcs;
  Table2() {
    for (size_t i = 0; i < funcs.size(); ++i) funcs[i] = textFunc(static_cast<Escaper>(i));
    funcs[static_cast<size_t>(Escaper::JsValue)] = [](std::span<const Value> args) -> tw::Result<Value> {
      if (args.size() == 1) return Value(jsValue(args[0]));
      return Value(jsValue(Value(stringify(args))));
    };
  }
};

const Table2& table() {
  static const Table2 t;
  return t;
}

constexpr std::string_view kNames[] = {
    "_escHtml",    "_escRcdata",  "_escAttr",     "_escNoSpace", "_escName",    "_escUrlFilter",
    "_escUrlNorm", "_escUrl",     "_escSrcset",   "_escJsValue", "_escJsStr",   "_escJsRegexp",
    "_escCssValue", "_escCss",    "_escComment",  "_escArgs"};
static_assert(std::size(kNames) == static_cast<size_t>(Escaper::Count_));

}  // namespace

std::optional<Escaper> escaperOf(const Func* f) {
  const auto& fs = table().funcs;
  std::less<const Func*> lt;  // a total order, also for unrelated pointers
  if (lt(f, fs.data()) || !lt(f, fs.data() + fs.size())) return std::nullopt;
  return static_cast<Escaper>(f - fs.data());
}

void appendEscaped(std::string& out, const Value& v, std::span<const Escaper> chain) {
  std::string a, b;
  std::string_view cur;
  size_t i = 0;
  if (!chain.empty() && chain[0] == Escaper::JsValue) {
    a = jsValue(v);
    cur = a;
    i = 1;
  } else if (v.kind() == Kind::String) {
    cur = v.asString();
  } else {
    appendText(a, v);
    cur = a;
  }
  for (; i < chain.size(); ++i) {
    std::string& next = cur.data() == a.data() ? b : a;
    if (chain[i] == Escaper::JsValue) {
      next = jsValue(Value(cur));
      cur = next;
    } else if (escapeText(chain[i], cur, next)) {
      cur = next;
    }
  }
  out.append(cur);
}

std::string_view escaperName(Escaper e) { return kNames[static_cast<size_t>(e)]; }

const Func& escaperFunc(Escaper e) { return table().funcs[static_cast<size_t>(e)]; }

const Func* escaperByName(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == name) return &table().funcs[i];
  return nullptr;
}

bool escapeText(Escaper e, std::string_view s, std::string& out) {
  switch (e) {
    case Escaper::Html:
    case Escaper::Rcdata:
    case Escaper::Attr:
      return replaceBytes(kHtml, s, out);
    case Escaper::NoSpace:
      if (s.empty()) {
        setPlaceholder(out, false);
        return true;
      }
      return replaceBytes(kNoSpace, s, out);
    case Escaper::NameFilter:
      return nameFilter(s, out);
    case Escaper::UrlFilter:
      if (isSafeUrl(s)) return false;
      setPlaceholder(out, true);
      return true;
    case Escaper::UrlNormalizer:
      return urlProcess(s, true, out);
    case Escaper::UrlEscaper:
      return urlProcess(s, false, out);
    case Escaper::Srcset:
      return srcsetFilter(s, out);
    case Escaper::JsValue:
      out = jsValue(Value(s));
      return true;
    case Escaper::JsString:
      return replaceJs(kJsStr, s, out);
    case Escaper::JsRegexp:
      if (s.empty()) {
        // An empty value must not turn /{{.}}/ into a line comment.
        out = "(?:)";
        return true;
      }
      return replaceJs(kJsRegexp, s, out);
    case Escaper::CssValue:
      return cssValueFilter(s, out);
    case Escaper::CssString:
      return cssEscape(s, out);
    case Escaper::Comment:
      out.clear();
      return !s.empty();
    case Escaper::EvalArgs:
    case Escaper::Count_:
      return false;
  }
  return false;
}

std::string jsValue(const Value& v) {
  std::string json;
  appendJson(json, v, 0);
  // Keep identifiers and numbers from running into neighbouring keywords:
  // "x in{{.}}" must not become "x in42".
  if (isJsIdentPart(json.front()) || isJsIdentPart(json.back())) return " " + json + " ";
  return json;
}

}  // namespace tw::tmpl::esc
