// Stand-in until the escaping pass lands: pages run as written.
#include "tmpl/escape.h"

namespace tw::tmpl {

tw::Result<void> escapeTemplate(TreeMap&, const std::string&) { return {}; }

const Func* findEscaper(std::string_view) { return nullptr; }

}  // namespace tw::tmpl
