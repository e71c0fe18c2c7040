// How static template text moves the escaping context, and how a text node
// is rewritten on the way (comments dropped, stray "<" escaped).
#pragma once

#include <string>
#include <string_view>

#include "tmpl/esc_context.h"

namespace tw::tmpl::esc {

// What an attribute's value holds, judged by its lower-case name.
enum class AttrContent : uint8_t { Plain, Url, Script, Style, Srcset, Unsafe };
AttrContent attrContent(std::string_view lowerName);

// Whether a <script type="..."> value names a script type the browser runs.
bool isJsType(std::string_view type);

// The context after reading the static text `s` from `c`. An Error context
// tells why the markup cannot be escaped.
Context afterText(Context c, std::string_view s);

// Like afterText, and fills `out` with what the text node should print when
// that differs from `s` (returns whether it does): comments outside
// attributes are left out, a "<" in element text or RCDATA that opens no tag
// becomes "&lt;", and "<script" inside a script literal becomes "\x3Cscript".
// On an Error context, *errorPos (when given) is where in `s` the fault is.
Context rewriteText(Context c, std::string_view s, std::string& out, bool& rewritten,
                    size_t* errorPos = nullptr);

}  // namespace tw::tmpl::esc
