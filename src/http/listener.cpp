/*
 * Turns an address string into a listening socket and takes connections off it. bindListener
 * splits the address, resolves port and host, then opens, binds and listens. openListener goes
 * that way when no socket was inherited, and otherwise wraps the one handed over. Acceptor then
 * works on the resulting Listener: acceptAll lets one thread at a time into acceptPending, which
 * loops on accept4 until the queue is empty, serving stops, the descriptor budget is full or a
 * lasting error occurs. The mutex mu_ covers the accepting itself, while the flags wanted_ and
 * closed_ are atomics, so other threads can signal without waiting for it.
 */
#include "http/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "http/activation.h"

namespace tw::http {

namespace {

using std::chrono::milliseconds;

// Whole seconds get the short form: 1000 gives "1s", while 5 gives "5ms" and 1500 gives "1500ms".
std::string formatDelay(milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// accept(2) failures that pass: the process ran out of descriptors or
// memory for a moment, or the peer gave up before we took it.
bool temporaryAccept(int e) {
  // Linux also reports through accept network errors already pending on the new connection, so the
  // network codes here concern one peer and not the listener. A code missing from this list makes
  // acceptPending return an error, which ends serving.
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM: return true;
    default: return false;
  }
}

// The port is in network byte order inside the sockaddr, hence ntohs. IPv6 addresses are bracketed
// so that the port's colon stays distinct, as in "[::1]:80".
std::string sockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  // Neither IPv4 nor IPv6, so there is no host and port to show.
  return "?";
}

// host and port of "host:port", "[v6]:port" or ":port"; the error text is
// that of a malformed address.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port, std::string& why) {
  // The last colon is the candidate port separator; the checks below decide whether it really is
  // one. For "[::1]:80" it is at 5 and the bracket closes at 4, so host becomes "::1" and port
  // "80".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    why = "missing port in address";
    return false;
  }
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos) {
      why = "missing ']' in address";
      return false;
    }
    // In "[::1]" the last colon lies inside the brackets, so the colon test above passed although
    // there is no port.
    if (close + 1 == addr.size()) {
      why = "missing port in address";
      return false;
    }
    if (close + 1 != colon) {
      why = addr[close + 1] == ':' ? "too many colons in address" : "missing port in address";
      return false;
    }
    host = addr.substr(1, close - 1);
  } else {
    host = addr.substr(0, colon);
    // An IPv6 address without brackets ends up here: "::1:80" leaves "::1" as host, which is
    // ambiguous and refused.
    if (host.find(':') != std::string::npos) {
      why = "too many colons in address";
      return false;
    }
  }
  if (host.find_first_of("[]") != std::string::npos || addr.find(']', colon) != std::string::npos) {
    why = "unexpected bracket in address";
    return false;
  }
  port = addr.substr(colon + 1);
  return true;
}

// Gives the port in host byte order. An empty port means 0, which lets the kernel choose one at
// bind; digits are taken as a number, and other text is looked up as a TCP service name such as
// "http".
Result<int> resolvePort(const std::string& port) {
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // The length is tested first because std::stoi throws on a number too large for int. Leading
    // zeros count towards it: "00080" is port 80, "000080" is refused.
    if (port.size() > 5 || std::stoi(port) > 65535) return Error("address " + port + ": invalid port");
    return std::stoi(port);
  }
  servent se;
  servent* res = nullptr;
  char buf[1024];
  // The reentrant lookup can return 0 and still find nothing, which shows as a null res, so both
  // are tested.
  if (::getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &res) != 0 || res == nullptr)
    return Error("lookup tcp/" + port + ": unknown port");
  return static_cast<int>(ntohs(static_cast<uint16_t>(res->s_port)));
}

}  // namespace

// Gives "?" when getpeername fails, for example because the socket is no longer connected, so a
// log line can still be written.
std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// Works in three stages: resolve the address into ss, open a socket of that family, then ask the
// kernel what was really bound. Errors up to the lookup name the input; later ones start with
// prefix, which names the resolved address, and carry errno.
Result<Listener> bindListener(const std::string& addrIn) {
  const std::string addr = addrIn.empty() ? ":http" : addrIn;
  std::string host, portText, why;
  if (!splitHostPort(addr, host, portText, why)) return Error("listen tcp: address " + addr + ": " + why);
  auto port = resolvePort(portText);
  if (!port) return port.error().wrap("listen tcp");

  sockaddr_storage ss{};
  socklen_t sslen = 0;
  bool wildcard = host.empty();
  std::string shown = host;
  if (!wildcard) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      std::string reason =
          (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) ? "no such host" : gai_strerror(rc);
      // EAI_SYSTEM says that the real cause is in errno, which has to be read before another call
      // changes it.
      if (rc == EAI_SYSTEM) reason = errnoText(errno);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return Error("listen tcp: lookup " + host + ": " + reason);
    }
    // Prefer IPv4 when a name has both, as a dual-stack host usually
    // publishes its name for IPv4 first.
    const addrinfo* pick = res;
    for (const addrinfo* a = res; a; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
    }
    // pick points into the list that freeaddrinfo releases, so the address is copied out first.
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    sslen = pick->ai_addrlen;
    ::freeaddrinfo(res);
    // No service was passed to getaddrinfo, so the port is still to be filled in, in network byte
    // order.
    if (ss.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_port = htons(static_cast<uint16_t>(*port));
      wildcard = in->sin_addr.s_addr == htonl(INADDR_ANY);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_port = htons(static_cast<uint16_t>(*port));
      wildcard = IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
    }
    if (!wildcard) shown = sockaddrText(reinterpret_cast<sockaddr*>(&ss));
  }
  if (wildcard) {
    // Every local address, IPv4 included, through one IPv6 socket.
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    std::memset(&ss, 0, sizeof ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<uint16_t>(*port));
    sslen = sizeof(sockaddr_in6);
    if (!host.empty()) {
      shown = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(*port)
                                                  : host + ":" + std::to_string(*port);
    } else {
      shown = ":" + std::to_string(*port);
    }
  }
  const std::string prefix = "listen tcp " + shown;

  Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Only the wildcard may change family; a specific IPv6 address has no IPv4 equivalent, so for it
  // the failure stands.
  if (!fd && wildcard && errno == EAFNOSUPPORT) {
    // No IPv6 on this host: every IPv4 address will have to do.
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    std::memset(&ss, 0, sizeof ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(*port));
    sslen = sizeof(sockaddr_in);
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  }
  if (!fd) return Error(prefix + ": socket: " + errnoText(errno), errno);
  int one = 1, zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // This must come before bind, after which Linux refuses to change it. Zero lets the IPv6
  // wildcard socket take IPv4 connections whatever the system default is.
  if (ss.ss_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), sslen) != 0)
    return Error(prefix + ": bind: " + errnoText(errno), errno);
  if (::listen(fd.get(), 4096) != 0) return Error(prefix + ": listen: " + errnoText(errno), errno);

  Listener b;
  sockaddr_storage got{};
  socklen_t gotLen = sizeof got;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &gotLen);
  // Read back from the kernel because a requested port of 0 has been replaced by a real one at
  // bind.
  b.port = got.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
  b.text = wildcard && host.empty() ? "[::]:" + std::to_string(b.port)
                                    : sockaddrText(reinterpret_cast<sockaddr*>(&got));
  b.fd = std::move(fd);
  return b;
}

// An inherited socket takes precedence and addr is then ignored. If taking it over failed, that
// error is returned and no socket is bound in its place.
Result<Listener> openListener(const std::string& addr) {
  auto inherited = inheritedSocket();
  if (!inherited) return bindListener(addr);
  if (!*inherited) return inherited->error();
  Listener l;
  l.fd = std::move(**inherited);
  sockaddr_storage got{};
  socklen_t gotLen = sizeof got;
  ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&got), &gotLen);
  l.port = got.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
  l.text = sockaddrText(reinterpret_cast<sockaddr*>(&got));
  l.inherited = true;
  return l;
}

// The listener, the flag and the budget are held by reference, so they must outlive the Acceptor.
Acceptor::Acceptor(const Listener& l, int stopFd, const std::atomic<bool>& stopping, FdBudget& fds)
    : l_(l), stopFd_(stopFd), stopping_(stopping), fds_(fds) {}

// A pause is logged when it starts, and its end once the connections that
// waited have all been taken, so a listener at the limit, taking one
// connection for each that closes, says it twice and not each time.
bool Acceptor::roomForOne() {
  // pause() is asked only when there is no room; if it answers false, accepting goes on
  // regardless.
  if (fds_.room() || !fds_.pause()) return true;
  if (!paused_) {
    paused_ = true;
    logLine("http: Not accepting connections while " + std::to_string(fds_.used()) + " of " +
            std::to_string(fds_.limit()) + " descriptors are open; " + std::to_string(fds_.reserve()) +
            " are kept for the requests being served");
  }
  return false;
}

std::optional<Error> Acceptor::acceptAll(Take take, void* owner) {
  wanted_ = true;
  // The accepting thread looks at `wanted_` after it lets go, so no
  // arrival is left behind.
  while (wanted_ && !stopping_) {
    // Locked anew in each turn, so mu_ is free again by the time the loop condition reads wanted_.
    // A thread whose attempt fails here has already set the flag, and the holder sees it.
    std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
    if (!lk.owns_lock()) return std::nullopt;
    // Cleared before accepting and not after: an arrival signalled during acceptPending sets it
    // again and brings another turn, where clearing it afterwards would lose that signal.
    wanted_ = false;
    if (auto e = acceptPending(take, owner)) return e;
  }
  return std::nullopt;
}

void Acceptor::close() {
  // Set before the shutdown, so that an accept4 failing because of it is taken for a normal end
  // and not for an error that ends serving.
  closed_ = true;
  // A socket handed over by the service manager stays open there: the
  // connections that come meanwhile wait in its queue for the next process.
  if (!l_.inherited) ::shutdown(l_.fd.get(), SHUT_RDWR);
  // A connection being taken right now is counted among the open ones once
  // this returns.
  std::lock_guard<std::mutex> g(mu_);
}

// Runs with mu_ held, and so does take: the callback must not call acceptAll or close on this
// acceptor, since the mutex is not recursive.
std::optional<Error> Acceptor::acceptPending(Take take, void* owner) {
  while (!stopping_ && !closed_ && roomForOne()) {
    int fd = ::accept4(l_.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // Only a connection taken resets the back-off; finding the queue empty leaves it as it was.
      delay_ = milliseconds{0};
      take(owner, fd);
      continue;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (paused_) {
        paused_ = false;
        logLine("http: Accepting connections again");
      }
      return std::nullopt;
    }
    if (e == EINTR) continue;
    // Tested after the failure, since close() may have run while accept4 was under way.
    if (closed_) return std::nullopt;
    std::string what = "accept tcp " + l_.text + ": accept4: " + errnoText(e);
    if (!temporaryAccept(e)) return Error(what, e);
    // Consecutive failures wait 5, 10, 20, 40, 80, 160, 320 and 640 ms, then 1000 ms from there
    // on.
    delay_ = delay_.count() == 0 ? milliseconds{5} : std::min(delay_ * 2, milliseconds{1000});
    logLine("http: Accept error: " + what + "; retrying in " + formatDelay(delay_));
    // Other threads keep serving meanwhile; the end of serving cuts the
    // wait short.
    pollfd p{stopFd_, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(delay_.count()));
  }
  // Stopping, closing and a full budget are not errors, so they end the loop without one.
  return std::nullopt;
}

}  // namespace tw::http
