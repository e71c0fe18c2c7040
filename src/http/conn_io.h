// Blocking I/O on the server's non-blocking sockets: the worker that owns a
// connection waits in poll(2) when the kernel buffer is full or empty, so a
// slow peer holds up only its own connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/result.h"

namespace tw::http {

// Sends every byte of every part, in order. Fails when the peer has gone.
// `flags` are added to the sendmsg(2) flags (MSG_MORE when more follows).
Result<void> sendAll(int sock, std::initializer_list<std::string_view> parts, int flags = 0);
// Sends n bytes of file from off, zero-copy. Gives the bytes sent: fewer than
// n when the file ends early. Fails when the peer has gone (or the file
// cannot be read).
Result<uint64_t> sendFileAll(int sock, int file, uint64_t off, uint64_t n);
// Reads what is there, waiting for at least one byte; 0 at end of stream.
Result<size_t> recvSome(int sock, char* buf, size_t n);

}  // namespace tw::http
