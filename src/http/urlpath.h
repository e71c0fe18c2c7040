// URL policy: reading a request-target and the path forms routing works on.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::http {

// Where a request-target's parts go. Their strings are assigned, so a
// request read into the strings of the one before it keeps their room.
struct Target {
  std::string& rawPath;   // as sent ("*" for the asterisk form, "" for authority form)
  std::string& path;      // decoded
  std::string& rawQuery;  // after "?", as sent
};

// Splits and decodes a request-target (origin form "/a?b", absolute form
// "http://h/a?b", "*", and for CONNECT the authority form "host:port")
// into `out`. A malformed percent-escape in the path is an error.
Result<void> parseTarget(std::string_view target, bool isConnect, const Target& out);

// Letters, digits, the unreserved marks "-._~" and the sub-delimiters
// "!$&'()*+,;=" of a URL: the bytes that never need escaping to keep their
// meaning.
bool isUnreservedOrSubDelim(unsigned char c);

// The escaped path used for routing: rawPath when it is a valid encoding of
// path, otherwise path re-encoded (every byte but letters, digits and
// "-._~$&+,/:;=@" as %XX).
// Most requests come in the plain form, which is then returned as it is; a
// re-encoding is written into `room` and the view points there.
std::string_view escapedPath(std::string_view rawPath, std::string_view path, std::string& room);
// Whether that is rawPath itself.
bool sentFormIsEscaped(std::string_view rawPath, std::string_view path);

}  // namespace tw::http
