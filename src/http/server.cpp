#include "http/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "http/conn_io.h"
#include "http/reqhead.h"
#include "http/request.h"
#include "http/writer.h"

namespace tw::http {

namespace {

using std::chrono::milliseconds;

// A request body left unread by the handler is skipped up to this much so
// the connection can go on; a bigger one closes the connection instead.
constexpr uint64_t kMaxDiscard = 256 * 1024;
// "OPTIONS *" needs no body at all; skip only a little of one.
constexpr uint64_t kOptionsDiscard = 4096;
constexpr size_t kReadChunk = 16 * 1024;
// One connection gets at most this much reading per wake-up of the event
// loop, so a fast sender cannot starve the others.
constexpr size_t kReadPerEvent = 64 * 1024;
// Chunk-size lines and trailers are short; more than this unparsed means a
// hostile body.
constexpr size_t kMaxFramingBuffer = 64 * 1024;
// After we have said all we will, input is read and dropped (so the peer
// gets our last reply rather than a reset) up to this much.
constexpr size_t kMaxDrain = 1 << 20;
// Idle threads of a set linger this long before they end, as long as
// another thread of the set is still waiting.
constexpr int kWorkerIdleMs = 30 * 1000;
// How often the watcher looks for a set whose threads are all held up.
constexpr auto kWatchPeriod = std::chrono::milliseconds(10);

struct Source {
  enum class Kind { Listener, Wake, Conn };
  explicit Source(Kind k) : kind(k) {}
  Kind kind;
};

// One epoll set and the threads that take turns waiting on it. Whoever gets
// a connection's event serves it on the spot, so there is no hand-off
// between threads. Usually one thread per set is enough; when all of a
// set's threads are held up (a long handler, a client that does not read)
// the watcher adds one.
struct EventSet {
  Fd epoll;
  std::atomic<int> threads{0};     // running on this set, or about to
  std::atomic<int> waiting{0};     // of those, the ones in (or on their way to) epoll_wait
  std::atomic<uint64_t> taken{0};  // events taken so far: stands still while the set is stuck
  uint64_t seenTaken = 0;          // the watcher's last look at `taken`
};

// One client connection. Idle ones are this record and nothing more: the
// input buffer and the parser exist only while a request is under way.
struct Conn : Source {
  Conn() : Source(Kind::Conn) {}
  Fd fd;
  EventSet* set = nullptr;                 // the epoll set that watches it
  std::string in;                          // received, not yet consumed
  std::unique_ptr<RequestParser> parser;   // the request under way
  bool eof = false;                        // the peer has finished sending
  bool draining = false;                   // nothing more will be answered
  size_t drained = 0;
  Conn* prev = nullptr;
  Conn* next = nullptr;
};

std::string formatDelay(milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// accept(2) failures that pass: the process ran out of descriptors or
// memory for a moment, or the peer gave up before we took it.
bool temporaryAccept(int e) {
  switch (e) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO:
    case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case EPERM:
      return true;
    default:
      return false;
  }
}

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
  return "?";
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  return sockaddrText(reinterpret_cast<sockaddr*>(&ss));
}

// host and port of "host:port", "[v6]:port" or ":port"; the error text is
// that of a malformed address.
bool splitHostPort(const std::string& addr, std::string& host, std::string& port, std::string& why) {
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

struct Bound {
  Fd fd;
  std::string text;  // the bound address as errors and logs name it
  int port = 0;
};

Result<int> resolvePort(const std::string& port) {
  if (port.empty()) return 0;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (port.size() > 5 || std::stoi(port) > 65535) return Error("address " + port + ": invalid port");
    return std::stoi(port);
  }
  servent se;
  servent* res = nullptr;
  char buf[1024];
  if (::getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &res) != 0 || res == nullptr)
    return Error("lookup tcp/" + port + ": unknown port");
  return static_cast<int>(ntohs(static_cast<uint16_t>(res->s_port)));
}

Result<Bound> openListener(const std::string& addrIn) {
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
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      std::string reason = (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) ? "no such host" : gai_strerror(rc);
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
    std::memcpy(&ss, pick->ai_addr, pick->ai_addrlen);
    sslen = pick->ai_addrlen;
    ::freeaddrinfo(res);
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
  if (ss.ss_family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), sslen) != 0)
    return Error(prefix + ": bind: " + errnoText(errno), errno);
  if (::listen(fd.get(), 4096) != 0) return Error(prefix + ": listen: " + errnoText(errno), errno);

  Bound b;
  sockaddr_storage got{};
  socklen_t gotLen = sizeof got;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&got), &gotLen);
  b.port = got.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
  b.text = wildcard && host.empty() ? "[::]:" + std::to_string(b.port) : sockaddrText(reinterpret_cast<sockaddr*>(&got));
  b.fd = std::move(fd);
  return b;
}

void ignoreSigpipe() {
  // A peer that goes away must fail only the write that noticed it; sends
  // use MSG_NOSIGNAL, but sendfile(2) has no such flag.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa;
    if (::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) {
      sa.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &sa, nullptr);
    }
  });
}

void releaseBuffers(Conn* c) {
  c->parser.reset();
  std::string().swap(c->in);
}

enum class HeadState { Incomplete, Ready, Rejected };

// How many epoll sets share the connections. Under load each set's thread
// serves its own connections without waking others. One set for every two
// cores did best with a load generator on the same machine: with more, each
// thread has too few connections and sleeps and wakes far more often per
// request; with fewer, cores go unused.
size_t eventSetCount() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<size_t>((n + 1) / 2, 1, 16);
}

}  // namespace

struct Server::Impl {
  explicit Impl(Handler h) : handler(std::move(h)) {}

  Handler handler;
  Bound listener;
  Source listenerSrc{Source::Kind::Listener};
  Source wakeSrc{Source::Kind::Wake};
  std::vector<std::unique_ptr<EventSet>> sets;
  std::atomic<size_t> nextSet{0};
  Fd wake;
  std::atomic<bool> stopping{false};
  std::atomic<bool> serving{false};

  // The failure that ends serving, if one did.
  std::mutex failMu;
  std::optional<Error> failure;

  // Accepting is done by one thread at a time, which keeps the back-off
  // after a failed accept in one place. Others only leave word that there
  // is more to take.
  std::mutex acceptMu;
  std::atomic<bool> acceptWanted{false};
  milliseconds acceptDelay{0};  // guarded by acceptMu

  // Every open connection, so stop() can reach the ones being served.
  std::mutex connsMu;
  Conn* conns = nullptr;

  // Threads other than the one in serve().
  std::mutex poolMu;
  std::list<std::thread> workers;
  std::vector<std::thread> finished;  // ended, waiting to be joined

  // The watcher sleeps while no thread is serving anything, so an idle
  // server does not wake up at all.
  std::thread watcher;
  std::mutex watchMu;
  std::condition_variable watchCv;
  std::atomic<bool> watcherAsleep{false};

  // ---- ending ----

  void failWith(Error e) {
    {
      std::lock_guard<std::mutex> g(failMu);
      if (!failure) failure = std::move(e);
    }
    stopping = true;
    wakeAll();
  }

  void wakeAll() {
    // The eventfd stays readable, so every thread of every set sees it.
    uint64_t one = 1;
    if (wake) (void)!::write(wake.get(), &one, sizeof one);
    { std::lock_guard<std::mutex> g(watchMu); }
    watchCv.notify_all();
  }

  // ---- connections ----

  void addConn(Conn* c) {
    std::lock_guard<std::mutex> g(connsMu);
    c->next = conns;
    if (conns) conns->prev = c;
    conns = c;
  }

  void closeConn(Conn* c) {
    {
      std::lock_guard<std::mutex> g(connsMu);
      if (c->prev) c->prev->next = c->next;
      if (c->next) c->next->prev = c->prev;
      if (conns == c) conns = c->next;
    }
    delete c;  // closing the descriptor also takes it out of the epoll set
  }

  // Hands the connection back to its epoll set, which will report it when
  // it becomes readable. Until then nobody touches it.
  void rearm(Conn* c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = static_cast<Source*>(c);
    if (::epoll_ctl(c->set->epoll.get(), EPOLL_CTL_MOD, c->fd.get(), &ev) != 0) closeConn(c);
  }

  // Ends the conversation after our last reply. Input the peer already sent
  // is read and dropped first: closing with unread input would reset the
  // connection and could destroy the reply before the peer reads it.
  void closeGracefully(Conn* c) {
    ::shutdown(c->fd.get(), SHUT_WR);
    bool pending = !c->in.empty();
    releaseBuffers(c);
    if (!pending && !c->eof) {
      char b;
      ssize_t n = ::recv(c->fd.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
      pending = n > 0;
    }
    if (!pending || c->eof || stopping) {
      closeConn(c);
      return;
    }
    c->draining = true;
    rearm(c);
  }

  HeadState parseHead(Conn* c) {
    if (!c->parser) {
      // Stray line ends between requests are tolerated.
      size_t skip = 0;
      while (skip < c->in.size() && (c->in[skip] == '\r' || c->in[skip] == '\n')) skip++;
      c->in.erase(0, skip);
      if (c->in.empty()) return HeadState::Incomplete;
      c->parser = std::make_unique<RequestParser>();
    }
    for (;;) {
      auto step = c->parser->putHead(c->in);
      c->in.erase(0, step.consumed);
      if (step.state == RequestParser::State::Head) return HeadState::Ready;
      if (step.state == RequestParser::State::Error) return HeadState::Rejected;
      if (step.consumed == 0 || c->in.empty()) return HeadState::Incomplete;
    }
  }

  // ---- the threads ----

  void spawn(EventSet& set) {
    std::vector<std::thread> done;
    {
      std::lock_guard<std::mutex> g(poolMu);
      done.swap(finished);
      if (!stopping) {
        // Counted before it runs, so that the watcher does not start
        // another one meanwhile.
        set.threads++;
        set.waiting++;
        try {
          workers.emplace_back([this, &set] { run(set, false); });
        } catch (const std::exception&) {
          // No thread to be had: this set's events wait for a busy thread.
          set.waiting--;
          set.threads--;
        }
      }
    }
    for (auto& t : done) t.join();
  }

  // Leaves this thread's object for someone else to join.
  void retire() {
    std::lock_guard<std::mutex> g(poolMu);
    auto self = std::this_thread::get_id();
    for (auto it = workers.begin(); it != workers.end(); ++it) {
      if (it->get_id() == self) {
        finished.push_back(std::move(*it));
        workers.erase(it);
        break;
      }
    }
  }

  // The life of a thread: wait on the set, serve what comes, wait again.
  // The caller has already counted this thread as waiting. `permanent`
  // threads never end on their own.
  void run(EventSet& set, bool permanent) {
    char scratch[kReadChunk];
    epoll_event ev;
    for (;;) {
      if (stopping) break;
      // One event at a time: an event taken is an event served, never one
      // held back while this thread is busy with another.
      int n = ::epoll_wait(set.epoll.get(), &ev, 1, permanent ? -1 : kWorkerIdleMs);
      if (n < 0) {
        if (errno == EINTR) continue;
        failWith(Error("epoll_wait: " + errnoText(errno), errno));
        break;
      }
      if (n == 0) {
        // Idle for a while: end, unless this is the set's last waiter.
        if (set.waiting.fetch_sub(1) > 1) {
          set.threads--;
          retire();
          return;
        }
        set.waiting++;
        continue;
      }
      // Once stopping, nothing new is started: serve() closes what is left.
      if (stopping) break;
      set.taken.fetch_add(1, std::memory_order_relaxed);
      set.waiting--;
      // Both sides use sequentially consistent operations: either the
      // watcher's last look sees this thread busy, or this thread sees the
      // watcher asleep and wakes it.
      if (watcherAsleep.load()) wakeWatcher();
      auto* src = static_cast<Source*>(ev.data.ptr);
      switch (src->kind) {
        case Source::Kind::Wake:
          break;
        case Source::Kind::Conn:
          onReadable(static_cast<Conn*>(src), scratch);
          break;
        case Source::Kind::Listener:
          acceptAll();
          break;
      }
      set.waiting++;
    }
    set.waiting--;
    set.threads--;
  }

  void wakeWatcher() {
    if (!watcherAsleep.exchange(false)) return;
    { std::lock_guard<std::mutex> g(watchMu); }
    watchCv.notify_one();
  }

  bool anyBusy() const {
    for (const auto& set : sets) {
      if (set->threads.load() > set->waiting.load()) return true;
    }
    return false;
  }

  // Looks at every set now and then while something is being served. A set
  // whose threads are all busy and that has taken no event since the last
  // look is held up by them: it gets one more thread, so its other
  // connections go on being served.
  void watch() {
    std::unique_lock<std::mutex> lk(watchMu);
    while (!stopping) {
      watchCv.wait_for(lk, kWatchPeriod, [this] { return stopping.load(); });
      if (stopping) break;
      for (auto& set : sets) {
        uint64_t taken = set->taken.load(std::memory_order_relaxed);
        if (set->waiting.load() == 0 && taken == set->seenTaken) {
          lk.unlock();
          spawn(*set);
          lk.lock();
        }
        set->seenTaken = taken;
      }
      if (anyBusy()) continue;
      watcherAsleep = true;
      if (anyBusy()) {
        watcherAsleep = false;
        continue;
      }
      watchCv.wait(lk, [this] { return !watcherAsleep.load() || stopping.load(); });
    }
  }

  void joinWorkers() {
    for (;;) {
      std::vector<std::thread> join;
      {
        std::lock_guard<std::mutex> g(poolMu);
        join.swap(finished);
        for (auto& t : workers) join.push_back(std::move(t));
        workers.clear();
      }
      if (join.empty()) break;
      for (auto& t : join) t.join();
    }
  }

  // ---- accepting ----

  // Takes every pending connection (the listener reports only new arrivals)
  // and spreads them over the sets. A thread that finds another one
  // accepting goes back to its connections: the accepting one looks at
  // `acceptWanted` after it lets go, so no arrival is left behind.
  void acceptAll() {
    acceptWanted = true;
    while (acceptWanted && !stopping) {
      std::unique_lock<std::mutex> lk(acceptMu, std::try_to_lock);
      if (!lk.owns_lock()) return;
      acceptWanted = false;
      acceptPending();
    }
  }

  void acceptPending() {
    while (!stopping) {
      int fd = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        acceptDelay = milliseconds{0};
        setupConn(fd);
        continue;
      }
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (e == EINTR) continue;
      std::string what = "accept tcp " + listener.text + ": accept4: " + errnoText(e);
      if (!temporaryAccept(e)) {
        failWith(Error(what, e));
        return;
      }
      acceptDelay = acceptDelay.count() == 0 ? milliseconds{5} : std::min(acceptDelay * 2, milliseconds{1000});
      logLine("http: Accept error: " + what + "; retrying in " + formatDelay(acceptDelay));
      // Other threads keep serving meanwhile; stop() cuts the wait short.
      pollfd p{wake.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(acceptDelay.count()));
    }
  }

  void setupConn(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Probes find peers that vanished without a word, so their
    // connections do not stay open forever; this is no time-out on a
    // living client.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int idleSecs = 15;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSecs, sizeof idleSecs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idleSecs, sizeof idleSecs);
    auto* c = new Conn;
    c->fd.reset(fd);
    c->set = sets[nextSet.fetch_add(1, std::memory_order_relaxed) % sets.size()].get();
    addConn(c);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.ptr = static_cast<Source*>(c);
    if (::epoll_ctl(c->set->epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) closeConn(c);
  }

  // ---- reading a connection ----

  void onReadable(Conn* c, char* scratch) {
    if (c->draining) {
      for (;;) {
        ssize_t n = ::recv(c->fd.get(), scratch, kReadChunk, 0);
        if (n > 0) {
          c->drained += static_cast<size_t>(n);
          if (c->drained > kMaxDrain) break;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          rearm(c);
          return;
        }
        break;
      }
      closeConn(c);
      return;
    }
    size_t total = 0;
    while (total < kReadPerEvent) {
      ssize_t n = ::recv(c->fd.get(), scratch, kReadChunk, 0);
      if (n > 0) {
        c->in.append(scratch, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < kReadChunk) break;
        continue;
      }
      if (n == 0) {
        c->eof = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      closeConn(c);
      return;
    }
    switch (parseHead(c)) {
      case HeadState::Ready:
        serveConn(c);
        return;
      case HeadState::Rejected: {
        const std::string& reply = c->parser->errorReply();
        // The socket has nothing else queued, so this small reply fits.
        (void)::send(c->fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        closeGracefully(c);
        return;
      }
      case HeadState::Incomplete:
        if (c->eof) {
          closeConn(c);
          return;
        }
        if (!c->parser && c->in.empty()) releaseBuffers(c);
        rearm(c);
        return;
    }
  }

  // ---- serving a connection ----

  void serveConn(Conn* c) {
    for (;;) {
      bool reuse = serveRequest(c);
      c->parser.reset();
      if (stopping) {
        closeConn(c);
        return;
      }
      if (!reuse) {
        closeGracefully(c);
        return;
      }
      switch (parseHead(c)) {
        case HeadState::Ready:
          continue;  // pipelined: it is already here
        case HeadState::Rejected:
          (void)sendAll(c->fd.get(), {c->parser->errorReply()});
          closeGracefully(c);
          return;
        case HeadState::Incomplete:
          if (c->eof) {
            closeConn(c);
            return;
          }
          if (!c->parser && c->in.empty()) {
            releaseBuffers(c);
          } else {
            c->in.shrink_to_fit();
          }
          rearm(c);
          return;
      }
    }
  }


  // Reads more input while a body is being skipped; false at end or error.
  bool readMore(Conn* c) {
    size_t old = c->in.size();
    c->in.resize(old + kReadChunk);
    auto r = recvSome(c->fd.get(), c->in.data() + old, kReadChunk);
    if (!r || *r == 0) {
      c->in.resize(old);
      c->eof = true;
      return false;
    }
    c->in.resize(old + *r);
    return true;
  }

  ConnWriter::BodyFate settleBody(Conn* c, uint64_t limit, bool expectContinue) {
    using Fate = ConnWriter::BodyFate;
    RequestParser& p = *c->parser;
    auto feed = [&] {
      if (c->in.empty()) return true;
      auto s = p.putBody(c->in);
      c->in.erase(0, s.consumed);
      return s.state != RequestParser::State::Error;
    };
    if (p.done()) return Fate::Consumed;
    if (auto rem = p.remaining(); rem && *rem > limit) return Fate::TooBig;
    if (!feed()) return Fate::Close;
    if (p.bodyBytes() > limit) return Fate::TooBig;
    if (p.done()) return Fate::Consumed;
    // The client waits for a "100 Continue" that no handler asked for; it
    // may send the body later or never, so the next bytes cannot be read
    // as a request.
    if (expectContinue) return Fate::Close;
    for (;;) {
      if (p.bodyBytes() > limit) return Fate::TooBig;
      if (c->in.size() > kMaxFramingBuffer) return Fate::Close;
      if (!readMore(c)) return Fate::Close;
      if (!feed()) return Fate::Close;
      if (p.done()) return Fate::Consumed;
    }
  }

  bool serveRequest(Conn* c) {
    const Request& req = c->parser->request();
    ConnWriter::Options o;
    o.isHead = req.method == "HEAD";
    o.atLeast11 = req.atLeast11();
    const bool closeToken = headerHasToken(req.header, "Connection", "close");
    o.wants10KeepAlive = !o.atLeast11 && !closeToken && headerHasToken(req.header, "Connection", "keep-alive");
    o.wantsClose = closeToken || (!o.atLeast11 && !o.wants10KeepAlive);
    // HTTP/1.0 knows no transfer codings: such a message's framing cannot
    // be trusted, so it is answered and the connection ends.
    if (!o.atLeast11 && req.header.has("Transfer-Encoding")) {
      o.wantsClose = true;
      o.wants10KeepAlive = false;
    }

    const bool expectContinue = headerHasToken(req.header, "Expect", "100-continue");
    const std::string* expect = req.header.get("Expect");
    const bool expectFailed = !expectContinue && expect && !expect->empty();
    const bool star = req.target == "*";
    const bool optionsStar = star && req.method == "OPTIONS";
    const uint64_t limit = optionsStar ? kOptionsDiscard : kMaxDiscard;

    // One pointer fits the function object without an allocation.
    struct Settle {
      Impl* m;
      Conn* c;
      uint64_t limit;
      bool expectContinue;
    } settle{this, c, limit, expectContinue};
    ConnWriter w(c->fd.get(), o, [s = &settle] { return s->m->settleBody(s->c, s->limit, s->expectContinue); });
    if (expectFailed) {
      w.header().set("Connection", "close");
      w.writeHeader(417);
    } else if (optionsStar) {
      w.header().set("Content-Length", "0");
      w.writeHeader(200);
    } else if (star) {
      if (o.atLeast11) w.header().set("Connection", "close");
      w.writeHeader(400);
    } else {
      try {
        handler(w, req);
      } catch (const std::exception& e) {
        logLine("http: panic serving " + peerText(c->fd.get()) + ": " + e.what());
        return false;
      } catch (...) {
        logLine("http: panic serving " + peerText(c->fd.get()) + ": unknown exception");
        return false;
      }
    }
    bool reuse = w.finish();
    return reuse && c->parser->done();
  }
};

Server::Server(Handler h) : impl_(std::make_unique<Impl>(std::move(h))) {}

Server::~Server() {
  if (impl_->serving) stop();
  while (impl_->serving) std::this_thread::sleep_for(milliseconds(1));
}

Result<void> Server::listen(const std::string& addr) {
  ignoreSigpipe();
  auto b = openListener(addr);
  if (!b) return b.error();
  Impl& m = *impl_;
  m.listener = std::move(*b);
  // Everything serving needs is made here, so serve() itself opens no
  // descriptor that could fail for lack of one.
  if (m.sets.empty()) {
    for (size_t i = eventSetCount(); i > 0; i--) {
      auto set = std::make_unique<EventSet>();
      set->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
      if (!set->epoll) {
        m.sets.clear();
        return Error("epoll: " + errnoText(errno), errno);
      }
      m.sets.push_back(std::move(set));
    }
  }
  if (!m.wake) m.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m.wake) return Error("epoll: " + errnoText(errno), errno);
  return {};
}

int Server::port() const { return impl_->listener.port; }

Error Server::serve() {
  Impl& m = *impl_;
  if (!m.listener.fd) return Error("http: Server has no listener");
  m.serving = true;
  for (auto& set : m.sets) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &m.wakeSrc;
    ::epoll_ctl(set->epoll.get(), EPOLL_CTL_ADD, m.wake.get(), &ev);
    // Each new connection wakes one thread of one set, which takes every
    // connection that is waiting.
    ev.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
    ev.data.ptr = &m.listenerSrc;
    ::epoll_ctl(set->epoll.get(), EPOLL_CTL_ADD, m.listener.fd.get(), &ev);
  }

  if (!m.stopping) {
    m.watcher = std::thread([&m] { m.watch(); });
    for (size_t i = 1; i < m.sets.size(); i++) m.spawn(*m.sets[i]);
    m.sets[0]->threads++;
    m.sets[0]->waiting++;
    m.run(*m.sets[0], true);
  }

  // Whatever ended serving, no connection outlives it: wake the threads
  // out of their blocking reads and writes, wait for them, then close what
  // is left.
  m.stopping = true;
  m.wakeAll();
  {
    std::lock_guard<std::mutex> g(m.connsMu);
    for (Conn* c = m.conns; c; c = c->next) ::shutdown(c->fd.get(), SHUT_RDWR);
  }
  if (m.watcher.joinable()) m.watcher.join();
  m.joinWorkers();
  while (m.conns) m.closeConn(m.conns);
  for (auto& set : m.sets) {
    ::epoll_ctl(set->epoll.get(), EPOLL_CTL_DEL, m.listener.fd.get(), nullptr);
    ::epoll_ctl(set->epoll.get(), EPOLL_CTL_DEL, m.wake.get(), nullptr);
  }
  m.listener.fd.reset();
  Error err("http: Server closed");
  {
    std::lock_guard<std::mutex> g(m.failMu);
    if (m.failure) err = *m.failure;
  }
  m.serving = false;
  return err;
}

void Server::stop() {
  impl_->stopping = true;
  impl_->wakeAll();
}

Error listenAndServe(const std::string& addr, const Handler& h) {
  Server s(h);
  if (auto r = s.listen(addr); !r) return r.error();
  return s.serve();
}

}  // namespace tw::http
