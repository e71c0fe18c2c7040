// The HTTP/1.1 server: listener, connections, request parsing, replies.
#pragma once

#include <string>

#include "base/result.h"
#include "http/response.h"

namespace tw::http {

// Listens on addr ("host:port", empty host = every address) and serves each
// request with h until the listener fails; returns only with that failure,
// e.g. "listen tcp 127.0.0.1:80: bind: permission denied".
Error listenAndServe(const std::string& addr, const Handler& h);

}  // namespace tw::http
