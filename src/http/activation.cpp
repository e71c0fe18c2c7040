#include "http/activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tw::http {

namespace {

constexpr int kFirstPassed = 3;  // descriptors handed on start right after stdin, stdout, stderr

bool isListeningTcp(int fd) {
  int type = 0, accepting = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 || accepting == 0) return false;
  sockaddr_storage ss{};
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return ss.ss_family == AF_INET || ss.ss_family == AF_INET6;
}

}  // namespace

// The environment is read and changed while the listener is opened, at
// start-up before serving begins; nothing else in the process writes it.
std::optional<Result<Fd>> inheritedSocket() {
  const char* pidVar = std::getenv("LISTEN_PID");  // NOLINT(concurrency-mt-unsafe)
  const char* fdsVar = std::getenv("LISTEN_FDS");  // NOLINT(concurrency-mt-unsafe)
  if (pidVar == nullptr && fdsVar == nullptr) return std::nullopt;
  const std::string pid = pidVar ? pidVar : "", fds = fdsVar ? fdsVar : "";
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
    ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
  // Variables left over from a parent that started this process without
  // handing anything on are not this process's.
  if (pid != std::to_string(::getpid()) || fds.empty() || fds == "0") return std::nullopt;
  if (fds != "1")
    return Result<Fd>(
        Error("listen: LISTEN_FDS=" + fds + ": one listening socket expected from the service manager"));
  if (!isListeningTcp(kFirstPassed))
    return Result<Fd>(Error("listen: descriptor " + std::to_string(kFirstPassed) +
                            " from the service manager is not a listening TCP socket"));
  int flags = ::fcntl(kFirstPassed, F_GETFL);
  if (flags < 0 || ::fcntl(kFirstPassed, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(kFirstPassed, F_SETFD, FD_CLOEXEC) != 0)
    return Result<Fd>(Error("listen: descriptor " + std::to_string(kFirstPassed) +
                                " from the service manager: fcntl: " + errnoText(errno),
                            errno));
  return Result<Fd>(Fd(kFirstPassed));
}

}  // namespace tw::http
