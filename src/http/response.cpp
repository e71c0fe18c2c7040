/*
 * Writes plain-text error replies through a ResponseWriter, setting the header fields first
 * because writeHeader() fixes them.
 */
#include "http/response.h"

#include <string>

namespace tw::http {

void replyError(ResponseWriter& w, std::string_view msg, int status) {
  Header& h = w.header();
  // A length announced for another body would not fit this one.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(msg);
  body += '\n';
  (void)w.write(body);
}

void replyUnavailable(ResponseWriter& w) {
  w.header().set("Retry-After", "1");
  replyError(w, "Service Unavailable", 503);
}

}  // namespace tw::http
