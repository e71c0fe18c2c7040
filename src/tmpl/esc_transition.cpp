// The escaper's context state machine: one transition function per state
// (markup, attributes, URLs, script, style, comments), each taking the
// longest run of text that keeps or leaves its state, and the loop that runs
// them over a page's static text (rewriting the text on the way where the
// state asks for it), with the attribute and script-type tables the tag
// states consult. It is one state machine, kept in one file on purpose: the
// states hand over to one another and read as one table, and splitting it
// would scatter each transition from the states it leads to.
#include "tmpl/esc_transition.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/result.h"
#include "base/unicode.h"
#include "tmpl/esc_entity.h"

namespace tw::tmpl::esc {

namespace {

using Step = std::pair<Context, size_t>;
constexpr size_t npos = std::string_view::npos;

bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t eatSpace(std::string_view s, size_t i) {
  while (i < s.size() && isHtmlSpace(s[i])) ++i;
  return i;
}

Element elementOf(std::string_view lowerName) {
  if (lowerName == "script") return Element::Script;
  if (lowerName == "style") return Element::Style;
  if (lowerName == "textarea") return Element::Textarea;
  if (lowerName == "title") return Element::Title;
  return Element::None;
}

// A tag name: a letter, then letters and digits, with single ":" or "-"
// between them ("x-y", "svg:rect").
std::pair<size_t, Element> eatTagName(std::string_view s, size_t i) {
  if (i >= s.size() || !asciiAlpha(s[i])) return {i, Element::None};
  size_t j = i + 1;
  while (j < s.size()) {
    char x = s[j];
    if (asciiAlnum(x)) {
      ++j;
    } else if ((x == ':' || x == '-') && j + 1 < s.size() && asciiAlnum(s[j + 1])) {
      j += 2;
    } else {
      break;
    }
  }
  return {j, elementOf(asciiLower(s.substr(i, j - i)))};
}

// Ends at space, "=" or ">"; quotes and "<" in a name mean the markup is
// broken in a way browsers disagree about.
tw::Result<size_t> eatAttrName(std::string_view s, size_t i) {
  for (size_t j = i; j < s.size(); ++j) {
    char c = s[j];
    if (isHtmlSpace(c) || c == '=' || c == '>') return j;
    if (c == '\'' || c == '"' || c == '<')
      return tw::Error(std::string("'") + c + "' in attribute name: " + std::string(s.substr(i, 32)));
  }
  return s.size();
}

State bodyState(Element e) {
  switch (e) {
    case Element::Script: return State::Js;
    case Element::Style: return State::Css;
    case Element::Textarea:
    case Element::Title: return State::RCData;
    case Element::None: return State::Text;
  }
  return State::Text;
}

std::string_view endTagName(Element e) {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Textarea: return "textarea";
    case Element::Title: return "title";
    case Element::None: return "";
  }
  return "";
}

// Position of "</name" followed by a separator, any letter case.
size_t findEndTag(std::string_view s, std::string_view name) {
  for (size_t i = s.find("</"); i != npos; i = s.find("</", i + 1)) {
    size_t j = i + 2;
    if (asciiStartsWithFold(s.substr(j), name)) {
      j += name.size();
      if (j < s.size() && (isHtmlSpace(s[j]) || s[j] == '>' || s[j] == '/')) return i;
    }
  }
  return npos;
}

// ---- HTML ----

Step tText(const Context& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find('<', k);
    if (i == npos || i + 1 == s.size()) return {c, s.size()};
    if (s.substr(i, 4) == "<!--") return {Context::inState(State::HtmlComment), i + 4};
    size_t j = i + 1;
    bool end = false;
    if (s[j] == '/') {
      if (j + 1 == s.size()) return {c, s.size()};
      end = true;
      ++j;
    }
    auto [e, el] = eatTagName(s, j);
    if (e != j) {
      // A name that runs to the end of the text may go on in the next node
      // ("<scr{{.}}>"): it is read as a name still open, so neither a value
      // nor more text can complete it unseen.
      State st = e == s.size() ? State::AttrName : State::Tag;
      return {Context::inState(st, end ? Element::None : el), e};
    }
    k = j;
  }
}

Step tTag(const Context& c, std::string_view s) {
  size_t i = eatSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>') return {Context::inState(bodyState(c.element), c.element), i + 1};
  auto nameEnd = eatAttrName(s, i);
  if (!nameEnd) return {Context::error(nameEnd.error().text()), s.size()};
  size_t j = *nameEnd;
  if (j == i) {
    return {
        Context::error("expected space, attribute name or end of tag, got " + std::string(s.substr(i, 32))),
        s.size()};
  }
  std::string name = asciiLower(s.substr(i, j - i));
  Context n = Context::inState(j == s.size() ? State::AttrName : State::AfterName, c.element);
  if (c.element == Element::Script && name == "type") {
    n.attr = AttrKind::ScriptType;
  } else {
    switch (attrContent(name)) {
      case AttrContent::Url: n.attr = AttrKind::Url; break;
      case AttrContent::Script: n.attr = AttrKind::Script; break;
      case AttrContent::Style: n.attr = AttrKind::Style; break;
      case AttrContent::Srcset: n.attr = AttrKind::Srcset; break;
      default: break;
    }
  }
  return {n, j};
}

Step tAttrName(const Context& c, std::string_view s) {
  auto nameEnd = eatAttrName(s, 0);
  if (!nameEnd) return {Context::error(nameEnd.error().text()), s.size()};
  size_t i = *nameEnd;
  Context n = c;
  if (i != s.size()) n.state = State::AfterName;
  return {n, i};
}

Step tAfterName(const Context& c, std::string_view s) {
  size_t i = eatSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Context n = c;
  if (s[i] != '=') {
    // Another attribute name, or the end of the tag.
    n.state = State::Tag;
    return {n, i};
  }
  n.state = State::BeforeValue;
  return {n, i + 1};
}

Step tBeforeValue(const Context& c, std::string_view s) {
  size_t i = eatSpace(s, 0);
  if (i == s.size()) return {c, s.size()};
  Context n = c;
  n.delim = Delim::SpaceOrTagEnd;
  if (s[i] == '"') {
    n.delim = Delim::DoubleQuote;
    ++i;
  } else if (s[i] == '\'') {
    n.delim = Delim::SingleQuote;
    ++i;
  }
  n.state = attrStartState(c.attr);
  return {n, i};
}

Step tHtmlComment(const Context& c, std::string_view s) {
  size_t i = s.find("-->");
  if (i == npos) return {c, s.size()};
  return {Context{}, i + 3};
}

Step tRest(const Context& c, std::string_view s) { return {c, s.size()}; }

// ---- URLs ----

Step tUrl(const Context& c, std::string_view s) {
  Context n = c;
  if (s.find_first_of("#?") != npos) {
    n.urlPart = UrlPart::QueryOrFrag;
  } else if (eatSpace(s, 0) != s.size() && c.urlPart == UrlPart::None) {
    // Surrounding spaces are allowed around a URL attribute's value.
    n.urlPart = UrlPart::PreQuery;
  }
  return {n, s.size()};
}

// ---- Script ----

bool isJsIdentPart(char c) { return asciiAlnum(c) || c == '$' || c == '_'; }

// Strips trailing JS white space, including U+2028 / U+2029 and U+00A0.
std::string_view trimJsSpace(std::string_view s) {
  for (;;) {
    if (!s.empty() && (isHtmlSpace(s.back()) || s.back() == '\v')) {
      s.remove_suffix(1);
    } else if (s.size() >= 3 && s.substr(s.size() - 3, 2) == "\xE2\x80" &&
               (s.back() == '\xA8' || s.back() == '\xA9')) {
      s.remove_suffix(3);
    } else if (s.size() >= 2 && s.substr(s.size() - 2) == "\xC2\xA0") {
      s.remove_suffix(2);
    } else {
      return s;
    }
  }
}

// Whether a "/" after `s` starts a regexp, judged by the last token.
JsCtx nextJsCtx(std::string_view s, JsCtx before) {
  s = trimJsSpace(s);
  if (s.empty()) return before;
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      // "x++ / 2" divides; "x + /re/" and "x - -/re/" do not.
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      return ((n - start) & 1) ? JsCtx::Regexp : JsCtx::DivOp;
    }
    case '.': return (n > 1 && s[n - 2] >= '0' && s[n - 2] <= '9') ? JsCtx::DivOp : JsCtx::Regexp;
    case ',':
    case '<':
    case '>':
    case '=':
    case '*':
    case '%':
    case '&':
    case '|':
    case '^':
    case '?':
    case '!':
    case '~':
    case '(':
    case '[':
    case ':':
    case ';':
    case '{':
    case '}':
      // A "}" usually closes a block, after which a regexp may follow.
      return JsCtx::Regexp;
    default: {
      size_t j = n;
      while (j > 0 && isJsIdentPart(s[j - 1])) --j;
      std::string_view word = s.substr(j);
      static constexpr std::string_view kKeywords[] = {"break", "case",    "continue", "delete",     "do",
                                                       "else",  "finally", "in",       "instanceof", "return",
                                                       "throw", "try",     "typeof",   "void"};
      for (std::string_view k : kKeywords)
        if (word == k) return JsCtx::Regexp;
      return JsCtx::DivOp;
    }
  }
}

Step tJs(const Context& c, std::string_view s) {
  Context n = c;
  // Inside "${ }" of a template literal, braces are counted to find the
  // "}" that goes back into the literal.
  size_t i = s.find_first_of(c.tmplDepth ? "\"'`/<-{}" : "\"'`/<-");
  if (i == npos) {
    n.jsCtx = nextJsCtx(s, c.jsCtx);
    return {n, s.size()};
  }
  n.jsCtx = nextJsCtx(s.substr(0, i), c.jsCtx);
  switch (s[i]) {
    case '"':
      n.state = State::JsDqStr;
      n.jsCtx = JsCtx::Regexp;
      break;
    case '\'':
      n.state = State::JsSqStr;
      n.jsCtx = JsCtx::Regexp;
      break;
    case '`':
      n.state = State::JsTmplLit;
      n.jsCtx = JsCtx::Regexp;
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '/') {
        n.state = State::JsLineCmt;
        ++i;
      } else if (i + 1 < s.size() && s[i + 1] == '*') {
        n.state = State::JsBlockCmt;
        ++i;
      } else if (n.jsCtx == JsCtx::Regexp) {
        n.state = State::JsRegexp;
      } else if (n.jsCtx == JsCtx::DivOp) {
        n.jsCtx = JsCtx::Regexp;
      } else {
        return {Context::error("'/' could start a division or a regexp: " + std::string(s.substr(i, 32))),
                s.size()};
      }
      break;
    case '{':
      if (++n.braces[n.tmplDepth - 1] == 0) {
        return {Context::error("too many open braces in a template literal"), s.size()};
      }
      n.jsCtx = JsCtx::Regexp;
      break;
    case '}':
      if (n.braces[n.tmplDepth - 1] == 0) {
        n.tmplDepth--;
        n.state = State::JsTmplLit;
      } else {
        n.braces[n.tmplDepth - 1]--;
      }
      n.jsCtx = JsCtx::Regexp;
      break;
    case '<':
      if (s.substr(i, 4) == "<!--") {
        n.state = State::JsHtmlOpenCmt;
        i += 3;
      }
      break;
    case '-':
      if (s.substr(i, 3) == "-->") {
        n.state = State::JsHtmlCloseCmt;
        i += 2;
      }
      break;
  }
  return {n, i + 1};
}

// Strings, regexps and template literals: ends at the unescaped delimiter.
Step tJsDelimited(const Context& c, std::string_view s) {
  std::string_view specials;
  switch (c.state) {
    case State::JsDqStr: specials = "\\\""; break;
    case State::JsSqStr: specials = "\\'"; break;
    case State::JsTmplLit: specials = "\\`$"; break;
    default: specials = "\\/[]"; break;  // regexp
  }
  bool inCharset = false;
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of(specials, k);
    if (i == npos) break;
    char ch = s[i];
    if (ch == '\\') {
      ++i;
      if (i == s.size()) {
        return {
            Context::error("unfinished escape sequence in script literal: " + std::string(s.substr(0, 32))),
            s.size()};
      }
    } else if (ch == '$') {
      if (i + 1 < s.size() && s[i + 1] == '{') {
        // "${" opens script code inside the literal.
        if (c.tmplDepth == Context::kMaxTmplDepth) {
          return {Context::error("template literals nested too deeply"), s.size()};
        }
        Context n = c;
        n.braces[n.tmplDepth++] = 0;
        n.state = State::Js;
        n.jsCtx = JsCtx::Regexp;
        return {n, i + 2};
      }
    } else if (ch == '[' && c.state == State::JsRegexp) {
      inCharset = true;
    } else if (ch == ']' && c.state == State::JsRegexp) {
      inCharset = false;
    } else if (!inCharset) {
      // "</script" inside a regexp stays inside it; the text rewrite
      // escapes its "<" so the browser does not end the element there.
      if (ch == '/' && i > 0 && s[i - 1] == '<' && asciiStartsWithFold(s.substr(i + 1), "script")) {
        k = i + 1;
        continue;
      }
      Context n = c;
      n.state = State::Js;
      n.jsCtx = JsCtx::DivOp;
      return {n, i + 1};
    }
    k = i + 1;
  }
  if (inCharset) {
    return {Context::error("unfinished regexp character class: " + std::string(s.substr(0, 32))), s.size()};
  }
  return {c, s.size()};
}

Step tLineCmt(const Context& c, std::string_view s) {
  Context n = c;
  size_t i;
  if (c.state == State::CssLineCmt) {
    i = s.find_first_of("\n\f\r");
    n.state = State::Css;
  } else {
    i = s.find_first_of("\n\r");
    size_t u = s.find("\xE2\x80\xA8");
    size_t v = s.find("\xE2\x80\xA9");
    i = std::min({i, u, v});
    n.state = State::Js;
  }
  if (i == npos) return {c, s.size()};
  // The line break itself is not part of the comment.
  return {n, i};
}

Step tBlockCmt(const Context& c, std::string_view s) {
  size_t i = s.find("*/");
  if (i == npos) return {c, s.size()};
  Context n = c;
  n.state = c.state == State::JsBlockCmt ? State::Js : State::Css;
  return {n, i + 2};
}

// ---- Style ----

bool isCssNameChar(char c) {
  return asciiAlnum(c) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool endsWithUrlKeyword(std::string_view s) {
  if (s.size() < 3 || !asciiEqualFold(s.substr(s.size() - 3), "url")) return false;
  return s.size() == 3 || !isCssNameChar(s[s.size() - 4]);
}

Step tCss(const Context& c, std::string_view s) {
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of("(\"'/", k);
    if (i == npos) return {c, s.size()};
    Context n = c;
    switch (s[i]) {
      case '(': {
        std::string_view before = s.substr(0, i);
        while (!before.empty() && isHtmlSpace(before.back())) before.remove_suffix(1);
        if (endsWithUrlKeyword(before)) {
          size_t j = eatSpace(s, i + 1);
          if (j < s.size() && s[j] == '"') {
            n.state = State::CssDqUrl;
            ++j;
          } else if (j < s.size() && s[j] == '\'') {
            n.state = State::CssSqUrl;
            ++j;
          } else {
            n.state = State::CssUrl;
          }
          return {n, j};
        }
        break;
      }
      case '/':
        if (i + 1 < s.size() && s[i + 1] == '/') {
          n.state = State::CssLineCmt;
          return {n, i + 2};
        }
        if (i + 1 < s.size() && s[i + 1] == '*') {
          n.state = State::CssBlockCmt;
          return {n, i + 2};
        }
        break;
      case '"': n.state = State::CssDqStr; return {n, i + 1};
      case '\'': n.state = State::CssSqStr; return {n, i + 1};
    }
    k = i + 1;
  }
}

// Resolves CSS escapes ("\3f " is "?") so the URL rules see real bytes.
std::string decodeCss(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i++];
      continue;
    }
    ++i;
    if (hexValue(s[i]) < 0) {
      out += s[i++];
      continue;
    }
    uint32_t v = 0;
    size_t j = i;
    while (j < s.size() && j - i < 6 && hexValue(s[j]) >= 0) v = v * 16 + hexValue(s[j++]);
    if (j < s.size() && isHtmlSpace(s[j])) ++j;
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
    appendRune(out, v);
    i = j;
  }
  return out;
}

// CSS strings are treated as URLs: they usually are one, and a font name
// never reaches "?" or "#".
Step tCssStr(const Context& c, std::string_view s) {
  std::string_view ends;
  switch (c.state) {
    case State::CssDqStr:
    case State::CssDqUrl: ends = "\\\""; break;
    case State::CssSqStr:
    case State::CssSqUrl: ends = "\\'"; break;
    default: ends = "\\\t\n\f\r )"; break;  // unquoted url(...)
  }
  Context cur = c;
  size_t k = 0;
  for (;;) {
    size_t i = s.find_first_of(ends, k);
    if (i == npos) {
      Context n = tUrl(cur, decodeCss(s.substr(k))).first;
      return {n, s.size()};
    }
    if (s[i] == '\\') {
      ++i;
      if (i == s.size()) {
        return {Context::error("unfinished escape sequence in CSS string: " + std::string(s.substr(0, 32))),
                s.size()};
      }
    } else {
      Context n = cur;
      n.state = State::Css;
      n.urlPart = UrlPart::None;
      return {n, i + 1};
    }
    cur = tUrl(cur, decodeCss(s.substr(k, i + 1 - k))).first;
    k = i + 1;
  }
}

Step step(const Context& c, std::string_view s) {
  switch (c.state) {
    case State::Text: return tText(c, s);
    case State::Tag: return tTag(c, s);
    case State::AttrName: return tAttrName(c, s);
    case State::AfterName: return tAfterName(c, s);
    case State::BeforeValue: return tBeforeValue(c, s);
    case State::HtmlComment: return tHtmlComment(c, s);
    case State::Url: return tUrl(c, s);
    case State::Js: return tJs(c, s);
    case State::JsDqStr:
    case State::JsSqStr:
    case State::JsTmplLit:
    case State::JsRegexp: return tJsDelimited(c, s);
    case State::JsBlockCmt:
    case State::CssBlockCmt: return tBlockCmt(c, s);
    case State::JsLineCmt:
    case State::JsHtmlOpenCmt:
    case State::JsHtmlCloseCmt:
    case State::CssLineCmt: return tLineCmt(c, s);
    case State::Css: return tCss(c, s);
    case State::CssDqStr:
    case State::CssSqStr:
    case State::CssDqUrl:
    case State::CssSqUrl:
    case State::CssUrl: return tCssStr(c, s);
    case State::RCData:
    case State::Attr:
    case State::Srcset:
    case State::Error:
    case State::Dead: return tRest(c, s);
  }
  return tRest(c, s);
}

// Runs steps over all of `s`; a step that neither consumes nor moves would
// loop forever, so it is an error (it never happens with the steps above).
Context runAll(Context c, std::string_view s) {
  while (!s.empty() && c.state != State::Error) {
    auto [n, used] = step(c, s);
    if (used == 0 && n == c) return Context::error("escaper made no progress");
    c = std::move(n);
    s.remove_prefix(used);
  }
  return c;
}

// One move over a prefix of `s`: the body of a special element up to its
// end tag, or an attribute value up to its delimiter, or one step.
// `wholeValue`: an attribute value being read began in this same text, so
// `s` holds all of it up to its end.
Step nextMove(const Context& c, std::string_view s, bool wholeValue) {
  if (c.delim == Delim::None) {
    size_t end = s.size();
    // A "</script" inside a script string or regexp is written as
    // "\x3C/script", so it cannot end the element there; in a comment it
    // ends the element, as it does for the browser.
    bool scriptInner = c.element == Element::Script && isScriptLiteral(c.state);
    if (c.element != Element::None && !scriptInner && c.state != State::Tag && c.state != State::AttrName &&
        c.state != State::AfterName && c.state != State::BeforeValue) {
      size_t i = findEndTag(s, endTagName(c.element));
      if (i == 0) return {Context{}, 0};
      if (i != npos) end = i;
    }
    return step(c, s.substr(0, end));
  }

  std::string_view ends = c.delim == Delim::DoubleQuote   ? "\""
                          : c.delim == Delim::SingleQuote ? "'"
                                                          : " \t\n\f\r>";
  size_t i = s.find_first_of(ends);
  if (i == npos) i = s.size();
  if (c.delim == Delim::SpaceOrTagEnd) {
    // Browsers disagree about where such a value ends.
    size_t j = s.substr(0, i).find_first_of("\"'<=`");
    if (j != npos) {
      return {Context::error(std::string("'") + s[j] + "' in unquoted attribute value: " +
                             std::string(s.substr(0, std::min<size_t>(i, 32)))),
              s.size()};
    }
  }
  if (i == s.size()) {
    // Still inside the value: read it as the browser will, references decoded.
    return {runAll(c, decodeEntities(s)), s.size()};
  }
  Element e = c.element;
  if (c.state == State::Attr && e == Element::Script && c.attr == AttrKind::ScriptType && wholeValue &&
      !isJsType(decodeEntities(s.substr(0, i)))) {
    // <script type="text/template">: its body is not code. A type made
    // from values or branches may still name a script, so the body is then
    // escaped as one: that is safe whatever the browser does with it.
    e = Element::None;
  }
  if (c.delim != Delim::SpaceOrTagEnd) ++i;  // the closing quote
  return {Context::inState(State::Tag, e), i};
}

size_t commentOpenerLength(State s) {
  switch (s) {
    case State::HtmlComment:
    case State::JsHtmlOpenCmt: return 4;   // <!--
    case State::JsHtmlCloseCmt: return 3;  // -->
    default: return 2;                     // /* or //
  }
}

// Appends element text with every "<" written as "&lt;", except a
// document type declaration.
void appendTextLt(std::string& out, std::string_view s) {
  size_t from = 0;
  for (size_t i = s.find('<'); i != npos; i = s.find('<', i + 1)) {
    if (asciiStartsWithFold(s.substr(i), "<!doctype")) continue;
    out.append(s.substr(from, i - from));
    out += "&lt;";
    from = i + 1;
  }
  out.append(s.substr(from));
}

void appendScriptLiteral(std::string& out, std::string_view s) {
  size_t from = 0;
  for (size_t i = s.find('<'); i != npos; i = s.find('<', i + 1)) {
    if (asciiStartsWithFold(s.substr(i + 1), "script") || asciiStartsWithFold(s.substr(i + 1), "/script")) {
      out.append(s.substr(from, i - from));
      out += "\\x3C";
      from = i + 1;
    }
  }
  out.append(s.substr(from));
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\n\r") != npos || s.find("\xE2\x80\xA8") != npos || s.find("\xE2\x80\xA9") != npos;
}

}  // namespace

AttrContent attrContent(std::string_view name) {
  if (name.substr(0, 5) == "data-") {
    // Custom data attributes are judged by the rest of their name.
    name.remove_prefix(5);
  } else if (size_t colon = name.find(':'); colon != npos) {
    if (name.substr(0, colon) == "xmlns") return AttrContent::Url;
    name.remove_prefix(colon + 1);  // xlink:href is an href
  }
  struct Row {
    std::string_view name;
    AttrContent kind;
  };
  static constexpr Row kRows[] = {
      {"action", AttrContent::Url},        {"archive", AttrContent::Url},
      {"background", AttrContent::Url},    {"cite", AttrContent::Url},
      {"classid", AttrContent::Url},       {"codebase", AttrContent::Url},
      {"content", AttrContent::Unsafe},    {"data", AttrContent::Url},
      {"formaction", AttrContent::Url},    {"href", AttrContent::Url},
      {"http-equiv", AttrContent::Unsafe}, {"icon", AttrContent::Url},
      {"language", AttrContent::Unsafe},   {"longdesc", AttrContent::Url},
      {"manifest", AttrContent::Url},      {"ping", AttrContent::Url},
      {"poster", AttrContent::Url},        {"profile", AttrContent::Url},
      {"src", AttrContent::Url},           {"srcset", AttrContent::Srcset},
      {"style", AttrContent::Style},       {"usemap", AttrContent::Url},
  };
  for (const Row& r : kRows)
    if (r.name == name) return r.kind;
  if (name.substr(0, 2) == "on") return AttrContent::Script;
  // Custom attributes that hold links usually say so: dataUrl, imgSrc.
  if (name.find("src") != npos || name.find("uri") != npos || name.find("url") != npos)
    return AttrContent::Url;
  return AttrContent::Plain;
}

bool isJsType(std::string_view type) {
  type = type.substr(0, type.find(';'));
  std::string t = asciiLower(type);
  size_t b = 0, e = t.size();
  while (b < e && isHtmlSpace(t[b])) ++b;
  while (e > b && isHtmlSpace(t[e - 1])) --e;
  std::string_view v(t.data() + b, e - b);
  static constexpr std::string_view kTypes[] = {"application/ecmascript",
                                                "application/javascript",
                                                "application/json",
                                                "application/ld+json",
                                                "application/x-ecmascript",
                                                "application/x-javascript",
                                                "module",
                                                "text/ecmascript",
                                                "text/javascript",
                                                "text/javascript1.0",
                                                "text/javascript1.1",
                                                "text/javascript1.2",
                                                "text/javascript1.3",
                                                "text/javascript1.4",
                                                "text/javascript1.5",
                                                "text/jscript",
                                                "text/livescript",
                                                "text/x-ecmascript",
                                                "text/x-javascript"};
  for (std::string_view k : kTypes)
    if (v == k) return true;
  return false;
}

Context afterText(Context c, std::string_view s) {
  std::string out;
  bool rewritten = false;
  return rewriteText(std::move(c), s, out, rewritten);
}

Context rewriteText(Context c, std::string_view s, std::string& out, bool& rewritten, size_t* errorPos) {
  out.clear();
  size_t guard = 0;
  bool valueHere = false;  // inside an attribute value that began in `s`
  for (size_t i = 0; i < s.size();) {
    auto [n, used] = nextMove(c, s.substr(i), valueHere);
    std::string_view piece = s.substr(i, used);
    if (n.state == State::Error) {
      rewritten = false;
      out.clear();
      if (errorPos) *errorPos = i;
      return n;
    }
    if (used == 0 && n == c) return Context::error("escaper made no progress");
    if (used == 0 && ++guard > 4) return Context::error("escaper made no progress");
    if (used != 0) guard = 0;

    if (c.delim != Delim::None) {
      out.append(piece);  // attribute values print as written
    } else {
      bool entersComment = isComment(n.state) && n.state != c.state && n.delim == Delim::None;
      std::string_view body = piece;
      if (entersComment) body.remove_suffix(std::min(body.size(), commentOpenerLength(n.state)));
      if (c.state == State::Text || c.state == State::RCData) {
        size_t lt = body.rfind('<');
        if (c.state == State::Text && (n.state == State::Tag || n.state == State::AttrName) &&
            lt != std::string_view::npos) {
          // The last "<" opens the tag just read.
          appendTextLt(out, body.substr(0, lt));
          out.append(body.substr(lt));
        } else {
          appendTextLt(out, body);
        }
      } else if (isComment(c.state)) {
        if (piece.empty()) {
          c = std::move(n);  // the element's end tag closes the comment
          continue;
        }
        // Comments are left out; a block comment still separates tokens,
        // and one holding a line break still ends a script line.
        if (c.state == State::JsBlockCmt) out += hasLineBreak(piece) ? '\n' : ' ';
        if (c.state == State::CssBlockCmt) out += ' ';
      } else if (isScriptLiteral(c.state)) {
        appendScriptLiteral(out, body);
      } else {
        out.append(body);
      }
    }
    valueHere = n.delim != Delim::None && (c.delim == Delim::None || valueHere);
    c = std::move(n);
    i += used;
  }
  rewritten = out != s;
  if (!rewritten) out.clear();
  return c;
}

}  // namespace tw::tmpl::esc
