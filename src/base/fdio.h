// Whole writes to a blocking descriptor: standard output and error, or a
// socket of a client that waits for each send.
#pragma once

#include <string_view>

namespace tw {

// Writes every byte of s, retrying short writes; false when a write fails
// and the rest is dropped.
bool writeAll(int fd, std::string_view s);
// The same on a blocking socket, where a peer that has gone fails the send
// instead of raising SIGPIPE.
bool sendAll(int sock, std::string_view s);

}  // namespace tw
