// Character references in attribute values, decoded so that the script, style
// and URL rules see the text the browser will see: onclick="f(&quot;x&quot;)".
#pragma once

#include <string>
#include <string_view>

namespace tw::tmpl::esc {

// Decodes numeric references and the named references that stand for
// punctuation (the ones that can move a script, style or URL context);
// other "&" sequences stay as they are.
std::string decodeEntities(std::string_view s);

}  // namespace tw::tmpl::esc
