// Content sniffing of the first bytes of a body (at most 512 are looked at).
#pragma once

#include <string_view>

namespace tw::http {

inline constexpr size_t kSniffLen = 512;
// Always gives a media type; "application/octet-stream" when nothing matches.
std::string_view detectContentType(std::string_view data);

}  // namespace tw::http
