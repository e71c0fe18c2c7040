// The escaping functions that prepared pages call on every printed value,
// one per kind of place a value can land in. Each works on the value's text
// (as %v prints it) except the script value escaper, which writes the value
// as a script literal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tmpl/esc_script.h"  // jsValue
#include "tmpl/node.h"
#include "tmpl/value.h"

namespace tw::tmpl::esc {

// What a filter prints instead of a value it refuses: one innocuous word
// that is easy to search for.
inline constexpr std::string_view kPlaceholder = "ZtarnZ";

enum class Escaper : uint8_t {
  Html,           // element text
  Rcdata,         // title / textarea body
  Attr,           // quoted attribute value
  NoSpace,        // unquoted attribute value
  NameFilter,     // a tag or attribute name made from data
  UrlFilter,      // the start of a URL: refuses schemes other than http(s)/mailto
  UrlNormalizer,  // the path part of a URL
  UrlEscaper,     // query and fragment
  Srcset,         // srcset candidates
  JsValue,        // a value in script code
  JsString,       // inside a script string
  JsRegexp,       // inside a script regexp
  CssValue,       // a value in style code
  CssString,      // inside a CSS string
  Comment,        // inside any comment: prints nothing
  EvalArgs,       // joins several arguments like print, for merged {{html a b}}
  Count_
};

// The function name used in prepared trees ("_escHtml", ...).
std::string_view escaperName(Escaper e);
// The callable behind an escaper; valid for the life of the process.
const Func& escaperFunc(Escaper e);
// By name; nullptr when no escaper has that name.
const Func* escaperByName(std::string_view name);

// The escaper behind a function from escaperFunc / escaperByName, if it is one.
std::optional<Escaper> escaperOf(const Func* f);

// The escapers ending a printing pipeline, first one first, when something
// comes before them (at most four): what appendEscaped can run in one go.
// Returns how many were written to `out`.
size_t trailingEscapers(const PipeNode& p, Escaper (&out)[4]);

// The two buffers the steps of a chain pass their texts through. A caller
// that escapes many values keeps one, so that they allocate only while
// they grow.
struct ChainScratch {
  std::string a, b;
};

// Appends `v` passed through `chain` in order: the same text as calling the
// escaper functions one after another, without a Value per step. Text that
// no escaper changes is appended straight from the value, and the last
// step writes straight into `out`.
void appendEscaped(std::string& out, const Value& v, std::span<const Escaper> chain, ChainScratch& scratch);
void appendEscaped(std::string& out, const Value& v, std::span<const Escaper> chain);
// Passes out[from..] (text just appended) through `chain` where it lies:
// text that no step changes stays as it was written, without a copy.
void escapeTail(std::string& out, size_t from, std::span<const Escaper> chain, ChainScratch& scratch);

// The text-level transformations. Each returns true and writes the result to
// `out` (which it clears first) when the text changes; false, leaving `out`
// alone, when `s` prints as it is. Text that needs nothing is only scanned.
bool escapeText(Escaper e, std::string_view s, std::string& out);

}  // namespace tw::tmpl::esc
