// File-name glob patterns: "*" any run of bytes but "/", "?" one character
// but "/", "[a-z]" and "[^a-z]" classes, "\\" quoting the next character.
#pragma once

#include <string_view>

namespace tw {

// Whether `name` matches `pattern` as a whole; false with *bad set when the
// pattern is malformed.
bool globMatch(std::string_view pattern, std::string_view name, bool* bad = nullptr);

}  // namespace tw
