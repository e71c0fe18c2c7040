#include "http/reqhead.h"

// Beast 1.74 passes boost::optional lengths around in ways GCC 12 flags as
// maybe-uninitialized once sanitizers change inlining; the code is fine.
// Clang has no such warning (and would warn about the unknown name).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include "base/ascii.h"
#include "http/exchange.h"
#include "http/urlpath.h"

namespace tw::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// The last comma-separated element of the last value.
std::string_view lastToken(const Header& h, std::string_view name) {
  std::string_view v;
  (void)h.anyValue(name, [&v](std::string_view each) {
    v = each;
    return false;
  });
  size_t comma = v.rfind(',');
  return trim(comma == std::string_view::npos ? v : v.substr(comma + 1), kTabSpace);
}

// Host carries a host name, an IP literal in brackets, an optional port:
// anything outside this set (space, "/", "@", a byte above 127) cannot be
// part of it and points at a confused or hostile client.
bool validHostByte(unsigned char c) {
  return isUnreservedOrSubDelim(c) || c == '%' || c == ':' || c == '[' || c == ']';
}

bool validHost(std::string_view h) {
  for (unsigned char c : h) {
    if (!validHostByte(c)) return false;
  }
  return true;
}

constexpr bool isHexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A chunk-size line as its bytes arrive. Beast looks for the end of a
// quoted extension value past the end of the line, so a quote left open
// would swallow the chunk data and whatever follows it as one extension;
// each line is therefore checked here first, and only whole lines reach
// Beast. The scan resumes where it stopped, so a line that trickles in is
// looked at once.
class ChunkLine {
 public:
  enum class Verdict { Partial, Whole, Broken };

  // line: the received bytes from the start of the line on. Whole: `end`
  // is the length of the line with its CRLF.
  Verdict scan(std::string_view line, size_t& end) {
    for (; seen_ < line.size(); ++seen_) {
      const auto c = static_cast<unsigned char>(line[seen_]);
      if (c == '\r') {
        if (seen_ + 1 == line.size()) return Verdict::Partial;
        if (line[seen_ + 1] != '\n' || quoted_ || escaped_ || sizeDigits_ == 0) return Verdict::Broken;
        end = seen_ + 2;
        return Verdict::Whole;
      }
      if (seen_ >= kMaxChunkLine) return Verdict::Broken;
      // No control byte has a place in the line, quoted or not.
      if ((c < 0x20 && c != '\t') || c == 0x7f) return Verdict::Broken;
      if (inSize_ && isHexDigit(c)) {
        sizeDigits_++;
        if (c != '0') zero_ = false;
        continue;
      }
      inSize_ = false;
      if (escaped_) {
        escaped_ = false;
      } else if (quoted_) {
        if (c == '"') quoted_ = false;
        if (c == '\\') escaped_ = true;
      } else if (c == '"') {
        quoted_ = true;
      }
    }
    return Verdict::Partial;
  }
  // After a whole line: whether its size was zero (the last chunk, which
  // the trailer section follows).
  bool last() const { return zero_; }

 private:
  size_t seen_ = 0;
  size_t sizeDigits_ = 0;
  bool inSize_ = true;
  bool zero_ = true;
  bool quoted_ = false;
  bool escaped_ = false;
};

// Where a chunked body stands between calls into Beast.
enum class ChunkPhase : uint8_t { None, Line, Data };

class Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(Request& r) : req(r) {
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    // No limit of Beast's own: bodies are skipped, and the connection
    // decides how much skipping it tolerates. (An empty optional would not
    // do: Beast 1.74 compares lengths against it as if it were zero.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(false);
  }

  Request& req;        // filled in as the head is read; outlives the parser
  std::string reason;  // set with a failure that names its reason
  bool badTarget = false;
  uint64_t bodyBytes = 0;
  ChunkPhase phase = ChunkPhase::None;
  bool crlfFirst = false;  // the CRLF that ends the last chunk's data comes before the line
  uint64_t chunkLeft = 0;  // of the chunk being read

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code& ec) override {
    req.method.assign(method.data(), method.size());
    req.target.assign(target.data(), target.size());
    req.major = version / 10;
    req.minor = version % 10;
    if (!parseTarget(req.target, req.method == "CONNECT", {req.rawPath, req.path, req.rawQuery})) {
      badTarget = true;
      ec = bhttp::error::bad_target;
    }
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    req.header.add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }

  void on_header_impl(beast::error_code& ec) override {
    size_t hosts = 0;
    std::string_view host;
    (void)req.header.anyValue("Host", [&](std::string_view v) {
      if (hosts++ == 0) host = v;
      return hosts > 1;
    });
    if (hosts > 1) {
      reason = "too many Host headers";
    } else if (hosts == 0 && req.atLeast11() && req.method != "CONNECT") {
      reason = "missing required Host header";
    } else if (hosts == 1 && !validHost(host)) {
      reason = "malformed Host header";
    }
    // A transfer coding that does not end in chunked leaves no way to find
    // where the body ends, so nothing after it can be trusted.
    if (reason.empty() && req.header.has("Transfer-Encoding")) {
      std::string_view last = lastToken(req.header, "Transfer-Encoding");
      if (!asciiEqualFold(last, "chunked")) {
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
    }
    if (!reason.empty()) ec = bhttp::error::bad_field;
  }

  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code&) override {}

  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    bodyBytes += body.size();
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code& ec) override {
    if (size > kMaxChunkSize) {
      ec = bhttp::error::bad_chunk;
      return;
    }
    // The last chunk comes with its trailer section, and the body ends.
    phase = size == 0 ? ChunkPhase::None : ChunkPhase::Data;
    chunkLeft = size;
  }

  std::size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body, beast::error_code&) override {
    bodyBytes += body.size();
    chunkLeft = remain - body.size();
    if (chunkLeft == 0) {
      phase = ChunkPhase::Line;
      crlfFirst = true;
    }
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}
};

}  // namespace

struct RequestParser::Impl {
  Request req;
  Parser p{req};
  size_t headBytes = 0;
  std::string reply;
  ChunkLine line;  // the chunk-size line being received

  // Feeds Beast the next piece of the body: at most the rest of a chunk's
  // data, or one whole chunk-size line (the last one with all that follows,
  // for its trailer section), so no chunk line reaches Beast unchecked.
  // The bytes consumed; nullopt when the body is broken.
  std::optional<size_t> putPiece(std::string_view data);
  // One call into Beast for the head.
  Step putHeadOnce(std::string_view data);
};

RequestParser::RequestParser() : impl_(std::make_unique<Impl>()) {}
RequestParser::~RequestParser() = default;

namespace {

// What a reset parser keeps of the room a request took: enough for the
// next ordinary request, not what a huge one needed.
constexpr size_t kKeptChars = 4096;
constexpr size_t kKeptFields = 64;

void clearKeepingLittle(std::string& s) {
  if (s.capacity() > kKeptChars) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

}  // namespace

void RequestParser::reset() {
  Impl& m = *impl_;
  // The request's strings and list of fields keep their room for the
  // next request; Beast's parser itself cannot be rewound, so it is made
  // anew in place.
  std::destroy_at(&m.p);
  std::construct_at(&m.p, m.req);
  Request& req = m.req;
  for (std::string* s : {&req.method, &req.target, &req.rawPath, &req.path, &req.rawQuery})
    clearKeepingLittle(*s);
  req.major = 1;
  req.minor = 1;
  // A head of thousands of fields leaves no list of that size behind.
  if (req.header.size() > kKeptFields) {
    req.header = Header();
  } else {
    req.header.clear();
  }
  m.headBytes = 0;
  m.reply.clear();
  m.line = ChunkLine();
}

Request& RequestParser::request() { return impl_->req; }
const std::string& RequestParser::errorReply() const { return impl_->reply; }

RequestParser::Step RequestParser::Impl::putHeadOnce(std::string_view data) {
  beast::error_code ec;
  size_t n = 0;
  try {
    n = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  } catch (const std::exception&) {
    ec = bhttp::error::bad_field;
  }
  headBytes += n;
  if (ec == bhttp::error::need_more) {
    // Beast counts its limit per part of the head and only while it waits
    // for more; the whole head is what we bound.
    if (headBytes + data.size() - n > kMaxHeadBytes) {
      reply = rawErrorReply("431 Request Header Fields Too Large");
      return {State::Error, n};
    }
    return {State::NeedMore, n};
  }
  if (ec == bhttp::error::header_limit || (!ec && headBytes > kMaxHeadBytes)) {
    reply = rawErrorReply("431 Request Header Fields Too Large");
    return {State::Error, n};
  }
  if (ec) {
    std::string status = "400 Bad Request";
    if (!p.reason.empty()) {
      status += ": ";
      status += p.reason;
    }
    reply = rawErrorReply(status);
    return {State::Error, n};
  }
  p.eager(true);
  if (p.chunked()) p.phase = ChunkPhase::Line;
  return {State::Head, n};
}

RequestParser::Step RequestParser::putHead(std::string_view data) {
  // Beast may consume the request line on its own before it sees the
  // fields, so what is left is fed again until it stops moving.
  size_t off = 0;
  for (;;) {
    Step step = impl_->putHeadOnce(data.substr(off));
    off += step.consumed;
    if (step.state != State::NeedMore || step.consumed == 0 || off == data.size()) return {step.state, off};
  }
}

bool RequestParser::done() const { return impl_->p.is_done(); }

uint64_t RequestParser::announced() const {
  const Parser& p = impl_->p;
  if (p.chunked()) return p.phase == ChunkPhase::Data ? p.chunkLeft : 0;
  auto r = p.content_length_remaining();
  return r ? *r : 0;
}

std::optional<size_t> RequestParser::Impl::putPiece(std::string_view data) {
  size_t give = data.size();
  if (p.phase == ChunkPhase::Data) {
    give = static_cast<size_t>(std::min<uint64_t>(give, p.chunkLeft));
  } else if (p.phase == ChunkPhase::Line) {
    const size_t crlf = p.crlfFirst ? 2 : 0;
    if (crlf != 0) {
      if (data[0] != '\r' || (data.size() > 1 && data[1] != '\n')) return std::nullopt;
      if (data.size() < 2) return 0;
    }
    size_t end = 0;
    switch (line.scan(data.substr(crlf), end)) {
      case ChunkLine::Verdict::Broken: return std::nullopt;
      case ChunkLine::Verdict::Partial: return 0;
      case ChunkLine::Verdict::Whole:
        if (!line.last()) give = crlf + end;
        break;
    }
  }
  const ChunkPhase before = p.phase;
  beast::error_code ec;
  size_t n = 0;
  try {
    n = p.put(boost::asio::const_buffer(data.data(), give), ec);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (ec && ec != bhttp::error::need_more) return std::nullopt;
  if (before == ChunkPhase::Line && n > 0) line = ChunkLine();
  return n;
}

RequestParser::Step RequestParser::putBody(std::string_view data) {
  Impl& m = *impl_;
  if (m.p.is_done()) return {State::Head, 0};
  size_t off = 0;
  while (off < data.size() && !m.p.is_done()) {
    auto n = m.putPiece(data.substr(off));
    if (!n) return {State::Error, off};
    if (*n == 0) break;
    off += *n;
  }
  return {m.p.is_done() ? State::Head : State::NeedMore, off};
}

uint64_t RequestParser::bodyBytes() const { return impl_->p.bodyBytes; }

HeadResult parseRequestHead(std::string_view bytes) {
  HeadResult r;
  RequestParser p;
  auto step = p.putHead(bytes);
  r.consumed = step.consumed;
  switch (step.state) {
    case RequestParser::State::Head:
      r.kind = HeadResult::Kind::Request;
      r.request = std::move(p.request());
      break;
    case RequestParser::State::Error:
      r.kind = HeadResult::Kind::Rejected;
      r.reply = p.errorReply();
      break;
    case RequestParser::State::NeedMore: break;
  }
  return r;
}

}  // namespace tw::http
