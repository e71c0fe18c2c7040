// The server is four rooms joined here: the listener takes connections,
// the workers run the event loop, the connections read heads and run each
// request in a request context, and the body settler skips what handlers
// leave unread.
#include "http/server.h"

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "base/memory.h"
#include "base/sigpipe.h"
#include "http/conn.h"
#include "http/context.h"
#include "http/listener.h"
#include "http/workers.h"

namespace tw::http {

namespace {

// Free stacks kept for reuse: enough for the requests all threads can run
// at once.
size_t stacksKept() { return Workers::maxThreads() * 2; }

// Fewer closed connections than this leave too little behind to trim.
constexpr size_t kTrimAfterCloses = 64;

}  // namespace

struct Server::Impl {
  explicit Impl(HandlerFunc h)
      : handler(std::move(h)),
        stacks(stacksKept()),
        heads(HeadBudget::standard()),
        fds(FdBudget::forProcess(Workers::maxThreads())),
        conns(handler, stacks, heads, fds, stopping) {}

  HandlerFunc handler;
  std::atomic<bool> stopping{false};
  std::atomic<bool> serving{false};
  Listener listener;
  char listenerTag = 0;
  Workers workers;
  StackPool stacks;
  HeadBudget heads;
  FdBudget fds;
  Connections conns;
  std::optional<Acceptor> acceptor;  // made and dropped under lifeMu
  std::mutex lifeMu;

  std::mutex failMu;
  std::optional<Error> failure;

  void stopWith(std::optional<Error> e) {
    if (e) {
      std::lock_guard<std::mutex> g(failMu);
      if (!failure) failure = std::move(e);
    }
    stopping = true;
    workers.stop();
  }

  static void onEvent(void* self, void* tag, uint32_t events) {
    auto* m = static_cast<Impl*>(self);
    if (tag == &m->listenerTag) {
      if (auto e = m->acceptor->acceptAll(&Impl::take, m)) m->stopWith(std::move(e));
      return;
    }
    m->conns.onEvent(tag, events);
  }

  // After a crowd of clients has gone, the allocator and the free request
  // stacks may still hold what their requests touched; hand it back.
  static void onQuiet(void* self) {
    auto* m = static_cast<Impl*>(self);
    if (m->conns.takeClosed() < kTrimAfterCloses) return;
    m->stacks.releaseFree();
    releaseFreeMemory();
    m->workers.tidy();
  }

  // A connection closed and made room while accepting was paused.
  static void onRoom(void* self) {
    auto* m = static_cast<Impl*>(self);
    if (auto e = m->acceptor->acceptAll(&Impl::take, m)) m->stopWith(std::move(e));
  }

  static void take(void* self, int fd) {
    auto* m = static_cast<Impl*>(self);
    m->conns.open(fd, m->workers.nextEpoll());
  }
};

Server::Server(HandlerFunc h) : impl_(std::make_unique<Impl>(std::move(h))) {}

Server::~Server() {
  if (impl_->serving) stop();
  while (impl_->serving) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Result<void> Server::listen(const std::string& addr) {
  ignoreSigpipe();
  auto l = openListener(addr);
  if (!l) return l.error();
  Impl& m = *impl_;
  m.listener = std::move(*l);
  // Everything serving needs is made here, so serve() itself opens no
  // descriptor that could fail for lack of one.
  if (auto r = m.workers.open(); !r) return r.error();
  return {};
}

void Server::setHeadBudget(size_t bytes) { impl_->heads.reset(bytes); }

int Server::port() const { return impl_->listener.port; }

Error Server::serve() {
  Impl& m = *impl_;
  if (!m.listener.fd) return Error("http: Server has no listener");
  {
    std::lock_guard<std::mutex> g(m.lifeMu);
    m.acceptor.emplace(m.listener, m.workers.stopFd(), m.stopping, m.fds);
    m.serving = true;
  }
  m.fds.onRoom(&Impl::onRoom, &m);
  for (size_t i = 0; i < m.workers.sets(); i++) {
    // Each new connection wakes one thread of one set, which takes every
    // connection that is waiting.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
    ev.data.ptr = &m.listenerTag;
    ::epoll_ctl(m.workers.epollOf(i), EPOLL_CTL_ADD, m.listener.fd.get(), &ev);
  }
  if (m.stopping) m.workers.stop();
  // Whatever ends serving, no connection outlives it: the workers' own
  // transfers fail once their sockets are shut down.
  auto failed = m.workers.run(&Impl::onEvent, &Impl::onQuiet, &m);
  if (failed) m.stopWith(std::move(failed));
  m.stopping = true;
  m.conns.shutdownAll();
  m.conns.closeAll();
  m.fds.onRoom(nullptr, nullptr);
  for (size_t i = 0; i < m.workers.sets(); i++)
    ::epoll_ctl(m.workers.epollOf(i), EPOLL_CTL_DEL, m.listener.fd.get(), nullptr);
  {
    std::lock_guard<std::mutex> g(m.lifeMu);
    m.acceptor.reset();
    m.listener.fd.reset();
  }
  Error err("http: Server closed");
  {
    std::lock_guard<std::mutex> g(m.failMu);
    if (m.failure) err = *m.failure;
  }
  m.serving = false;
  return err;
}

void Server::beginShutdown() {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> g(m.lifeMu);
  if (!m.acceptor) return;
  m.acceptor->close();
  m.conns.beginDrain();
}

size_t Server::inFlight() const { return impl_->conns.busy() + impl_->conns.fresh(); }

size_t Server::repliesUnderWay() const { return impl_->conns.busy(); }

void Server::stop() {
  impl_->stopping = true;
  impl_->workers.stop();
}

}  // namespace tw::http
