// HTTP dates: IMF-fixdate out, the three forms a client may send in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for a time in whole Unix seconds (UTC).
std::string formatHttpDate(int64_t unixSeconds);

// The last date formatted, kept while the second stays the same: replies ask
// for the same few dates again and again. Not shared: each thread keeps its
// own (thread_local) per kind of date.
class HttpDateText {
 public:
  const std::string& of(int64_t unixSeconds);

 private:
  bool formatted_ = false;
  int64_t second_ = 0;
  std::string text_;
};

// Reads an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete
// RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") or the asctime form
// ("Sun Nov  6 08:49:37 1994"), giving Unix seconds; nullopt for anything
// else, an impossible calendar date included.
std::optional<int64_t> parseHttpDate(std::string_view s);

}  // namespace tw::http
