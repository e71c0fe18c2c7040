// A peer that goes away must fail only the write that noticed it, not end
// the process: sends use MSG_NOSIGNAL, but sendfile(2) and write(2) have no
// such flag.
#pragma once

namespace tw {

// Ignores SIGPIPE unless the program installed a handler of its own. Safe to
// call from any thread, any number of times.
void ignoreSigpipe();

}  // namespace tw
