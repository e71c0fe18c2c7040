// The HTTP/1 exchange: one request whose head has been read, and its reply.
// Here are the protocol's decisions, made in one place: what the request
// asks of the connection (its version, Connection, Expect), the requests
// answered without a handler ("OPTIONS *", a bad "*" or Expect), the
// handler's exception boundary, and, when the reply's head goes out, its
// framing (Content-Length, chunked, or end by close), its Connection field
// and the settling of the request body the handler left unread.
//
// The connection (conn.cpp) brings the head and takes back whether it can
// carry another request; the writer (writer.cpp) buffers and frames the body
// as decided here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/conn_io.h"
#include "http/header.h"
#include "http/outbox.h"
#include "http/response.h"

namespace tw::http {

class RequestParser;
struct Request;

// The reply to a request the server could not read, written straight to the
// socket before closing: status line, a plain-text type, "Connection: close",
// and the status text again as the body. `status` is e.g. "400 Bad Request"
// or "400 Bad Request: missing required Host header".
std::string rawErrorReply(std::string_view status);

// Whether a comma-separated header field (all its values) holds `token`,
// compared without regard to ASCII case ("Connection: Keep-Alive, Upgrade").
bool headerHasToken(const Header& h, std::string_view name, std::string_view token);

// The connection's side of an exchange: its socket and how to wait on it,
// the bytes received and not yet consumed (the body first, then whatever
// the client sent after it), whether the peer has stopped sending, and where
// the unsent rest of the reply goes.
struct ExchangeIo {
  int sock;
  IoWait& io;
  std::string& in;
  bool& eof;
  Outbox& rest;
};

// What the head of a reply says about its body and about the connection.
struct Framing {
  int64_t contentLength = -1;    // the body's length, -1 when the head announces none
  std::string addLength;         // a Content-Length field to add, "" for none
  std::string_view addConn;      // a Connection field to add, "" for none
  std::string_view addEncoding;  // a Transfer-Encoding field to add, "" for none
  bool chunked = false;
  bool closeAfter = false;  // the connection ends with this reply
};

class Exchange {
 public:
  // p holds the request's head. last: serving winds down, so this reply is
  // the connection's last and says so.
  Exchange(RequestParser& p, const ExchangeIo& io, bool last);

  // Answers the request, through the handler unless the protocol answers it
  // itself; true when the connection can carry another request (the reply
  // went out whole and the request body has been read to its end). May
  // suspend, as often as the reply waits for the socket or the body for
  // input. Nothing the handler throws gets past it.
  bool serve(const HandlerFunc& handler);

  bool isHead() const { return isHead_; }
  bool atLeast11() const { return atLeast11_; }

  // The reply as it stands when its head is about to go out.
  struct Reply {
    int status;
    bool bodyAllowed;
    int64_t contentLength;  // as announced by the handler, -1 for none
    bool handlerDone;       // `first` is then the whole body
  };
  // Decides the reply's framing and, unless the connection is to end anyway,
  // settles the request body first: reads and drops what the handler left
  // of it, WAITING for it (and so suspending) when it has not come yet.
  // Removes from h the fields the framing overrides. first: the start of the
  // body, or all of it when the handler is done.
  Framing settleBodyAndFrame(Header& h, const Reply& r, std::string_view first);

 private:
  RequestParser& p_;
  ExchangeIo io_;
  bool isHead_ = false;
  bool atLeast11_ = true;
  bool wantsClose_ = false;        // the client asked to close (or is 1.0 without keep-alive)
  bool wants10KeepAlive_ = false;  // HTTP/1.0 with "Connection: keep-alive"
};

}  // namespace tw::http
