/*
 * Describes where in the markup a page's static text has led, and reconciles the answers where
 * branches meet. A context is a plain value: functions take it and return a copy, and no state is
 * shared. When two paths meet, join first settles failed and ended ones, then tolerates a single
 * difference in URL part or slash meaning, and last retries with both sides nudged. If that fails
 * too, the readable names of both contexts go into the error.
 */
#include "tmpl/esc_context.h"

namespace tw::tmpl::esc {

namespace {

// Each state needs a text of its own, since name() builds on it to keep contexts apart.
const char* stateName(State s) {
  switch (s) {
    case State::Text: return "text";
    case State::Tag: return "tag";
    case State::AttrName: return "attrName";
    case State::AfterName: return "afterName";
    case State::BeforeValue: return "beforeValue";
    case State::HtmlComment: return "htmlComment";
    case State::RCData: return "rcdata";
    case State::Attr: return "attr";
    case State::Url: return "url";
    case State::Srcset: return "srcset";
    case State::Js: return "js";
    case State::JsDqStr: return "jsDqStr";
    case State::JsSqStr: return "jsSqStr";
    case State::JsTmplLit: return "jsTmplLit";
    case State::JsRegexp: return "jsRegexp";
    case State::JsBlockCmt: return "jsBlockCmt";
    case State::JsLineCmt: return "jsLineCmt";
    case State::JsHtmlOpenCmt: return "jsHtmlOpenCmt";
    case State::JsHtmlCloseCmt: return "jsHtmlCloseCmt";
    case State::Css: return "css";
    case State::CssDqStr: return "cssDqStr";
    case State::CssSqStr: return "cssSqStr";
    case State::CssDqUrl: return "cssDqUrl";
    case State::CssSqUrl: return "cssSqUrl";
    case State::CssUrl: return "cssUrl";
    case State::CssBlockCmt: return "cssBlockCmt";
    case State::CssLineCmt: return "cssLineCmt";
    case State::Error: return "error";
    case State::Dead: return "dead";
  }
  return "?";
}

}  // namespace

std::string Context::name() const {
  // Only fields that differ from their defaults are named, each with a
  // prefix of its own, so distinct contexts never share a name.
  std::string s = stateName(state);
  switch (delim) {
    case Delim::None: break;
    case Delim::DoubleQuote: s += "_dq"; break;
    case Delim::SingleQuote: s += "_sq"; break;
    case Delim::SpaceOrTagEnd: s += "_uq"; break;
  }
  // A double-quoted URL value in its path part comes out as "url_dq_path".
  switch (urlPart) {
    case UrlPart::None: break;
    case UrlPart::PreQuery: s += "_path"; break;
    case UrlPart::QueryOrFrag: s += "_query"; break;
    case UrlPart::Unknown: s += "_urlUnknown"; break;
  }
  switch (jsCtx) {
    case JsCtx::Regexp: break;
    case JsCtx::DivOp: s += "_div"; break;
    case JsCtx::Unknown: s += "_jsUnknown"; break;
  }
  switch (attr) {
    case AttrKind::None: break;
    case AttrKind::Script: s += "_onAttr"; break;
    case AttrKind::ScriptType: s += "_typeAttr"; break;
    case AttrKind::Style: s += "_styleAttr"; break;
    case AttrKind::Url: s += "_urlAttr"; break;
    case AttrKind::Srcset: s += "_srcsetAttr"; break;
  }
  // Each open "${" adds its brace count: depth 2 with braces 1 and 0 gives "_tmpl1_tmpl0".
  // Equality compares the whole array, so entries past tmplDepth have to be kept at 0, or contexts
  // with one name would differ.
  for (int i = 0; i < tmplDepth; ++i) {
    s += "_tmpl";
    s += std::to_string(braces[i]);
  }
  switch (element) {
    case Element::None: break;
    case Element::Script: s += "_script"; break;
    case Element::Style: s += "_style"; break;
    case Element::Textarea: s += "_textarea"; break;
    case Element::Title: s += "_title"; break;
  }
  return s;
}

bool isComment(State s) {
  switch (s) {
    case State::HtmlComment:
    case State::JsBlockCmt:
    case State::JsLineCmt:
    case State::JsHtmlOpenCmt:
    case State::JsHtmlCloseCmt:
    case State::CssBlockCmt:
    case State::CssLineCmt: return true;
    default: return false;
  }
}

bool isScriptLiteral(State s) {
  return s == State::JsDqStr || s == State::JsSqStr || s == State::JsTmplLit || s == State::JsRegexp;
}

State attrStartState(AttrKind a) {
  switch (a) {
    case AttrKind::Script: return State::Js;
    case AttrKind::Style: return State::Css;
    case AttrKind::Url: return State::Url;
    case AttrKind::Srcset: return State::Srcset;
    case AttrKind::None:
    case AttrKind::ScriptType: return State::Attr;
  }
  return State::Attr;
}

Context nudge(Context c) {
  switch (c.state) {
    case State::Tag: c.state = State::AttrName; break;
    case State::BeforeValue:
      // The attribute kind is read here before it is cleared below; from then on the state carries
      // it. Nudging twice changes nothing more, as none of the resulting states has a case here.
      c.state = attrStartState(c.attr);
      c.delim = Delim::SpaceOrTagEnd;
      c.attr = AttrKind::None;
      break;
    case State::AfterName:
      c.state = State::AttrName;
      c.attr = AttrKind::None;
      break;
    default: break;
  }
  return c;
}

Context join(const Context& a, const Context& b) {
  if (a.state == State::Error) return a;
  if (b.state == State::Error) return b;
  // A path ended by break or continue doesn't reach the meeting point, so the other one decides.
  // Errors are tested earlier, so a failure in either arm is kept.
  if (a.state == State::Dead) return b;
  if (b.state == State::Dead) return a;
  if (a == b) return a;

  // Paths that only disagree about the URL part or about what a "/" means
  // still agree on everything that matters until the next value; a value
  // printed while it is unknown is refused then.
  Context c = a;
  c.urlPart = b.urlPart;
  // Equality after copying this one field proves it was the only difference. Contexts that differ
  // in both urlPart and jsCtx pass neither test.
  if (c == b) {
    c.urlPart = UrlPart::Unknown;
    return c;
  }
  c = a;
  c.jsCtx = b.jsCtx;
  if (c == b) {
    c.jsCtx = JsCtx::Unknown;
    return c;
  }

  // <p title={{if .C}}{{.}}{{end}}: one arm is in an unquoted value, the
  // other still before it; the nudged forms agree.
  Context na = nudge(a), nb = nudge(b);
  // The guard ends the recursion, since nudged contexts no longer change. A failed retry is
  // dropped so that the message below names the original contexts, not the nudged ones.
  if (na != a || nb != b) {
    Context j = join(na, nb);
    if (j.state != State::Error) return j;
  }
  return Context::error("branches end in different contexts: " + a.name() + ", " + b.name());
}

}  // namespace tw::tmpl::esc
