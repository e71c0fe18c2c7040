#include "http/writer.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <ctime>

#include "base/ascii.h"
#include "base/escape.h"
#include "http/conn_io.h"
#include "http/exchange.h"
#include "http/httpdate.h"
#include "http/sniff.h"

namespace tw::http {

std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

// What the outbox may hold of bytes written after a deferred file before a
// write waits for the socket.
constexpr size_t kOutboxBytesLen = size_t{16} * 1024;
// Files up to this size are read and sent together with the head in one
// call: cheaper than a separate sendfile(2) for the few bytes, and one
// packet instead of two.
constexpr size_t kSmallFileLen = size_t{16} * 1024;

// The Date value changes once a second; each thread keeps the current one
// so that replies do not format it anew. The reference is copied into the
// head at once: the head is formatted after the request body has been
// settled, with no wait (and so no move to another thread) in between.
const std::string& currentDate() {
  thread_local HttpDateText cached;
  return cached.of(static_cast<int64_t>(::time(nullptr)));
}

// The bytes a field name may hold (the token characters).
constexpr KeptBytes kTokenBytes{"!#$%&'*+-.^_`|~"};

bool validFieldName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (!kTokenBytes.has(c)) return false;
  }
  return true;
}

// The room a field takes in the head at most: name, ": ", value, CRLF.
size_t fieldRoom(std::string_view name, std::string_view value) { return name.size() + value.size() + 4; }

char* put(char* w, std::string_view s) {
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}

bool httpSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether s may hold a CR or LF: true for any byte below 0x0e, so a tab
// says yes too, which only costs a look that changes nothing. Eight bytes
// at a time, where a test per byte cost a head several hundred
// instructions.
bool mayBreakLine(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (((x - kOnes * 0x0e) & ~x & kHigh) != 0) return true;
  }
  for (; i < s.size(); i++) {
    if (static_cast<unsigned char>(s[i]) < 0x0e) return true;
  }
  return false;
}

// A value may not end the line early: CR and LF become spaces, so no
// handler can split the head, whatever it copies into a field.
char* putField(char* w, std::string_view name, std::string_view value) {
  while (!value.empty() && httpSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && httpSpace(value.back())) value.remove_suffix(1);
  w = put(w, name);
  *w++ = ':';
  *w++ = ' ';
  char* v = w;
  w = put(w, value);
  if (mayBreakLine(value)) {
    for (; v != w; v++) {
      if (*v == '\r' || *v == '\n') *v = ' ';
    }
  }
  *w++ = '\r';
  *w++ = '\n';
  return w;
}

std::optional<int64_t> parseLength(std::string_view s) {
  s = trim(s, kTabSpace);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || s[0] == '-') return std::nullopt;
  return v;
}

std::string hexLen(uint64_t n) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  (void)ec;
  std::string s(buf, p);
  s += "\r\n";
  return s;
}

}  // namespace

ConnWriter::ConnWriter(int sock, IoWait& io, Exchange& ex, Outbox& rest)
    : sock_(sock), io_(io), ex_(ex), rest_(rest) {}

bool ConnWriter::needsFirstBytes() const {
  // Only sniffing looks at the body before the head goes out (sizing needs
  // the whole body, which a file too big to buffer never is).
  return !sent_.has("Content-Type") && !sent_.has("Transfer-Encoding") && bufLen_ < kSniffLen;
}

bool ConnWriter::bodyAllowed() const {
  return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304);
}

void ConnWriter::writeHeader(int status) {
  if (wroteHeader_) return;
  // Only three-digit codes fit a status line.
  if (status < 100 || status > 999) status = 500;
  wroteHeader_ = true;
  status_ = status;
  // Later changes to header() must not reach the reply; the fields move
  // rather than copy, so the handler finds header() empty from here on.
  sent_ = std::move(header_);
  header_.clear();
  if (const std::string* cl = sent_.get("Content-Length")) {
    if (auto v = parseLength(*cl)) {
      contentLength_ = *v;
    } else {
      sent_.del("Content-Length");
    }
  }
}

Result<void> ConnWriter::fail(const Error& e) {
  failed_ = true;
  err_ = e;
  return e;
}

std::string_view ConnWriter::settleBodyAndBuildHead(std::string_view first) {
  headSent_ = true;
  Header& h = sent_;
  // Sniffed before the framing drops a Transfer-Encoding the handler set.
  std::string_view setType;
  if (!h.has("Content-Type") && !h.has("Transfer-Encoding") && bodyAllowed() && !first.empty()) {
    setType = detectContentType(first);
  }
  const Framing f = ex_.settleBodyAndFrame(h, {status_, bodyAllowed(), contentLength_, handlerDone_}, first);
  contentLength_ = f.contentLength;
  chunking_ = f.chunked;
  closeAfter_ = f.closeAfter;

  const std::string_view version = ex_.atLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ";
  const std::string_view text = statusText(status_);
  const bool addDate = !h.has("Date");
  // Measured first, so that the head is written in one go into the
  // writer's own room (a long one into a string of its size).
  size_t room = version.size() + 4 + (text.empty() ? 16 : text.size()) + 2 + 2;
  for (const auto& [name, value] : h) room += fieldRoom(name, value);
  const std::string_view date = addDate ? std::string_view(currentDate()) : std::string_view();
  if (addDate) room += fieldRoom("Date", date);
  room += fieldRoom("Content-Length", f.addLength) + fieldRoom("Content-Type", setType) +
          fieldRoom("Connection", f.addConn) + fieldRoom("Transfer-Encoding", f.addEncoding);
  char* const start = room <= sizeof head_ ? head_ : (headBig_.resize(room), headBig_.data());
  char* w = put(start, version);
  // A three-digit code (writeHeader sees to it).
  const char code[3] = {static_cast<char>('0' + status_ / 100), static_cast<char>('0' + status_ / 10 % 10),
                        static_cast<char>('0' + status_ % 10)};
  w = put(w, std::string_view(code, 3));
  *w++ = ' ';
  if (text.empty()) {
    w = put(w, "status code ");
    w = put(w, std::string_view(code, 3));
  } else {
    w = put(w, text);
  }
  w = put(w, "\r\n");
  for (const auto& [name, value] : h) {
    if (validFieldName(name)) w = putField(w, name, value);
  }
  if (addDate) w = putField(w, "Date", date);
  if (!f.addLength.empty()) w = putField(w, "Content-Length", f.addLength);
  if (!setType.empty()) w = putField(w, "Content-Type", setType);
  if (!f.addConn.empty()) w = putField(w, "Connection", f.addConn);
  if (!f.addEncoding.empty()) w = putField(w, "Transfer-Encoding", f.addEncoding);
  w = put(w, "\r\n");
  return {start, static_cast<size_t>(w - start)};
}

Result<void> ConnWriter::flush(std::string_view a, std::string_view b, bool more) {
  if (failed_) return err_;
  std::string_view head;
  if (!headSent_) {
    if (b.empty()) {
      head = settleBodyAndBuildHead(a);
    } else if (a.size() >= kSniffLen) {
      head = settleBodyAndBuildHead(a.substr(0, kSniffLen));
    } else {
      // Sniffing needs only the start; sizing only happens when b is empty.
      char first[kSniffLen];
      std::string_view bs = b.substr(0, kSniffLen - a.size());
      std::memcpy(first, a.data(), a.size());
      std::memcpy(first + a.size(), bs.data(), bs.size());
      head = settleBodyAndBuildHead(std::string_view(first, a.size() + bs.size()));
    }
  }
  const size_t n = a.size() + b.size();
  // A file's bytes follow a flush with `more`; after the handler nothing
  // does. Either way the request need not stay for what the socket
  // cannot take now.
  const bool mayDefer = more || handlerDone_;
  const int flags = more ? MSG_MORE : 0;
  Result<void> r;
  if (ex_.isHead() || !bodyAllowed() || n == 0) {
    r = emit({head}, mayDefer, flags);
  } else if (chunking_) {
    r = emit({head, hexLen(n), a, b, "\r\n"}, mayDefer, flags);
  } else {
    r = emit({head, a, b}, mayDefer, flags);
  }
  if (!r) return fail(r.error());
  return {};
}

Result<void> ConnWriter::emit(std::initializer_list<std::string_view> parts, bool mayDefer, int flags) {
  if (!rest_.empty() || !mayDefer) {
    if (rest_.empty()) return sendAll(sock_, io_, parts, flags);
    for (std::string_view p : parts) rest_.addBytes(p);
    // Parts after a deferred file are small (chunk ends, multipart
    // headers), but a handler that went on writing must not pile up its
    // whole reply here.
    if (rest_.heldBytes() > kOutboxBytesLen) return drainOutbox();
    return {};
  }
  auto sent = sendNow(sock_, parts, flags);
  if (!sent) return sent.error();
  size_t skip = *sent;
  for (std::string_view p : parts) {
    if (skip >= p.size()) {
      skip -= p.size();
      continue;
    }
    rest_.addBytes(p.substr(skip));
    skip = 0;
  }
  return {};
}

Result<uint64_t> ConnWriter::emitFile(int fd, uint64_t off, uint64_t len) {
  if (!rest_.empty() && rest_.addFile(fd, off, len)) return len;
  if (auto d = drainOutbox(); !d) return d.error();
  auto now = sendFileNow(sock_, fd, off, len);
  if (!now) return now.error();
  const uint64_t sent = now->sent;
  switch (now->stop) {
    case FilePush::Stop::None:
    case FilePush::Stop::FileEnded: return sent;
    case FilePush::Stop::Full:
      if (rest_.addFile(fd, off + sent, len - sent)) return len;
      break;  // no descriptor for the outbox: this request waits instead
    case FilePush::Stop::NoZeroCopy: break;
  }
  auto more = sendFileAll(sock_, io_, fd, off + sent, len - sent);
  if (!more) return more.error();
  return sent + *more;
}

Result<void> ConnWriter::drainOutbox() {
  for (;;) {
    switch (rest_.send(sock_)) {
      case Outbox::Progress::Done: return {};
      case Outbox::Progress::Blocked: io_.wait(sock_, EPOLLOUT); break;
      case Outbox::Progress::Failed: return Error("write: connection lost", EPIPE);
      case Outbox::Progress::Short: broken_ = true; return Error("sendfile: file ended early");
    }
  }
}

Result<void> ConnWriter::write(std::string_view data) {
  if (!wroteHeader_) writeHeader(200);
  if (!bodyAllowed()) return Error("http: request method or response status code does not allow body");
  written_ += data.size();
  if (contentLength_ != -1 && written_ > static_cast<uint64_t>(contentLength_))
    return Error("http: wrote more than the declared Content-Length");
  if (failed_) return err_;
  // Before the head: hold back enough to size a small body. After it:
  // gather small writes (a page comes in many) into fewer, larger chunks.
  const size_t limit = headSent_ ? kGatherLen : kReplyBufferLen;
  if (bufLen_ + data.size() <= limit) {
    std::memcpy(buf_ + bufLen_, data.data(), data.size());
    bufLen_ += data.size();
    return {};
  }
  auto r = flush(buffered(), data, false);
  bufLen_ = 0;
  return r;
}

Result<uint64_t> ConnWriter::sendFile(int fd, uint64_t offset, uint64_t len) {
  if (!wroteHeader_) writeHeader(200);
  if (!bodyAllowed()) return Error("http: request method or response status code does not allow body");
  if (len == 0) return uint64_t{0};
  if (contentLength_ != -1 && written_ + len > static_cast<uint64_t>(contentLength_)) {
    written_ += len;
    return Error("http: wrote more than the declared Content-Length");
  }
  if (failed_) return err_;

  uint64_t done = 0;
  if (!headSent_ && (len <= kSmallFileLen || needsFirstBytes())) {
    // A small file goes out with the head in one call. Of a larger one,
    // the first bytes go through write() so that the head can still be
    // sniffed.
    char first[kSmallFileLen];
    size_t want = len <= kSmallFileLen ? static_cast<size_t>(len) : kSniffLen;
    size_t got = 0;
    while (got < want) {
      ssize_t r = ::pread(fd, first + got, want - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        if (got == 0) return Error("read: " + errnoText(errno), errno);
        break;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    if (auto w = write(std::string_view(first, got)); !w) return w.error();
    done = got;
    if (got < want || got == len) return done;
  }
  if (!headSent_ || bufLen_ != 0) {
    // The file's bytes follow at once: let them share the head's packet.
    // (A HEAD reply ends here, so it must not be held back.)
    auto r = flush(buffered(), {}, !ex_.isHead());
    bufLen_ = 0;
    if (!r) return r.error();
  }

  uint64_t rest = len - done;
  uint64_t off = offset + done;
  // Announce no more than the file holds, so a chunk header never promises
  // bytes that cannot come. With a Content-Length, a file that ends early
  // shows as a short sendfile(2) and ends the connection all the same.
  struct stat st;
  if (chunking_ && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t avail = size > off ? size - off : 0;
    if (avail < rest) rest = avail;
  }
  if (rest == 0) return done;
  if (ex_.isHead()) {
    written_ += rest;
    return done + rest;
  }
  if (chunking_) {
    if (auto r = emit({hexLen(rest)}, true); !r) return fail(r.error()).error();
  }
  auto sent = emitFile(fd, off, rest);
  if (!sent) {
    broken_ = true;
    return fail(sent.error()).error();
  }
  written_ += *sent;
  if (*sent < rest) {
    // The file shrank under us: the announced framing cannot be kept.
    broken_ = true;
    return done + *sent;
  }
  if (chunking_) {
    if (auto r = emit({"\r\n"}, true); !r) return fail(r.error()).error();
  }
  return done + *sent;
}

bool ConnWriter::finish() {
  handlerDone_ = true;
  if (!wroteHeader_) writeHeader(200);
  if (!headSent_ || bufLen_ != 0) {
    (void)flush(buffered(), {}, false);
    bufLen_ = 0;
  }
  if (chunking_ && !broken_ && !failed_) {
    if (auto r = emit({"0\r\n\r\n"}, true); !r) (void)fail(r.error());
  }
  if (closeAfter_ || broken_ || failed_) return false;
  if (!ex_.isHead() && contentLength_ != -1 && bodyAllowed() &&
      written_ != static_cast<uint64_t>(contentLength_))
    return false;
  return true;
}

}  // namespace tw::http
