// The template language's own escaping built-ins (html, js, urlquery), on
// plain text (internal).
#pragma once

#include <string>
#include <string_view>

namespace tw::tmpl {

// & < > " ' as entities, NUL as U+FFFD.
void appendHTMLEscaped(std::string& out, std::string_view s);
// Quotes, backslash, < > & = and controls as script escapes; characters that
// are not printable as \uXXXX; bytes that are not UTF-8 pass as they are.
void appendJSEscaped(std::string& out, std::string_view s);
// Query-component encoding: letters, digits and "-_.~" stay, space is "+",
// every other byte %XX.
void appendQueryEscaped(std::string& out, std::string_view s);

}  // namespace tw::tmpl
