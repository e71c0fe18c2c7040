/*
 * Changes the process-wide SIGPIPE action at most once, and only while it is still the default.
 */
#include "base/sigpipe.h"

#include <signal.h>

#include <mutex>

namespace tw {

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa;
    if (::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) {
      sa.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &sa, nullptr);
    }
  });
}

}  // namespace tw
