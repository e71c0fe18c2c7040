// The process logger: one line on standard error per call, prefixed by the
// local time as "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <string_view>

namespace tw {

void logLine(std::string_view msg);
// Logs msg and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view msg);

}  // namespace tw
