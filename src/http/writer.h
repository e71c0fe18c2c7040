// The ResponseWriter of one request on one connection: decides the framing
// of the reply (Content-Length, chunked, or end by close), sniffs a missing
// Content-Type, and tells the connection whether it can carry on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/conn_io.h"
#include "http/header.h"
#include "http/outbox.h"
#include "http/response.h"

namespace tw::http {

// Bodies up to this size are held back so their length can be announced.
inline constexpr size_t kReplyBufferLen = 2048;

// The standard reason phrase ("Temporary Redirect"), "" for an unknown code.
std::string_view statusText(int code);

// What is left of the request body, as the connection settles it before
// the head goes out: read and dropped (waiting for it if need be), or found
// too big or broken to skip.
class RequestBody {
 public:
  enum class Fate { Consumed, Close, TooBig };
  virtual Fate settle() = 0;

 protected:
  ~RequestBody() = default;
};

class ConnWriter final : public ResponseWriter {
 public:
  struct Options {
    bool isHead = false;
    bool atLeast11 = true;
    bool wantsClose = false;        // the client asked to close (or is 1.0 without keep-alive)
    bool wants10KeepAlive = false;  // HTTP/1.0 with "Connection: keep-alive"
  };
  // The body is settled once, just before the head is sent, unless the
  // connection is to be closed anyway. Blocked writes of a page wait
  // through io. What a file range, or the end of a reply, leaves unsent
  // when the socket is full goes into `rest`, for the connection to send
  // after the request has ended; from then on every later byte of the
  // reply follows it there.
  ConnWriter(int sock, IoWait& io, Options o, RequestBody& body, Outbox& rest);

  Header& header() override { return header_; }
  void writeHeader(int status) override;
  Result<void> write(std::string_view data) override;
  Result<uint64_t> sendFile(int fd, uint64_t offset, uint64_t len) override;

  // Ends the reply after the handler returned; true when the connection can
  // carry another request.
  bool finish();
  int status() const { return status_; }
  // Whether the handler has fixed the status (and so may have sent the head).
  bool headWritten() const { return wroteHeader_; }

 private:
  bool bodyAllowed() const;
  // Whether the head still depends on the first body bytes.
  bool needsFirstBytes() const;
  std::string buildHead(std::string_view first);
  // Sends the head if it has not gone yet (with `a` + `b` as the start of
  // the body for sniffing and sizing), then `a` and `b` as body bytes.
  // `more`: further bytes follow at once, so the kernel may hold these back
  // to fill a packet.
  Result<void> flush(std::string_view a, std::string_view b, bool more);
  // Sends parts in order. mayDefer: what the socket does not take at once
  // goes into the outbox instead of waiting. Once anything is there, all
  // parts go after it.
  Result<void> emit(std::initializer_list<std::string_view> parts, bool mayDefer, int flags = 0);
  // Sends a file range: at once as far as the socket takes it, the rest
  // through the outbox (or waiting, when no descriptor can be had for it).
  Result<uint64_t> emitFile(int fd, uint64_t off, uint64_t len);
  // Sends what the outbox holds, waiting through io: for when it must not
  // grow or cannot take a file.
  Result<void> drainOutbox();
  Result<void> fail(const Error& e);

  int sock_;
  IoWait& io_;
  Options o_;
  RequestBody& body_;
  Outbox& rest_;
  Header header_;
  Header sent_;  // the fields as they were when the status was fixed
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headSent_ = false;
  bool handlerDone_ = false;
  bool chunking_ = false;
  bool closeAfter_ = false;
  bool broken_ = false;  // the framing can no longer be completed
  bool failed_ = false;  // the peer has gone
  Error err_;
  int64_t contentLength_ = -1;
  uint64_t written_ = 0;
  std::string buf_;
};

}  // namespace tw::http
