#include "http/urlpath.h"

#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/escape.h"
#include "base/hex.h"

namespace tw::http {

namespace {

bool isHex(unsigned char c) { return hexValue(static_cast<char>(c)) >= 0; }

Error badTarget() { return Error("invalid URI for request"); }

// A scheme is a letter followed by letters, digits, "+", "-" or "."; a target
// whose first ":" comes after anything else (a "/" for instance) has none.
// Returns the length of the scheme, 0 when there is none.
size_t schemeLen(std::string_view t) {
  for (size_t i = 0; i < t.size(); i++) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (asciiAlpha(c)) continue;
    if (asciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') return i;
    return 0;
  }
  return 0;
}

// Host bytes as a URL authority may carry them: letters, digits, the
// unreserved and sub-delimiter marks, and valid percent-escapes. Everything
// else (space, quote, "<", "\\", "{") makes the target unusable.
bool validHostPart(std::string_view h) {
  for (size_t i = 0; i < h.size(); i++) {
    unsigned char c = static_cast<unsigned char>(h[i]);
    if (c >= 0x80 || asciiAlpha(c) || asciiDigit(c)) continue;
    if (c == '%') {
      if (i + 2 >= h.size() || !isHex(static_cast<unsigned char>(h[i + 1])) ||
          !isHex(static_cast<unsigned char>(h[i + 2])))
        return false;
      i += 2;
      continue;
    }
    if (!isUnreservedOrSubDelim(c) && c != ':' && c != '[' && c != ']') return false;
  }
  return true;
}

bool validPort(std::string_view p) {
  for (char c : p) {
    if (!asciiDigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// userinfo@host[:port], host possibly a bracketed IPv6 literal.
bool validAuthority(std::string_view a) {
  size_t at = a.rfind('@');
  std::string_view host = at == std::string_view::npos ? a : a.substr(at + 1);
  if (at != std::string_view::npos) {
    std::string ignored;
    if (!percentDecode(a.substr(0, at), ignored)) return false;
  }
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !validPort(rest.substr(1)))) return false;
    return validHostPart(host.substr(1, close - 1));
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !validPort(host.substr(colon + 1))) return false;
  return validHostPart(host.substr(0, colon));
}

Result<void> withPath(std::string_view path, std::string_view query, const Target& out) {
  if (!percentDecode(path, out.path)) return Error("invalid URL escape in path");
  out.rawPath.assign(path);
  out.rawQuery.assign(query);
  return {};
}

Result<void> setParts(const Target& out, std::string_view rawPath, std::string_view path,
                      std::string_view query) {
  out.rawPath.assign(rawPath);
  out.path.assign(path);
  out.rawQuery.assign(query);
  return {};
}

}  // namespace

Result<void> parseTarget(std::string_view target, bool isConnect, const Target& out) {
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return Error("invalid control character in URL");
  }
  if (target.empty()) return badTarget();
  if (target == "*") return setParts(out, "*", "*", "");

  // CONNECT names only an authority ("host:port"); it has no path.
  if (isConnect && target[0] != '/') {
    if (target.find_first_of("/?") != std::string_view::npos || !validAuthority(target)) return badTarget();
    return setParts(out, "", "", "");
  }

  std::string_view rest = target;
  size_t scheme = schemeLen(rest);
  if (scheme > 0) rest.remove_prefix(scheme + 1);

  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // "scheme:opaque" carries no path we could serve; a bare word is no
    // request-target at all.
    if (scheme == 0) return badTarget();
    return setParts(out, "", "", query);
  }
  if (scheme > 0 && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (!validAuthority(authority)) return badTarget();
  }
  return withPath(rest, query, out);
}

namespace {

constexpr KeptBytes kUnreservedOrSubDelim{"-._~!$&'()*+,;="};

// Bytes a client may leave unescaped in a path without changing its meaning:
// the unreserved set, the sub-delimiters, ":" "@" "[" "]", and "/" and "%"
// themselves. Anything else (a quote, "<", a space, a byte above 127) means
// the sent form cannot be reused as it is.
constexpr KeptBytes kAllowedRaw{"-._~!$&'()*+,;=:@[]/%"};

}  // namespace

bool isUnreservedOrSubDelim(unsigned char c) { return kUnreservedOrSubDelim.has(c); }

bool sentFormIsEscaped(std::string_view rawPath, std::string_view path) {
  bool escapes = false;
  for (unsigned char c : rawPath) {
    if (!kAllowedRaw.has(c)) return false;
    escapes |= c == '%';
  }
  // Without a single escape the sent form is its own decoding.
  if (!escapes) return rawPath == path;
  std::string decoded;
  return percentDecode(rawPath, decoded) && decoded == path;
}

std::string_view escapedPath(std::string_view rawPath, std::string_view path, std::string& room) {
  if (sentFormIsEscaped(rawPath, path)) return rawPath;
  room = percentEncode(path, kPathBytes);
  return room;
}

}  // namespace tw::http
