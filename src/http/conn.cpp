// Notes on the design: the states of a connection, and the function that
// moves it from one to the next. This unit is that one state machine, with
// the slots through which its epoll events reach it (so that one worker at
// a time owns a connection), which is why it is one file past the usual
// size. A connection is in one state at a time; what tells them apart is
// written beside each (the record keeps no state field of its own: the
// context, the outbox and `draining` already say it).
//
//   awaiting head   no context, outbox empty. The event loop reads
//                   (readHead) and looks for a whole head (nextHead):
//                     whole          -> serving        startRequest
//                     no stack for
//                     it (503)       -> draining       unavailable
//                     unreadable,
//                     over budget    -> draining       reject
//                     not yet whole  -> awaiting head  arm(EPOLLIN)
//                     peer gone      -> closed         close
//   serving         a context, running on a worker (serveInContext, which
//                   hands the request to the exchange, exchange.h, and
//                   takes pipelined heads already here itself):
//                     reply waits    -> parked         Conn::wait
//                     context ends   -> by `after`     resume, proceed
//   parked          a context, suspended; the epoll set waits for parkFor:
//                   EPOLLOUT when the socket is full, EPOLLIN when the
//                   request body is late.
//                     event          -> serving        onEvent -> resume
//   sending rest    no context, outbox not empty: the event loop sends
//                   what the reply left (sendRest).
//                     all sent       -> by `after`     proceed
//                     socket full    -> sending rest   arm(EPOLLOUT)
//   draining        `draining`: our last reply is said; input is read and
//                   dropped so that the reply reaches the peer. Entered by
//                   closeGracefully, which closes at once when no input is
//                   pending.
//                     input ended,
//                     or too much    -> closed         drain -> close
//   closed          the record is deleted            close
//
// `after`, set as the context ends, says where a finished request goes:
// AwaitHead and NextHead to awaiting head (NextHead with input already at
// hand), Finish to draining, Close to closed. `phase` is the same story as
// the winding down of the server sees it: Busy from serving until the reply
// has gone, Idle while awaiting a head, Closing once the wind-down walk has
// claimed an idle connection. Any state ends in closed when the peer goes
// or the server stops.
#include "http/conn.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "base/fd.h"
#include "base/log.h"
#include "http/conn_io.h"
#include "http/context.h"
#include "http/exchange.h"
#include "http/outbox.h"
#include "http/reqhead.h"

namespace tw::http {

namespace {

// One connection gets at most this much reading per wake-up of the event
// loop, so a fast sender cannot starve the others.
constexpr size_t kReadPerEvent = size_t{64} * 1024;
// After we have said all we will, input is read and dropped (so the peer
// gets our last reply rather than a reset) up to this much.
constexpr size_t kMaxDrain = 1 << 20;

// Where the next request head stands. Ready: whole, to be served. Refused:
// it cannot be read, or the head budget has no room for it. Awaited: more
// of it must come. Ended: the peer stopped sending before it was whole.
enum class HeadState { Ready, Refused, Awaited, Ended };

// What a connection is watched for from its start. Output is added the
// first time a reply finds the socket full, once: most connections never
// need it, and its event at registration would wake a thread for nothing.
constexpr uint32_t kWatchInput = EPOLLIN | EPOLLRDHUP | EPOLLET;
// What an event says that only a read can answer.
constexpr uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// ... and what says that the peer has finished sending, or the connection
// has failed: a read then ends with nothing, which no later edge announces.
constexpr uint32_t kEndEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// A slot's word: the number of events taken for its connection and not
// yet handled (low half), what they reported (the next 16 bits), or kFree.
constexpr uint64_t kFree = uint64_t{1} << 63;
constexpr uint64_t kCountMask = 0xffffffff;
constexpr int kEventShift = 32;
constexpr uint64_t kEventMask = uint64_t{0xffff} << kEventShift;
// Slots are made this many at a time.
constexpr size_t kSlab = 256;

}  // namespace

// Where an epoll event finds its connection. A worker may take an event of
// a connection that another worker is closing at that moment, so the tag
// of the event is a slot, which outlives its connection: slots are used
// again for later connections of the same epoll set and are freed only
// with the server. Whoever raises the count in `word` from 0 owns the
// connection and handles events until the count is back at 0; the others
// only count theirs and go. An event that finds the slot free is dropped;
// one of a connection closed since, that finds the slot in use again, is
// handled as an event of the new one, which costs it a read that finds
// nothing.
struct Connections::Slot {
  std::atomic<uint64_t> word{kFree};
  Conn* conn = nullptr;      // written before the slot is taken, read by its owner
  Slot* nextFree = nullptr;  // under mu_
  SlotPool* pool = nullptr;
};

struct Connections::SlotPool {
  int epoll = -1;
  size_t lane = 0;  // the set's lane of the stack pool
  Slot* free = nullptr;
  std::vector<std::unique_ptr<Slot[]>> slabs;
  // The set's connections with a request under way: counted per set, on a
  // line of its own, so that each request changes a line only its set's
  // threads touch.
  alignas(64) std::atomic<size_t> busy{0};
  // The parser the set's last request left, ready for its next: a parser
  // costs a few allocations to make and free, and an idle connection must
  // not keep one. Null for none.
  std::atomic<RequestParser*> spareParser{nullptr};

  SlotPool() = default;
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;
  ~SlotPool() { delete spareParser.load(); }
};

size_t HeadBudget::standard() {
  constexpr size_t kCap = size_t{256} << 20;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return kCap;
  return std::min(kCap, static_cast<size_t>(pages) / 4 * static_cast<size_t>(page));
}

// One client connection. Idle ones are this record and nothing more: the
// input buffer and the parser exist only while a request is under way, the
// context only while one is being served.
//
// Between threads: the record belongs to whichever worker owns its slot.
// Events that come meanwhile are counted in the slot and handled by that
// worker after the one at hand, so everything but the list links is
// touched by one worker at a time, lock-free (the request context runs on
// the same worker). The links prev and next are under Connections::mu_.
// From elsewhere only shutdown(2) reaches the descriptor (shutdownAll(),
// under mu_), which makes a waiting transfer fail rather than racing it.
struct Conn final : IoWait {
  explicit Conn(Connections& o) : owner(o), rest(o.shelf_) {}

  // What the connection does once its request context has returned (and
  // the outbox has gone): wait for the next head, read it from the input
  // already here, or end.
  enum class After : uint8_t { AwaitHead, NextHead, Finish, Close };

  // Whether a request is under way, its reply not yet all sent. The
  // record's worker moves it between Idle and Busy; when serving winds
  // down, the walk over all connections claims the idle ones (Closing).
  enum Phase : uint8_t { Idle, Busy, Closing };

  Connections& owner;
  Fd fd;
  std::atomic<uint8_t> phase{Idle};
  // Whether a request has come on it yet: winding down waits for the first
  // one of a connection that has just been taken.
  std::atomic<bool> served{false};
  int epoll = -1;                         // the epoll set that watches it
  Connections::Slot* slot = nullptr;      // its events' tag
  std::string in;                         // received, not yet consumed
  std::unique_ptr<RequestParser> parser;  // the request under way
  std::unique_ptr<RequestContext> ctx;    // while a request is being served
  Outbox rest;                            // what a finished request left to send
  size_t headCharged = 0;                 // of the head budget, held by this connection
  size_t headConsumed = 0;                // bytes of the unfinished head the parser took
  uint32_t parkFor = 0;                   // what the suspended context waits for
  After after = After::AwaitHead;
  bool eof = false;          // the peer has finished sending
  bool draining = false;     // nothing more will be answered
  bool finishing = false;    // the context is being run to its end: no more waiting
  bool overBudget = false;   // the head was refused for the budget
  bool fileCharged = false;  // the context counts as an open descriptor
  // An input event came that no read has answered since: the socket may
  // hold input, and with edge-triggered events no other event says so.
  bool readable = false;
  bool peerDone = false;     // an event said the input ends (or failed)
  bool watchOutput = false;  // its epoll set reports output room too
  size_t drained = 0;
  Conn* prev = nullptr;
  Conn* next = nullptr;

  // Runs inside the request context. Suspension happens only here.
  void wait(int sock, uint32_t events) override {
    if (finishing || owner.stopping_) {
      // Nobody will resume this request: end the conversation, so that the
      // transfer fails at once and the request runs to its end.
      ::shutdown(sock, SHUT_RDWR);
      return;
    }
    parkFor = events;
    // The read that waits here has just found nothing.
    if (events & EPOLLIN) readable = false;
    ctx->suspend();
  }
  void holdsNoFile() override {
    if (!fileCharged) return;
    fileCharged = false;
    owner.fds_.give();
  }

  static void serveInContext(void* self);
};

namespace {

// The connection's parser for its next head, and the end of its use: a
// parser goes from one request of an epoll set to the next.
std::unique_ptr<RequestParser> newParser(Conn* c) {
  if (RequestParser* p = c->slot->pool->spareParser.exchange(nullptr))
    return std::unique_ptr<RequestParser>(p);
  return std::make_unique<RequestParser>();
}

void dropParser(Conn* c) {
  if (!c->parser) return;
  std::atomic<RequestParser*>& spare = c->slot->pool->spareParser;
  if (spare.load(std::memory_order_relaxed) == nullptr) {
    c->parser->reset();
    RequestParser* none = nullptr;
    if (spare.compare_exchange_strong(none, c->parser.get())) {
      (void)c->parser.release();
      return;
    }
  }
  c->parser.reset();
}

void releaseBuffers(Conn* c) {
  dropParser(c);
  std::string().swap(c->in);
}

// Feeds the parser what has come of the next head.
RequestParser::State parseHead(Conn* c) {
  if (!c->parser) {
    // Stray line ends between requests are tolerated.
    size_t skip = 0;
    while (skip < c->in.size() && (c->in[skip] == '\r' || c->in[skip] == '\n')) skip++;
    c->in.erase(0, skip);
    if (c->in.empty()) return RequestParser::State::NeedMore;
    c->parser = newParser(c);
    c->headConsumed = 0;
  }
  auto step = c->parser->putHead(c->in);
  c->in.erase(0, step.consumed);
  c->headConsumed += step.consumed;
  return step.state;
}

// Brings the connection's share of the head budget to what its unfinished
// head holds now; false when the budget has no room for it.
bool chargeHead(HeadBudget& b, Conn* c) {
  const size_t want = c->parser || !c->in.empty() ? c->in.capacity() + c->headConsumed : 0;
  if (want > c->headCharged) {
    if (!b.take(want - c->headCharged)) {
      c->overBudget = true;
      return false;
    }
  } else if (want < c->headCharged) {
    b.give(c->headCharged - want);
  }
  c->headCharged = want;
  return true;
}

void releaseHead(HeadBudget& b, Conn* c) {
  // A head that came whole in one read was never charged: the budget,
  // shared by every thread, is then left alone.
  if (c->headCharged == 0) return;
  b.give(c->headCharged);
  c->headCharged = 0;
}

// Reads the next head from the input at hand, charging an unfinished one to
// the budget. compact: the input buffer may be larger than what it holds
// (it has carried a body), so it gives its spare room back first.
HeadState takeHead(HeadBudget& b, Conn* c, bool compact) {
  switch (parseHead(c)) {
    case RequestParser::State::Head: releaseHead(b, c); return HeadState::Ready;
    case RequestParser::State::Error: return HeadState::Refused;
    case RequestParser::State::NeedMore: break;
  }
  if (c->eof) return HeadState::Ended;
  if (!c->parser && c->in.empty()) {
    releaseBuffers(c);
  } else if (compact) {
    c->in.shrink_to_fit();
  }
  return chargeHead(b, c) ? HeadState::Awaited : HeadState::Refused;
}

const std::string& refusal(Conn* c) {
  static const std::string tooLarge = rawErrorReply("431 Request Header Fields Too Large");
  return c->overBudget ? tooLarge : c->parser->errorReply();
}

}  // namespace

Connections::Connections(const HandlerFunc& h, StackPool& stacks, HeadBudget& heads, FdBudget& fds,
                         const std::atomic<bool>& stopping)
    : handler_(h), stacks_(stacks), heads_(heads), fds_(fds), shelf_(fds), stopping_(stopping) {}

Connections::~Connections() { closeAll(); }

// Links the connection and gives it a slot, owned by the caller.
void Connections::add(Conn* c) {
  fds_.take();
  fresh_.fetch_add(1);
  std::lock_guard<std::mutex> g(mu_);
  c->next = all_;
  if (all_) all_->prev = c;
  all_ = c;
  SlotPool* pool = nullptr;
  for (auto& p : pools_) {
    if (p->epoll == c->epoll) pool = p.get();
  }
  if (!pool) {
    pools_.push_back(std::make_unique<SlotPool>());
    pool = pools_.back().get();
    pool->epoll = c->epoll;
    pool->lane = pools_.size() - 1;
  }
  if (!pool->free) {
    auto slab = std::make_unique<Slot[]>(kSlab);
    for (size_t i = 0; i < kSlab; i++) {
      slab[i].pool = pool;
      slab[i].nextFree = pool->free;
      pool->free = &slab[i];
    }
    pool->slabs.push_back(std::move(slab));
  }
  Slot* s = pool->free;
  pool->free = s->nextFree;
  s->conn = c;
  s->word.store(1);
  c->slot = s;
}

// A slot whose connection has been closed goes back to its pool.
void Connections::freeSlot(Slot* s) {
  std::lock_guard<std::mutex> g(mu_);
  s->conn = nullptr;
  s->nextFree = s->pool->free;
  s->pool->free = s;
}

void Connections::close(Conn* c) {
  if (!c->served.exchange(true)) fresh_.fetch_sub(1);
  leaveBusy(c);
  if (c->ctx) {
    // A suspended request still owns what its handler opened: let it run to
    // its end, its transfers failing.
    c->finishing = true;
    ::shutdown(c->fd.get(), SHUT_RDWR);
    while (!c->ctx->run()) {
    }
    endContext(c);
  }
  releaseHead(heads_, c);
  // Events that come from now on are dropped; the owner frees the slot.
  c->slot->word.store(kFree);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (c->prev) c->prev->next = c->next;
    if (c->next) c->next->prev = c->prev;
    if (all_ == c) all_ = c->next;
  }
  delete c;  // closing the descriptor also takes it out of the epoll set
  closed_.fetch_add(1, std::memory_order_relaxed);
  fds_.give();
}

size_t Connections::busy() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& p : pools_) n += p->busy.load();
  return n;
}

void Connections::shutdownAll() {
  std::lock_guard<std::mutex> g(mu_);
  for (Conn* c = all_; c; c = c->next) ::shutdown(c->fd.get(), SHUT_RDWR);
}

void Connections::closeAll() {
  while (all_) {
    Slot* s = all_->slot;
    close(all_);
    freeSlot(s);
  }
}

void Connections::beginDrain() {
  draining_.store(true);
  std::lock_guard<std::mutex> g(mu_);
  for (Conn* c = all_; c; c = c->next) {
    // A connection taken just now is left its first request: the client
    // has sent it, or is about to, and would get nothing.
    if (!c->served.load()) continue;
    uint8_t idle = Conn::Idle;
    // Its worker finds the connection ended and closes it.
    if (c->phase.compare_exchange_strong(idle, Conn::Closing)) ::shutdown(c->fd.get(), SHUT_RDWR);
  }
}

// The connection waits for input. Its next event comes when input
// arrives; only input that has come and not been read (a read stopped at
// its share, or the event came while a reply was under way) needs its set
// to look again.
void Connections::awaitInput(Conn* c) {
  if (c->readable) recheck(c);
}

// A reply waits for room in the socket: the first time, the set is told
// to report it.
void Connections::awaitOutput(Conn* c) {
  if (c->watchOutput) return;
  c->watchOutput = true;
  recheck(c);
}

// Has the set look at the connection now: it reports it at once if it is
// ready, though no edge came.
void Connections::recheck(Conn* c) {
  epoll_event ev{};
  ev.events = kWatchInput | (c->watchOutput ? static_cast<uint32_t>(EPOLLOUT) : 0u);
  ev.data.ptr = c->slot;
  if (::epoll_ctl(c->epoll, EPOLL_CTL_MOD, c->fd.get(), &ev) != 0) close(c);
}

// The owner is done with the n events it took. True when more came
// meanwhile: n and events are then theirs, and it handles them too. A
// connection it closed meanwhile leaves it the slot to free.
bool Connections::release(Slot* s, uint64_t& n, uint32_t& events) {
  uint64_t w = s->word.load();
  for (;;) {
    if (w & kFree) {
      freeSlot(s);
      return false;
    }
    const uint64_t next = (w - n) & ~kEventMask;
    if (s->word.compare_exchange_weak(w, next)) {
      n = next & kCountMask;
      events = static_cast<uint32_t>((w & kEventMask) >> kEventShift);
      return n != 0;
    }
  }
}

// The owner's turn: handles the connection until no event is left for it.
void Connections::serveEvents(Slot* s, uint64_t n, uint32_t events) {
  do {
    Conn* c = s->conn;
    if (events & kInputEvents) c->readable = true;
    if (events & kEndEvents) c->peerDone = true;
    handle(c);
  } while (release(s, n, events));
}

void Connections::open(int fd, int epoll) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Probes find peers that vanished without a word, so their connections do
  // not stay open forever; this is no time-out on a living client.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idleSecs = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSecs, sizeof idleSecs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idleSecs, sizeof idleSecs);
  auto* c = new Conn(*this);
  c->fd.reset(fd);
  c->epoll = epoll;
  add(c);
  Slot* s = c->slot;
  epoll_event ev{};
  ev.events = kWatchInput;
  ev.data.ptr = s;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    close(c);
    freeSlot(s);
    return;
  }
  // The caller has owned the slot so far: what came meanwhile is its to
  // handle.
  uint64_t n = 1;
  uint32_t events = 0;
  if (release(s, n, events)) serveEvents(s, n, events);
}

void Connections::onEvent(void* tag, uint32_t events) {
  auto* s = static_cast<Slot*>(tag);
  uint64_t w = s->word.load();
  uint64_t next = 0;
  do {
    if (w & kFree) return;
    // The owner, whoever it is, learns what the event said.
    next = (w & kCountMask) == 0 ? w + 1 : (w | (uint64_t{events & 0xffff} << kEventShift)) + 1;
  } while (!s->word.compare_exchange_weak(w, next));
  if ((w & kCountMask) == 0) serveEvents(s, 1, events);
}

// An event of the connection, in whatever state it is. Events may come
// that find nothing to do (edges that were answered already): each path
// then finds its socket not ready and waits again.
void Connections::handle(Conn* c) {
  if (c->ctx) {
    resume(c);
  } else if (!c->rest.empty()) {
    sendRest(c);
  } else if (c->draining) {
    drain(c);
  } else {
    readHead(c);
  }
}

// The reply to a head that cannot be read, sent from the event loop: the
// socket has nothing else queued, so this small reply fits.
void Connections::reject(Conn* c) {
  const std::string& reply = refusal(c);
  (void)::send(c->fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  releaseHead(heads_, c);
  closeGracefully(c);
}

void Connections::readHead(Conn* c) {
  char scratch[kReadChunk];
  size_t total = 0;
  c->readable = false;
  for (;;) {
    if (total >= kReadPerEvent) {
      // The rest waits for the next turn, which no edge will announce.
      c->readable = true;
      break;
    }
    ssize_t n = ::recv(c->fd.get(), scratch, kReadChunk, 0);
    if (n > 0) {
      c->in.append(scratch, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
      // A short read took all there was, but the end of the input that
      // came with it shows only to the next read.
      if (static_cast<size_t>(n) < kReadChunk && !c->peerDone) break;
      continue;
    }
    if (n == 0) {
      c->eof = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    close(c);
    return;
  }
  nextHead(c);
}

void Connections::nextHead(Conn* c) {
  switch (takeHead(heads_, c, false)) {
    case HeadState::Ready: startRequest(c); return;
    case HeadState::Refused: reject(c); return;
    case HeadState::Awaited: awaitInput(c); return;
    case HeadState::Ended: close(c); return;
  }
}

void Connections::startRequest(Conn* c) {
  uint8_t idle = Conn::Idle;
  if (!c->phase.compare_exchange_strong(idle, Conn::Busy)) {
    // Serving is winding down and this connection was idle until now.
    close(c);
    return;
  }
  // Counted busy before it stops counting as fresh, so that the two never
  // add up to nothing on the way.
  c->slot->pool->busy.fetch_add(1);
  // Only this worker writes the flag; the plain load spares each later
  // request a locked instruction.
  if (!c->served.load() && !c->served.exchange(true)) fresh_.fetch_sub(1);
  // The set's threads take turns with one stack, warm in their cache.
  c->ctx = RequestContext::make(stacks_, &Conn::serveInContext, c, c->slot->pool->lane);
  if (!c->ctx) {
    unavailable(c);
    return;
  }
  // What the request opens is not known beforehand: its context stands for
  // the file a page or a listing holds while its reply waits, until the
  // handler says it holds none.
  fds_.take();
  c->fileCharged = true;
  resume(c);
}

// No memory can be mapped for another stack (the process is at its limit
// of memory maps or of address space). The client is told so, from the
// event loop, and may come back; the log says it at most once a second.
void Connections::unavailable(Conn* c) {
  static const std::string reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nRetry-After: 1\r\nContent-Length: 20\r\n"
      "Connection: close\r\n\r\nService Unavailable\n";
  (void)::send(c->fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  dropParser(c);
  noStack_.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = noStackLogged_.load(std::memory_order_relaxed);
  if ((last == 0 || now - last >= 1000) && noStackLogged_.compare_exchange_strong(last, now)) {
    const size_t n = noStack_.exchange(0, std::memory_order_relaxed);
    logLine("http: no stack for a request: " + std::to_string(n) + (n == 1 ? " request" : " requests") +
            " answered 503 since the last report");
  }
  closeGracefully(c);
}

void Connections::resume(Conn* c) {
  if (!c->ctx->run()) {
    if (c->parkFor & EPOLLOUT) awaitOutput(c);
    return;
  }
  endContext(c);
  if (!c->rest.empty()) {
    sendRest(c);
    return;
  }
  proceed(c);
}

void Connections::endContext(Conn* c) {
  c->ctx.reset();
  if (c->fileCharged) fds_.give();
  c->fileCharged = false;
}

void Connections::leaveBusy(Conn* c) {
  uint8_t busy = Conn::Busy;
  if (c->phase.compare_exchange_strong(busy, Conn::Idle)) c->slot->pool->busy.fetch_sub(1);
}

// The request has ended and everything it said has gone.
void Connections::proceed(Conn* c) {
  if (c->after == Conn::After::AwaitHead || c->after == Conn::After::NextHead) {
    leaveBusy(c);
    if (draining()) {
      // No new request is taken now; the walk may have missed this one
      // while it was busy.
      close(c);
      return;
    }
  }
  switch (c->after) {
    case Conn::After::AwaitHead:
      // The next head may have come while the reply went out.
      if (c->readable) readHead(c);
      return;
    case Conn::After::NextHead: nextHead(c); return;
    case Conn::After::Finish: closeGracefully(c); return;
    case Conn::After::Close: close(c); return;
  }
}

void Connections::sendRest(Conn* c) {
  switch (c->rest.send(c->fd.get())) {
    case Outbox::Progress::Done: proceed(c); return;
    case Outbox::Progress::Blocked: awaitOutput(c); return;
    case Outbox::Progress::Failed:
    case Outbox::Progress::Short: close(c); return;
  }
}

// Ends the conversation after our last reply. Input the peer already sent
// is read and dropped first: closing with unread input would reset the
// connection and could destroy the reply before the peer reads it.
void Connections::closeGracefully(Conn* c) {
  leaveBusy(c);
  ::shutdown(c->fd.get(), SHUT_WR);
  bool pending = !c->in.empty();
  releaseBuffers(c);
  if (!pending && !c->eof) {
    char b;
    ssize_t n = ::recv(c->fd.get(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    pending = n > 0;
  }
  if (!pending || c->eof || stopping_) {
    close(c);
    return;
  }
  c->draining = true;
  drain(c);
}

void Connections::drain(Conn* c) {
  char scratch[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(c->fd.get(), scratch, kReadChunk, 0);
    if (n > 0) {
      c->drained += static_cast<size_t>(n);
      if (c->drained > kMaxDrain) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // more comes with an event
    break;
  }
  close(c);
}

// ---- inside the request context ----

namespace {

// The refusal of a head read after a reply: sent waiting like any reply,
// and the conversation ends.
void refuseInContext(Conn* c) {
  (void)sendAll(c->fd.get(), *c, {refusal(c)});
  c->after = Conn::After::Finish;
}

}  // namespace

// The context's body: serves the request that is ready and any pipelined
// after it, then says what the connection does next.
void Conn::serveInContext(void* self) {
  auto* c = static_cast<Conn*>(self);
  Connections& o = c->owner;
  for (;;) {
    const bool reuse =
        Exchange(*c->parser, {c->fd.get(), *c, c->in, c->eof, c->rest}, o.draining()).serve(o.handler_);
    dropParser(c);
    if (o.stopping_) {
      c->after = After::Close;
      return;
    }
    if (!reuse) {
      c->after = After::Finish;
      return;
    }
    if (!c->rest.empty()) {
      // The reply goes on from the connection; the next request waits
      // for it there, and this context ends now.
      c->after = After::NextHead;
      return;
    }
    switch (takeHead(o.heads_, c, true)) {
      case HeadState::Ready: continue;  // pipelined: it is already here
      case HeadState::Refused: refuseInContext(c); return;
      case HeadState::Awaited: c->after = After::AwaitHead; return;
      case HeadState::Ended: c->after = After::Close; return;
    }
  }
}

}  // namespace tw::http
