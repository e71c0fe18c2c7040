// The reply side of a request, as handlers write it.
//
// writeHeader() fixes the status and the header fields (status 200 when the
// handler never calls it); the head itself goes out with the first flush of
// body bytes or when the handler returns, so a short reply still gets its
// Content-Length and a sniffed Content-Type. A handler that sets no Content-Type gets one sniffed from the
// first 512 body bytes (none when it writes nothing). Small bodies (up to 2 KiB) are buffered so their
// Content-Length can be announced; larger ones go chunked on HTTP/1.1 and end by close on HTTP/1.0. For HEAD,
// body bytes are counted but never sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/header.h"

namespace tw::http {

struct Request;

// write() and sendFile() may suspend the request (until the socket takes
// more, or the request body left unread has come) and resume it on another
// worker thread. Across them a handler holds no lock, no reference into a
// thread_local and no errno value: each belongs to the thread it came from.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Header& header() = 0;
  // Fixes the status and the header fields (later calls are ignored).
  virtual void writeHeader(int status) = 0;
  // Body bytes. Fails when the client has gone, or when the bytes would go
  // past a Content-Length the handler announced.
  virtual Result<void> write(std::string_view data) = 0;
  // Body bytes straight from a file, zero-copy where the platform allows:
  // `len` bytes of `fd` from `offset`. Gives the number of bytes sent, which
  // is short when the file ends early; fails when the client has gone.
  virtual Result<uint64_t> sendFile(int fd, uint64_t offset, uint64_t len) = 0;
  // Says that the handler has closed every file it opened and opens no
  // more: the rest of its reply, however slowly it is read, needs no
  // descriptor kept for it (a page made from a listing already in memory).
  virtual void holdsNoFile() {}
};

// What a route runs for a request.
using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

// The plain-text error reply: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", sends
// `status`, and writes msg followed by one newline.
void replyError(ResponseWriter& w, std::string_view msg, int status);

// The reply to a request that could not be served because the process or
// the system ran out of something (see outOfResources): 503 "Service
// Unavailable" in the error-reply form, with Retry-After 1.
void replyUnavailable(ResponseWriter& w);

// A redirect to target, with "?" and the request's query after it when the
// query is not empty, in one of two forms:
// - Temporary, the router's own: 307; in Location, bytes above 127 and the
//   controls as "%" and two lower-case hex digits; Content-Type text/html
//   for GET and HEAD, and for GET a body that links to the target.
// - Permanent, the file server's: 301; Location as given; no body. Its
//   targets stay relative, so they keep working under any prefix the router
//   strips before the file server sees the path.
enum class Redirect : uint8_t { Temporary, Permanent };
void replyRedirect(ResponseWriter& w, const Request& r, std::string target, Redirect kind);

}  // namespace tw::http
