// Where the escaper stands in a page: the state an HTML parser would be in
// after reading the template's static text so far. Only the template's own
// text moves the context; printed values never do.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tw::tmpl::esc {

enum class State : uint8_t {
  Text,            // element content
  Tag,             // inside a start tag, between attributes
  AttrName,        // reading an attribute name
  AfterName,       // after an attribute name, before any "="
  BeforeValue,     // after "=", before the value
  HtmlComment,     // <!-- ... -->
  RCData,          // body of title / textarea
  Attr,            // plain attribute value
  Url,             // URL attribute value
  Srcset,          // srcset attribute value
  Js,              // script body or on* attribute
  JsDqStr,         // "..."
  JsSqStr,         // '...'
  JsTmplLit,       // `...`
  JsRegexp,        // /.../
  JsBlockCmt,      // /* ... */
  JsLineCmt,       // // ...
  JsHtmlOpenCmt,   // <!-- inside script, runs to end of line
  JsHtmlCloseCmt,  // --> inside script, runs to end of line
  Css,             // style body or style attribute
  CssDqStr,        // "..."
  CssSqStr,        // '...'
  CssDqUrl,        // url("...")
  CssSqUrl,        // url('...')
  CssUrl,          // url(...)
  CssBlockCmt,     // /* ... */
  CssLineCmt,      // // ...
  Error,           // the markup cannot be escaped; Context::err says why
  Dead,            // after {{break}} / {{continue}}: nothing more runs here
};

// What ends the current attribute value.
enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };

// Which part of a URL the next byte lands in.
enum class UrlPart : uint8_t {
  None,         // nothing of the URL read yet: a value here picks the scheme
  PreQuery,     // scheme, host or path
  QueryOrFrag,  // after "?" or "#"
  Unknown,      // branches disagreed
};

// Whether a "/" would start a regular expression or be a division.
enum class JsCtx : uint8_t { Regexp, DivOp, Unknown };

// The kind of the attribute whose value is being read.
enum class AttrKind : uint8_t { None, Script, ScriptType, Style, Url, Srcset };

// The special element whose start tag or body is being read.
enum class Element : uint8_t { None, Script, Style, Textarea, Title };

struct Context {
  State state = State::Text;
  Delim delim = Delim::None;
  UrlPart urlPart = UrlPart::None;
  JsCtx jsCtx = JsCtx::Regexp;
  AttrKind attr = AttrKind::None;
  Element element = Element::None;
  // Open "${" of template literals around the script code being read, and
  // for each the "{" opened inside it that are still open.
  static constexpr int kMaxTmplDepth = 4;
  uint8_t tmplDepth = 0;
  std::array<uint8_t, kMaxTmplDepth> braces{};
  std::string err;  // why, for State::Error

  static Context error(std::string why) {
    Context c;
    c.state = State::Error;
    c.err = std::move(why);
    return c;
  }
  static Context inState(State s, Element e = Element::None) {
    Context c;
    c.state = s;
    c.element = e;
    return c;
  }

  // Equality ignores the error text: two failures are the same context.
  bool operator==(const Context& o) const {
    return state == o.state && delim == o.delim && urlPart == o.urlPart && jsCtx == o.jsCtx &&
           attr == o.attr && element == o.element && tmplDepth == o.tmplDepth && braces == o.braces;
  }
  bool operator!=(const Context& o) const { return !(*this == o); }

  // A readable, stable name of the context, used in error texts and to name
  // the copy of a called template escaped for it: "attrName", "js_dq_script".
  std::string name() const;
};

bool isComment(State s);
// Inside a JS string, regexp or template literal.
bool isScriptLiteral(State s);

// The state a value of attribute kind `a` starts in.
State attrStartState(AttrKind a);

// The context a value printed in `c` actually starts: in a tag it names an
// attribute, after "=" it starts an unquoted value.
Context nudge(Context c);

// The context after either of two paths; State::Error when no single context
// fits both (err explains).
Context join(const Context& a, const Context& b);

}  // namespace tw::tmpl::esc
