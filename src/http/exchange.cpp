#include "http/exchange.h"

#include <errno.h>
#include <sys/epoll.h>

#include <exception>
#include <new>

#include "base/ascii.h"
#include "base/log.h"
#include "http/listener.h"
#include "http/reqhead.h"
#include "http/request.h"
#include "http/writer.h"

namespace tw::http {

std::string rawErrorReply(std::string_view status) {
  std::string s = "HTTP/1.1 ";
  s += status;
  s += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  s += status;
  return s;
}

bool headerHasToken(const Header& h, std::string_view name, std::string_view token) {
  return h.anyValue(name, [token](std::string_view v) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view part = trim(v.substr(0, comma), kTabSpace);
      if (asciiEqualFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
    return false;
  });
}

namespace {

// A body left unread by the handler is skipped up to this much so the
// connection can go on; a bigger one closes the connection instead.
constexpr uint64_t kMaxDiscard = uint64_t{256} * 1024;
// "OPTIONS *" needs no body at all; skip only a little of one.
constexpr uint64_t kOptionsDiscard = 4096;
// Chunk-size lines and trailers are short; more than this unparsed means a
// hostile body.
constexpr size_t kMaxFramingBuffer = size_t{64} * 1024;

// Settling a request body that no handler reads: what is left of it is read
// and dropped before the head of the reply goes out, so the next request on
// the connection can be read. A body too big to skip, a broken one, or one
// a client holds back for a "100 Continue" ends the connection instead.
class BodySettler {
 public:
  enum class Fate { Consumed, Close, TooBig };

  BodySettler(RequestParser& p, const ExchangeIo& io, uint64_t limit, bool expectContinue)
      : p_(p), io_(io), limit_(limit), expectContinue_(expectContinue) {}

  // May wait for the body's bytes through io.
  Fate settle();

 private:
  bool feed();
  bool readMore();
  bool tooBig() const;

  RequestParser& p_;
  const ExchangeIo& io_;
  uint64_t limit_;
  bool expectContinue_;
};

bool BodySettler::feed() {
  if (io_.in.empty()) return true;
  auto s = p_.putBody(io_.in);
  io_.in.erase(0, s.consumed);
  return s.state != RequestParser::State::Error;
}

// Reads more input; false at end or error. A body that trickles in must
// not pin a read buffer per client, so the wait happens without one.
bool BodySettler::readMore() {
  std::string& in = io_.in;
  for (;;) {
    size_t old = in.size();
    in.resize(old + kReadChunk);
    auto r = recvNow(io_.sock, in.data() + old, kReadChunk);
    if (r && *r > 0) {
      in.resize(old + *r);
      return true;
    }
    in.resize(old);
    if (r || r.error().code != EAGAIN) {
      io_.eof = true;
      return false;
    }
    in.shrink_to_fit();
    io_.io.wait(io_.sock, EPOLLIN);
  }
}

// Whether what the body has brought and announced so far is more than the
// limit: a Content-Length or a chunk past it is known to be too big before
// any of it has been read.
bool BodySettler::tooBig() const {
  const uint64_t got = p_.bodyBytes();
  return got > limit_ || p_.announced() > limit_ - got;
}

BodySettler::Fate BodySettler::settle() {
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
    if (io_.in.size() > kMaxFramingBuffer) return Fate::Close;
    if (!readMore()) return Fate::Close;
    if (!feed()) return Fate::Close;
    if (tooBig()) return Fate::TooBig;
    if (p_.done()) return Fate::Consumed;
  }
}

bool isOptionsStar(const Request& req) { return req.target == "*" && req.method == "OPTIONS"; }

}  // namespace

Exchange::Exchange(RequestParser& p, const ExchangeIo& io, bool last) : p_(p), io_(io) {
  const Request& req = p.request();
  isHead_ = req.method == "HEAD";
  atLeast11_ = req.atLeast11();
  const bool closeToken = headerHasToken(req.header, "Connection", "close");
  wants10KeepAlive_ = !atLeast11_ && !closeToken && headerHasToken(req.header, "Connection", "keep-alive");
  wantsClose_ = last || closeToken || (!atLeast11_ && !wants10KeepAlive_);
  if (last) wants10KeepAlive_ = false;
  // HTTP/1.0 knows no transfer codings: such a message's framing cannot be
  // trusted, so it is answered and the connection ends.
  if (!atLeast11_ && req.header.has("Transfer-Encoding")) {
    wantsClose_ = true;
    wants10KeepAlive_ = false;
  }
}

bool Exchange::serve(const HandlerFunc& handler) {
  const Request& req = p_.request();
  const std::string* expect = req.header.get("Expect");
  const bool expectFailed =
      expect && !expect->empty() && !headerHasToken(req.header, "Expect", "100-continue");
  const bool star = req.target == "*";

  ConnWriter w(io_.sock, io_.io, *this, io_.rest);
  if (expectFailed) {
    w.header().set("Connection", "close");
    w.writeHeader(417);
  } else if (isOptionsStar(req)) {
    w.header().set("Content-Length", "0");
    w.writeHeader(200);
  } else if (star) {
    if (atLeast11_) w.header().set("Connection", "close");
    w.writeHeader(400);
  } else {
    try {
      handler(w, req);
    } catch (const std::bad_alloc&) {
      // Out of memory is no fault of the request: the client is told to
      // come back, where nothing of the reply has gone yet.
      if (!w.headWritten()) {
        w.header().clear();
        replyUnavailable(w);
        (void)w.finish();
      }
      return false;
    } catch (const std::exception& e) {
      logLine("http: panic serving " + peerText(io_.sock) + ": " + e.what());
      return false;
    } catch (...) {
      logLine("http: panic serving " + peerText(io_.sock) + ": unknown exception");
      return false;
    }
  }
  bool reuse = w.finish();
  return reuse && p_.done();
}

Framing Exchange::settleBodyAndFrame(Header& h, const Reply& r, std::string_view first) {
  Framing f;
  f.contentLength = r.contentLength;
  const std::string* teField = h.get("Transfer-Encoding");
  const bool hasTE = teField != nullptr;
  const std::string te = hasTE ? asciiLower(*teField) : std::string();

  // The whole body is known only when the handler is done; an empty HEAD
  // reply may stand for a body the handler chose not to produce.
  if (r.handlerDone && !hasTE && r.bodyAllowed && !h.has("Content-Length") && (!isHead_ || !first.empty())) {
    f.contentLength = static_cast<int64_t>(first.size());
    f.addLength = std::to_string(first.size());
  }

  const bool hasCL = f.contentLength != -1;
  if (wants10KeepAlive_ && (isHead_ || hasCL || !r.bodyAllowed)) {
    if (!h.has("Connection")) f.addConn = "keep-alive";
  } else if (!atLeast11_ || wantsClose_) {
    f.closeAfter = true;
  }
  if (headerHasToken(h, "Connection", "close")) f.closeAfter = true;

  // What is left of the request body must be gone before the next request
  // can be read; a body too big to skip ends the connection instead.
  if (!f.closeAfter) {
    const Request& req = p_.request();
    const bool expectContinue = headerHasToken(req.header, "Expect", "100-continue");
    BodySettler body(p_, io_, isOptionsStar(req) ? kOptionsDiscard : kMaxDiscard, expectContinue);
    switch (body.settle()) {
      case BodySettler::Fate::Consumed: break;
      case BodySettler::Fate::Close: f.closeAfter = true; break;
      case BodySettler::Fate::TooBig:
        f.closeAfter = true;
        h.del("Connection");
        f.addConn = "close";
        break;
    }
  }

  if (isHead_ || !r.bodyAllowed || hasCL) {
    // No body, or one whose length the handler announced: no coding.
    h.del("Transfer-Encoding");
  } else if (atLeast11_) {
    if (hasTE && te == "identity") {
      f.closeAfter = true;
      h.del("Transfer-Encoding");
    } else {
      f.chunked = true;
      f.addEncoding = "chunked";
      if (hasTE && te == "chunked") h.del("Transfer-Encoding");
    }
  } else {
    // HTTP/1.0 has no chunks: the end of the body is the end of the stream.
    f.closeAfter = true;
    h.del("Transfer-Encoding");
  }
  if (f.chunked) h.del("Content-Length");

  if (f.closeAfter && !headerHasToken(h, "Connection", "close")) {
    h.del("Connection");
    if (atLeast11_) {
      f.addConn = "close";
    } else if (f.addConn == "keep-alive") {
      f.addConn = {};
    }
  }
  return f;
}

}  // namespace tw::http
