// Whole writes to a blocking descriptor: standard output and error.
#pragma once

#include <string_view>

namespace tw {

// Writes every byte of s, retrying short writes; false when a write fails
// and the rest is dropped.
bool writeAll(int fd, std::string_view s);

}  // namespace tw
