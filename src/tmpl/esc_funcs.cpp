// The escapers for markup, URLs and style, and the table of escaper
// functions that prepared pages call (the script escapers are in esc_script).
#include "tmpl/esc_funcs.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <span>

#include "base/ascii.h"
#include "base/escape.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "tmpl/esc_bytes.h"
#include "tmpl/esc_transition.h"

namespace tw::tmpl::esc {

namespace {

// Unquoted values end at white space and are confused by quotes, "=" and
// the backquote some browsers take for a quote.
constexpr ByteTable makeNoSpaceTable() {
  ByteTable t{};
  for (char c : {'"', '&', '\'', '+', '<', '>'}) t.set(static_cast<unsigned char>(c), htmlEntity(c));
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

// CSS escapes are hex so that the result also stands in an HTML attribute.
constexpr ByteTable makeCssTable() {
  ByteTable t{};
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

constexpr ByteTable kNoSpace = makeNoSpaceTable();
constexpr ByteTable kCss = makeCssTable();

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isHtmlSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The first byte that needs replacing, or s.size(). Most printed text has
// none, so this scan is the whole cost of escaping it.
size_t firstSpecial(const ByteTable& t, std::string_view s) {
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

// Element text and attribute values, which are most of what a page prints.
bool replaceHtml(std::string_view s, std::string& out) {
  constexpr HtmlEscaping kMarkup{.nul = true, .plus = true};
  const size_t i = htmlSpecialAt(s, kMarkup);
  if (i == s.size()) return false;
  out.clear();
  out.reserve(s.size() + 32);
  out.append(s.data(), i);
  appendHtmlEscaped(out, s.substr(i), kMarkup);
  return true;
}

bool replaceBytes(const ByteTable& t, std::string_view s, std::string& out) {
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
    } else if (!asciiAlnum(static_cast<unsigned char>(c))) {
      setPlaceholder(out, false);
      return true;
    }
  }
  std::string lower = asciiLower(s);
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
  auto eq = [&](std::string_view w) { return asciiEqualFold(scheme, w); };
  return eq("http") || eq("https") || eq("mailto");
}

// Bytes kept as they are: letters, digits and "-._~" everywhere; in a path
// also the reserved characters. "%" is in neither: it is kept only where it
// starts an escape.
struct UrlKeep {
  std::array<uint8_t, 256> query{}, path{};
  // What a path keeps that an attribute's escaping keeps too (not & and +).
  std::array<uint8_t, 256> pathInAttr{};
  constexpr UrlKeep() {
    for (int c = 0; c < 256; ++c) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) query[c] = path[c] = 1;
    }
    for (char c : std::string_view("-._~"))
      query[static_cast<unsigned char>(c)] = path[static_cast<unsigned char>(c)] = 1;
    for (char c : std::string_view("!#$&*+,/:;=?@[]")) path[static_cast<unsigned char>(c)] = 1;
    pathInAttr = path;
    pathInAttr['&'] = pathInAttr['+'] = 0;
  }
};
constexpr UrlKeep kUrlKeep;

// The length of the prefix of s[i..] made of bytes of `keep` and, with
// `escapes`, of %XX escapes.
size_t keptRun(const std::array<uint8_t, 256>& keep, bool escapes, std::string_view s, size_t i) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), j = i;
  for (;;) {
    // Eight at a time while all are kept: most URL text is.
    while (j + 8 <= n && (keep[p[j]] & keep[p[j + 1]] & keep[p[j + 2]] & keep[p[j + 3]] & keep[p[j + 4]] &
                          keep[p[j + 5]] & keep[p[j + 6]] & keep[p[j + 7]]))
      j += 8;
    while (j < n && keep[p[j]]) ++j;
    if (escapes && j + 2 < n && p[j] == '%' && isHex(p[j + 1]) && isHex(p[j + 2])) {
      j += 3;
      continue;
    }
    return j - i;
  }
}

// The length of the prefix of s[i..] that stays as it is.
size_t urlKeptRun(std::string_view s, size_t i, bool norm) {
  return keptRun(norm ? kUrlKeep.path : kUrlKeep.query, norm, s, i);
}

// Whether URL step e (the normalizer or the escaper) and then an
// attribute's escaping both leave s as it is: one scan for the two.
bool keptInUrlAttr(Escaper e, std::string_view s) {
  if (e == Escaper::UrlNormalizer) return keptRun(kUrlKeep.pathInAttr, true, s, 0) == s.size();
  return e == Escaper::UrlEscaper && keptRun(kUrlKeep.query, false, s, 0) == s.size();
}

void appendPct(std::string& out, unsigned char c) {
  out += '%';
  out += kHexUpper[c >> 4];
  out += kHexUpper[c & 15];
}

// Appends s escaped or normalized, its first `kept` bytes known to stay.
void urlAppend(std::string& out, std::string_view s, bool norm, size_t kept) {
  size_t i = kept;
  out.append(s.data(), i);
  while (i < s.size()) {
    appendPct(out, static_cast<unsigned char>(s[i++]));
    size_t k = urlKeptRun(s, i, norm);
    out.append(s.data() + i, k);
    i += k;
  }
}

bool urlProcess(std::string_view s, bool norm, std::string& out) {
  size_t i = urlKeptRun(s, 0, norm);
  if (i == s.size()) return false;
  out.clear();
  out.reserve(s.size() + 32);
  urlAppend(out, s, norm, i);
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
    if (!isHtmlSpace(c) && !asciiAlnum(c) && c != '.') descOk = false;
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
      case 0:
      case '"':
      case '\'':
      case '(':
      case ')':
      case '/':
      case ';':
      case '@':
      case '[':
      case '\\':
      case ']':
      case '`':
      case '{':
      case '}':
      case '<':
      case '>': setPlaceholder(out, false); return true;
      case '-':
        if (i > 0 && s[i - 1] == '-') {  // "--" as in "<!--" / "-->"
          setPlaceholder(out, false);
          return true;
        }
        break;
      default: break;
    }
    // Keywords are matched without "-" and "_" so "-moz-binding" is seen too.
    if (c < 0x80 && asciiAlnum(c)) id += asciiLower(char(c));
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
    if (r != "\\\\" && (i + 1 == s.size() || isHex(s[i + 1]) || isHtmlSpace(s[i + 1]))) out += ' ';
  }
  return true;
}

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

constexpr std::string_view kNames[] = {"_escHtml",     "_escRcdata",    "_escAttr",    "_escNoSpace",
                                       "_escName",     "_escUrlFilter", "_escUrlNorm", "_escUrl",
                                       "_escSrcset",   "_escJsValue",   "_escJsStr",   "_escJsRegexp",
                                       "_escCssValue", "_escCss",       "_escComment", "_escArgs"};
static_assert(std::size(kNames) == static_cast<size_t>(Escaper::Count_));

}  // namespace

std::optional<Escaper> escaperOf(const Func* f) {
  const auto& fs = table().funcs;
  std::less<const Func*> lt;  // a total order, also for unrelated pointers
  if (lt(f, fs.data()) || !lt(f, fs.data() + fs.size())) return std::nullopt;
  return static_cast<Escaper>(f - fs.data());
}

size_t trailingEscapers(const PipeNode& p, Escaper (&out)[4]) {
  if (!p.decl.empty()) return 0;
  size_t n = 0, ncmds = p.cmds.size();
  while (n < 4 && ncmds > 1) {
    const CommandNode& c = *p.cmds[ncmds - 1];
    if (c.args.size() != 1 || c.args[0]->type != NodeType::Identifier) break;
    const auto* id = static_cast<const IdentifierNode*>(c.args[0].get());
    auto e = id->func ? escaperOf(id->func) : std::nullopt;
    if (!e) break;
    out[n++] = *e;
    ncmds--;
  }
  std::reverse(out, out + n);
  return n;
}

namespace {

constexpr HtmlEscaping kMarkupEscaping{.nul = true, .plus = true};

// Appends s passed through e; `spare` is a buffer for the escapers that
// cannot write into `out` as they go.
void appendBy(std::string& out, Escaper e, std::string_view s, std::string& spare) {
  switch (e) {
    case Escaper::Html:
    case Escaper::Rcdata:
    case Escaper::Attr: appendHtmlEscaped(out, s, kMarkupEscaping); return;
    case Escaper::UrlNormalizer:
    case Escaper::UrlEscaper: {
      const bool norm = e == Escaper::UrlNormalizer;
      urlAppend(out, s, norm, urlKeptRun(s, 0, norm));
      return;
    }
    case Escaper::JsValue: out += jsValue(Value(s)); return;
    default: out.append(escapeText(e, s, spare) ? std::string_view(spare) : s);
  }
}

// Runs chain[i..] over `cur`, which is either outside a and b or in one of
// them; the last step appends to `out`.
void runChain(std::string& out, std::string_view cur, std::string& a, std::string& b,
              std::span<const Escaper> chain, size_t i) {
  if (i == chain.size()) {
    out.append(cur);
    return;
  }
  auto other = [&]() -> std::string& { return cur.data() == a.data() ? b : a; };
  for (; i + 1 < chain.size(); ++i) {
    if (i + 2 == chain.size() && chain[i + 1] == Escaper::Attr && keptInUrlAttr(chain[i], cur)) {
      out.append(cur);
      return;
    }
    std::string& next = other();
    if (chain[i] == Escaper::JsValue) {
      next = jsValue(Value(cur));
      cur = next;
    } else if (escapeText(chain[i], cur, next)) {
      cur = next;
    }
  }
  appendBy(out, chain.back(), cur, other());
}

}  // namespace

void appendEscaped(std::string& out, const Value& v, std::span<const Escaper> chain, ChainScratch& scratch) {
  const bool markup = !chain.empty() &&
                      (chain[0] == Escaper::Html || chain[0] == Escaper::Rcdata || chain[0] == Escaper::Attr);
  if (markup && chain.size() == 1 && v.kind() == Kind::String) {
    // A text in element text or an attribute value: most of what pages print.
    appendHtmlEscaped(out, v.asString(), kMarkupEscaping);
    return;
  }
  std::string_view cur;
  size_t i = 0;
  char digits[24];
  if (!chain.empty() && chain[0] == Escaper::JsValue) {
    scratch.a = jsValue(v);
    cur = scratch.a;
    i = 1;
  } else if (v.kind() == Kind::String) {
    cur = v.asString();
  } else if (v.kind() == Kind::Int) {
    auto r = std::to_chars(digits, digits + sizeof digits, v.asInt());
    cur = std::string_view(digits, static_cast<size_t>(r.ptr - digits));
  } else {
    scratch.a.clear();
    appendText(scratch.a, v);
    cur = scratch.a;
  }
  runChain(out, cur, scratch.a, scratch.b, chain, i);
}

void appendEscaped(std::string& out, const Value& v, std::span<const Escaper> chain) {
  ChainScratch scratch;
  appendEscaped(out, v, chain, scratch);
}

void escapeTail(std::string& out, size_t from, std::span<const Escaper> chain, ChainScratch& scratch) {
  const std::string_view tail(out.data() + from, out.size() - from);
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i + 2 == chain.size() && chain[i + 1] == Escaper::Attr && keptInUrlAttr(chain[i], tail)) return;
    if (chain[i] != Escaper::JsValue && !escapeText(chain[i], tail, scratch.b)) continue;
    // From the first step that changes it, the text is taken out and the
    // chain's rest runs on it as on any other.
    scratch.a.assign(tail);
    out.resize(from);
    runChain(out, scratch.a, scratch.a, scratch.b, chain, i);
    return;
  }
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
    case Escaper::Attr: return replaceHtml(s, out);
    case Escaper::NoSpace:
      if (s.empty()) {
        setPlaceholder(out, false);
        return true;
      }
      return replaceBytes(kNoSpace, s, out);
    case Escaper::NameFilter: return nameFilter(s, out);
    case Escaper::UrlFilter:
      if (isSafeUrl(s)) return false;
      setPlaceholder(out, true);
      return true;
    case Escaper::UrlNormalizer: return urlProcess(s, true, out);
    case Escaper::UrlEscaper: return urlProcess(s, false, out);
    case Escaper::Srcset: return srcsetFilter(s, out);
    case Escaper::JsValue: out = jsValue(Value(s)); return true;
    case Escaper::JsString: return escapeJsString(s, out);
    case Escaper::JsRegexp:
      if (s.empty()) {
        // An empty value must not turn /{{.}}/ into a line comment.
        out = "(?:)";
        return true;
      }
      return escapeJsRegexp(s, out);
    case Escaper::CssValue: return cssValueFilter(s, out);
    case Escaper::CssString: return cssEscape(s, out);
    case Escaper::Comment: out.clear(); return !s.empty();
    case Escaper::EvalArgs:
    case Escaper::Count_: return false;
  }
  return false;
}

}  // namespace tw::tmpl::esc
