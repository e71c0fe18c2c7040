// The script escapers (internal): values as script literals, and text
// inside script strings and regexps.
#pragma once

#include <string>
#include <string_view>

#include "tmpl/value.h"

namespace tw::tmpl::esc {

// The value as a script literal, padded with spaces where it could run into
// a neighbouring identifier or number: " 42 ", "\"a\\u003cb\"", "[1,2]".
std::string jsValue(const Value& v);

// Text inside a script string / regexp: true with the escaped text in `out`
// when anything needed escaping (quotes, "<", controls, the line terminators
// U+2028 and U+2029; in regexps also the metacharacters), false otherwise.
bool escapeJsString(std::string_view s, std::string& out);
bool escapeJsRegexp(std::string_view s, std::string& out);

}  // namespace tw::tmpl::esc
