// Serving files from disk: single files (with folder listings), and a file
// server over a root directory. Both honour HEAD, conditional requests and
// byte ranges.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace tw::http {

// Serves the file-system path `name` for request r (the request path decides
// the redirects and the ".." refusal).
void serveFile(ResponseWriter& w, const Request& r, const std::string& name);

// Serves urlPath (beginning with "/") from under the directory `root`,
// with canonical-slash redirects; nothing outside root can be reached.
void serveFromRoot(ResponseWriter& w, const Request& r, const std::string& root, std::string_view urlPath);

}  // namespace tw::http
