#include "http/body.h"

#include <errno.h>
#include <sys/epoll.h>

namespace tw::http {

namespace {

// Chunk-size lines and trailers are short; more than this unparsed means a
// hostile body.
constexpr size_t kMaxFramingBuffer = size_t{64} * 1024;

}  // namespace

bool BodySettler::feed() {
  if (in_.empty()) return true;
  auto s = p_.putBody(in_);
  in_.erase(0, s.consumed);
  return s.state != RequestParser::State::Error;
}

// Reads more input; false at end or error. A body that trickles in must
// not pin a read buffer per client, so the wait happens without one.
bool BodySettler::readMore() {
  for (;;) {
    size_t old = in_.size();
    in_.resize(old + kReadChunk);
    auto r = recvNow(sock_, in_.data() + old, kReadChunk);
    if (r && *r > 0) {
      in_.resize(old + *r);
      return true;
    }
    in_.resize(old);
    if (r || r.error().code != EAGAIN) {
      eof_ = true;
      return false;
    }
    in_.shrink_to_fit();
    io_.wait(sock_, EPOLLIN);
  }
}

// Whether what the body has brought and announced so far is more than the
// limit: a Content-Length or a chunk past it is known to be too big before
// any of it has been read.
bool BodySettler::tooBig() const {
  const uint64_t got = p_.bodyBytes();
  return got > limit_ || p_.announced() > limit_ - got;
}

RequestBody::Fate BodySettler::settle() {
  if (p_.done()) return Fate::Consumed;
  if (tooBig()) return Fate::TooBig;
  if (!feed()) return Fate::Close;
  if (tooBig()) return Fate::TooBig;
  if (p_.done()) return Fate::Consumed;
  // The client waits for a "100 Continue" that no handler asked for; it may
  // send the body later or never, so the next bytes cannot be read as a
  // request.
  if (expectContinue_) return Fate::Close;
  for (;;) {
    if (in_.size() > kMaxFramingBuffer) return Fate::Close;
    if (!readMore()) return Fate::Close;
    if (!feed()) return Fate::Close;
    if (tooBig()) return Fate::TooBig;
    if (p_.done()) return Fate::Consumed;
  }
}

}  // namespace tw::http
