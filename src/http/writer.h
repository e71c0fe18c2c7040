// The ResponseWriter of one request on one connection: buffers the body,
// frames it as the exchange decided (Content-Length, chunks, or end by
// close), sniffs a missing Content-Type, formats the head, and sends, or
// leaves what the socket does not take in the outbox.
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

class Exchange;

// Bodies up to this size are held back so their length can be announced.
inline constexpr size_t kReplyBufferLen = 2048;
// After the head, body writes are gathered up to this much per send: each
// send costs a call and, over loopback, a packet the peer must wake for, and
// a page of hundreds of KB went out in dozens of them. A page comes from the
// template engine in pieces of about 8 KiB, buffered there already; copying
// them once more here costs about 1% of a large page's instructions, where
// passing each piece on as its own send cost some 7% more CPU per page
// (kernel time included).
inline constexpr size_t kGatherLen = size_t{64} * 1024;

// The standard reason phrase ("Temporary Redirect"), "" for an unknown code.
std::string_view statusText(int code);

class ConnWriter final : public ResponseWriter {
 public:
  // The exchange decides the framing and settles the request body when the
  // head goes out. Blocked writes of a page wait through io. What a file
  // range, or the end of a reply, leaves unsent when the socket is full goes
  // into `rest`, for the connection to send after the request has ended;
  // from then on every later byte of the reply follows it there.
  ConnWriter(int sock, IoWait& io, Exchange& ex, Outbox& rest);

  Header& header() override { return header_; }
  void writeHeader(int status) override;
  Result<void> write(std::string_view data) override;
  Result<uint64_t> sendFile(int fd, uint64_t offset, uint64_t len) override;
  void holdsNoFile() override { io_.holdsNoFile(); }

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
  // The head, framed by the exchange, which first settles the request body:
  // this may wait for the body's bytes, and so suspend. The text lives in
  // the writer (head_ or headBig_) until the reply ends.
  std::string_view settleBodyAndBuildHead(std::string_view first);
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
  Exchange& ex_;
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
  std::string_view buffered() const { return {buf_, bufLen_}; }
  // In the writer itself, which lives on the request's stack: a slow client
  // holding its reply half-sent then costs the heap nothing, and the pages
  // go back with the stack's.
  char buf_[kGatherLen];
  size_t bufLen_ = 0;
  // The head as sent: here when it fits (a reply's head is a few hundred
  // bytes), else in headBig_.
  char head_[1024];
  std::string headBig_;
};

}  // namespace tw::http
