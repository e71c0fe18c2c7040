// Reading requests off the wire: one request head at a time, then its body
// (which the server only ever discards). A head that cannot be read gives
// the raw reply of its refusal (rawErrorReply, exchange.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/header.h"
#include "http/request.h"

namespace tw::http {

// The request line and header block together may take this many bytes.
inline constexpr size_t kMaxHeadBytes = 1048576 + 4096;
// A chunk-size line (size, extensions) longer than this before its line end
// is not framing any client sends: the body is taken as broken.
inline constexpr size_t kMaxChunkLine = 4096;
// The largest chunk accepted: lengths past it cannot be added up or passed
// on as signed 64-bit offsets, so they are broken framing, not big bodies.
inline constexpr uint64_t kMaxChunkSize = (uint64_t{1} << 63) - 1;

// An incremental reader of one request. Feed it the bytes received so far;
// it consumes what it has understood, and the caller drops those bytes and
// keeps the rest for the next call. reset() readies it for the next request
// on the same connection.
class RequestParser {
 public:
  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  enum class State { NeedMore, Head, Error };
  struct Step {
    State state;
    size_t consumed;
  };

  // Reads the head as far as `data` goes. NeedMore: call again with more
  // bytes. Head: request() is filled in. Error: errorReply() is the raw
  // reply; close afterwards.
  Step putHead(std::string_view data);
  Request& request();
  const std::string& errorReply() const;

  // The body, after Head. done() tells whether all of it has been read
  // (true at once when the request has none).
  bool done() const;
  // Body bytes announced and not yet consumed: the rest of a Content-Length
  // body, or of the chunk being read (more chunks may follow it).
  uint64_t announced() const;
  // Consumes body bytes (and chunk framing) as far as `data` goes. NeedMore:
  // more input is needed (an empty `data` always gives NeedMore); Head: the
  // body is over, what was not consumed follows it. Error: the body is
  // malformed (a bad or oversized chunk size, a chunk line that does not
  // end or holds a quoted extension value left open), so the connection
  // cannot go on.
  Step putBody(std::string_view data);
  // Body bytes consumed so far, framing excluded.
  uint64_t bodyBytes() const;

  // Ready for another request, as if new; what it holds keeps its room.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request head from bytes in memory, for tests and fuzzing: either a
// request (consumed = length of its head), the raw error reply, or
// "incomplete" when the bytes end before the head does.
struct HeadResult {
  enum class Kind { Incomplete, Request, Rejected };
  Kind kind = Kind::Incomplete;
  Request request;
  std::string reply;
  size_t consumed = 0;
};
HeadResult parseRequestHead(std::string_view bytes);

}  // namespace tw::http
