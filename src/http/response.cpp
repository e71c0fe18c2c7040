#include "http/response.h"

#include <string>

#include "base/escape.h"
#include "base/hex.h"
#include "http/request.h"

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

namespace {

// Location values are ASCII on the wire: bytes above 127 (only the query can
// still hold them) become lower-case %xx. Control bytes get the same
// treatment so no caller can split the header, even though a parsed request
// never carries them.
std::string locationValue(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (unsigned char c : target) {
    if (c >= 0x80 || c < 0x20 || c == 0x7f) {
      out += '%';
      out += kHexLower[c >> 4];
      out += kHexLower[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

void replyRedirect(ResponseWriter& w, const Request& r, std::string target, Redirect kind) {
  if (!r.rawQuery.empty()) {
    target += '?';
    target += r.rawQuery;
  }
  Header& h = w.header();
  if (kind == Redirect::Permanent) {
    h.set("Location", std::move(target));
    w.writeHeader(301);
    return;
  }
  h.set("Location", locationValue(target));
  if (r.isGetOrHead()) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(307);
  if (r.method == "GET") {
    std::string body = "<a href=\"";
    body += htmlEscape(target);
    body += "\">Temporary Redirect</a>.\n\n";
    (void)w.write(body);
  }
}

}  // namespace tw::http
