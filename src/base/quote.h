// %q quoting: the text in double quotes, with '"' and '\' escaped,
// \a \b \f \n \r \t \v for those controls, \xHH for other controls and for
// bytes that are not valid UTF-8, \uHHHH / \UHHHHHHHH for other characters
// that are not printable; printable characters (non-ASCII too) as they are.
#pragma once

#include <string>
#include <string_view>

namespace tw {

std::string quote(std::string_view s);
// Appends the quoted form of s to out.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace tw
