// Socket activation: a service manager that holds the listening socket
// itself hands it to each process it starts, so connections that arrive
// while the server restarts wait in the socket's queue instead of being
// refused.
#pragma once

#include <optional>

#include "base/fd.h"
#include "base/result.h"

namespace tw::http {

// The listening TCP socket passed on to this process, if one was: LISTEN_PID
// names this process and LISTEN_FDS counts one descriptor, which is then
// descriptor 3. Without both variables, or with LISTEN_PID naming another
// process, there is none. Once looked at, LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES are removed from the environment (they describe this
// process's descriptors, not those of anything it might start). Several
// sockets, or a descriptor that is not a listening TCP socket, are an
// error. The socket comes back non-blocking and closed on exec.
std::optional<Result<Fd>> inheritedSocket();

}  // namespace tw::http
