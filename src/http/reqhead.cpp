#include "http/reqhead.h"

// Beast 1.74 passes boost::optional lengths around in ways GCC 12 flags as
// maybe-uninitialized once sanitizers change inlining; the code is fine.
// Clang has no such warning (and would warn about the unknown name).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <limits>

#include "base/ascii.h"
#include "http/urlpath.h"

namespace tw::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string rawErrorReply(std::string_view status) {
  std::string s = "HTTP/1.1 ";
  s += status;
  s += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  s += status;
  return s;
}

namespace {

// The last comma-separated element of the last value.
std::string_view lastToken(const Header& h, std::string_view name) {
  auto vals = h.values(name);
  if (vals.empty()) return {};
  std::string_view v = vals.back();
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

class Parser final : public bhttp::basic_parser<true> {
 public:
  Parser() {
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    // No limit of Beast's own: bodies are skipped, and the connection
    // decides how much skipping it tolerates. (An empty optional would not
    // do: Beast 1.74 compares lengths against it as if it were zero.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(false);
  }

  Request req;
  std::string reason;  // set with a failure that names its reason
  bool badTarget = false;
  uint64_t bodyBytes = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code& ec) override {
    req.method.assign(method.data(), method.size());
    req.target.assign(target.data(), target.size());
    req.major = version / 10;
    req.minor = version % 10;
    auto t = parseTarget(req.target, req.method == "CONNECT");
    if (!t) {
      badTarget = true;
      ec = bhttp::error::bad_target;
      return;
    }
    req.rawPath = std::move(t->rawPath);
    req.path = std::move(t->path);
    req.rawQuery = std::move(t->rawQuery);
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    req.header.add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }

  void on_header_impl(beast::error_code& ec) override {
    auto hosts = req.header.values("Host");
    if (hosts.size() > 1) {
      reason = "too many Host headers";
    } else if (hosts.empty() && req.atLeast11() && req.method != "CONNECT") {
      reason = "missing required Host header";
    } else if (!hosts.empty() && !validHost(hosts[0])) {
      reason = "malformed Host header";
    }
    // A transfer coding that does not end in chunked leaves no way to find
    // where the body ends, so nothing after it can be trusted.
    if (reason.empty() && req.header.has("Transfer-Encoding")) {
      std::string_view last = lastToken(req.header, "Transfer-Encoding");
      if (!equalsIgnoreCase(last, "chunked")) {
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

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    bodyBytes += body.size();
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}
};

}  // namespace

bool headerHasToken(const Header& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.values(name)) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view part = trim(v.substr(0, comma), kTabSpace);
      if (equalsIgnoreCase(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

struct RequestParser::Impl {
  Parser p;
  size_t headBytes = 0;
  std::string reply;
};

RequestParser::RequestParser() : impl_(std::make_unique<Impl>()) {}
RequestParser::~RequestParser() = default;

void RequestParser::reset() { impl_ = std::make_unique<Impl>(); }

Request& RequestParser::request() { return impl_->p.req; }
const std::string& RequestParser::errorReply() const { return impl_->reply; }

RequestParser::Step RequestParser::putHead(std::string_view data) {
  Impl& m = *impl_;
  beast::error_code ec;
  size_t n = 0;
  try {
    n = m.p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  } catch (const std::exception&) {
    ec = bhttp::error::bad_field;
  }
  m.headBytes += n;
  if (ec == bhttp::error::need_more) {
    // Beast counts its limit per part of the head and only while it waits
    // for more; the whole head is what we bound.
    if (m.headBytes + data.size() - n > kMaxHeadBytes) {
      m.reply = rawErrorReply("431 Request Header Fields Too Large");
      return {State::Error, n};
    }
    return {State::NeedMore, n};
  }
  if (ec == bhttp::error::header_limit || (!ec && m.headBytes > kMaxHeadBytes)) {
    m.reply = rawErrorReply("431 Request Header Fields Too Large");
    return {State::Error, n};
  }
  if (ec) {
    std::string status = "400 Bad Request";
    if (!m.p.reason.empty()) {
      status += ": ";
      status += m.p.reason;
    }
    m.reply = rawErrorReply(status);
    return {State::Error, n};
  }
  m.p.eager(true);
  return {State::Head, n};
}

bool RequestParser::done() const { return impl_->p.is_done(); }

std::optional<uint64_t> RequestParser::remaining() const {
  if (impl_->p.chunked()) return std::nullopt;
  auto r = impl_->p.content_length_remaining();
  return r ? *r : 0;
}

RequestParser::Step RequestParser::putBody(std::string_view data) {
  Parser& p = impl_->p;
  if (p.is_done()) return {State::Head, 0};
  if (data.empty()) return {State::NeedMore, 0};
  beast::error_code ec;
  size_t n = 0;
  try {
    n = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  } catch (const std::exception&) {
    return {State::Error, 0};
  }
  if (ec == bhttp::error::need_more) return {State::NeedMore, n};
  if (ec) return {State::Error, n};
  return {p.is_done() ? State::Head : State::NeedMore, n};
}

uint64_t RequestParser::bodyBytes() const { return impl_->p.bodyBytes; }

HeadResult parseRequestHead(std::string_view bytes) {
  HeadResult r;
  RequestParser p;
  size_t off = 0;
  // Beast may consume the request line on its own before it sees the
  // fields, so keep feeding what is left until it stops moving.
  for (;;) {
    auto step = p.putHead(bytes.substr(off));
    off += step.consumed;
    if (step.state == RequestParser::State::Head) {
      r.kind = HeadResult::Kind::Request;
      r.request = std::move(p.request());
      r.consumed = off;
      return r;
    }
    if (step.state == RequestParser::State::Error) {
      r.kind = HeadResult::Kind::Rejected;
      r.reply = p.errorReply();
      r.consumed = off;
      return r;
    }
    if (step.consumed == 0 || off == bytes.size()) {
      r.consumed = off;
      return r;
    }
  }
}

}  // namespace tw::http
