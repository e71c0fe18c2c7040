#include "http/context.h"

#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#include "base/stack.h"

#if defined(__SANITIZE_ADDRESS__)
#define TW_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_ASAN_FIBERS 1
#endif
#endif
#if defined(TW_ASAN_FIBERS)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace tw::http {

namespace ctx = boost::context;

namespace {

// Handlers and the template engine run on these stacks. The engine stops
// nesting while 256 KiB are left (the escaping pass at 128 KiB), which
// leaves the rest for deep pages; instrumented builds need far bigger
// frames. Untouched pages cost nothing.
#if defined(TW_ASAN_FIBERS)
constexpr size_t kStackSize = 4u << 20;
#else
constexpr size_t kStackSize = 1u << 20;
#endif

size_t pageSize() {
  static const size_t n = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return n;
}

// ASan must be told about every switch, or it takes the other stack's
// frames for overflows. Each side records where it came from.
struct SwitchNote {
  void* fake = nullptr;
  const void* bottom = nullptr;
  size_t size = 0;
};

inline void startSwitch([[maybe_unused]] void** fake, [[maybe_unused]] const void* bottom,
                        [[maybe_unused]] size_t size) {
#if defined(TW_ASAN_FIBERS)
  __sanitizer_start_switch_fiber(fake, bottom, size);
#endif
}

inline void finishSwitch([[maybe_unused]] void* fake, [[maybe_unused]] const void** bottom,
                         [[maybe_unused]] size_t* size) {
#if defined(TW_ASAN_FIBERS)
  __sanitizer_finish_switch_fiber(fake, bottom, size);
#endif
}

// Hands boost the pooled stack and takes it back when the fiber ends.
struct PooledStack {
  StackPool* pool;
  StackPool::Stack s;
  ctx::stack_context allocate() {
    ctx::stack_context sc;
    sc.size = s.size;
    sc.sp = s.low + s.size;
    return sc;
  }
  void deallocate(ctx::stack_context&) noexcept { pool->give(s); }
};

// A stack about to carry a new request. Its last user (or an earlier
// mapping at the same address) left red zones in ASan's shadow.
StackPool::Stack fresh(StackPool::Stack s) {
#if defined(TW_ASAN_FIBERS)
  ASAN_UNPOISON_MEMORY_REGION(s.low, s.size);
#endif
  return s;
}

}  // namespace

struct RequestContext::Impl {
  ctx::fiber self;  // held by run() while suspended
  ctx::fiber back;  // inside: the way back to run()'s caller
  StackPool::Stack stack;
  Body body = nullptr;
  void* arg = nullptr;
  bool done = false;
  SwitchNote caller;  // the thread stack run() came from
  void* fake = nullptr;

  ctx::fiber enter(ctx::fiber&& from) {
    finishSwitch(nullptr, &caller.bottom, &caller.size);
    back = std::move(from);
    body(arg);
    done = true;
    // The stack is left for good: ASan may drop its fake frames.
    startSwitch(nullptr, caller.bottom, caller.size);
    return std::move(back);
  }
};

RequestContext::RequestContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RequestContext::~RequestContext() = default;

std::unique_ptr<RequestContext> RequestContext::make(StackPool& pool, Body body, void* arg, size_t lane) {
  StackPool::Stack s = pool.take(lane);
  if (!s.low) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->stack = s;
  impl->body = body;
  impl->arg = arg;
  Impl* raw = impl.get();
  impl->self = ctx::fiber(std::allocator_arg, PooledStack{&pool, s},
                          [raw](ctx::fiber&& from) { return raw->enter(std::move(from)); });
  return std::unique_ptr<RequestContext>(new RequestContext(std::move(impl)));
}

bool RequestContext::run() {
  Impl& m = *impl_;
  if (m.done) return true;
  const auto low = reinterpret_cast<uintptr_t>(m.stack.low);
  stack::setRunning({low, low + m.stack.size});
  void* fake = nullptr;
  startSwitch(&fake, m.stack.low, m.stack.size);
  m.self = std::move(m.self).resume();
  finishSwitch(fake, nullptr, nullptr);
  stack::setRunning({});
  return m.done;
}

void RequestContext::suspend() {
  Impl& m = *impl_;
  startSwitch(&m.fake, m.caller.bottom, m.caller.size);
  m.back = std::move(m.back).resume();
  finishSwitch(m.fake, &m.caller.bottom, &m.caller.size);
}

StackPool::StackPool(size_t keepFree) : keepFree_(keepFree) {}

StackPool::~StackPool() {
  for (Lane& l : lanes_) {
    if (char* low = l.spare.load()) ::munmap(low - pageSize(), kStackSize + pageSize());
  }
  for (Stack& s : free_) ::munmap(s.low - pageSize(), s.size + pageSize());
}

size_t StackPool::stackSize() { return kStackSize; }

StackPool::Stack StackPool::take(size_t lane) {
  lane %= kLanes;
  // Kept only when free stacks are kept at all.
  if (keepFree_ > 0) {
    if (char* low = lanes_[lane].spare.exchange(nullptr, std::memory_order_acquire))
      return fresh({low, kStackSize, lane});
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!free_.empty()) {
      Stack s = free_.back();
      free_.pop_back();
      s.lane = lane;
      return fresh(s);
    }
  }
  const size_t guard = pageSize();
  void* p = ::mmap(nullptr, kStackSize + guard, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return {};
  if (::mprotect(p, guard, PROT_NONE) != 0) {
    ::munmap(p, kStackSize + guard);
    return {};
  }
  std::lock_guard<std::mutex> g(mu_);
  mapped_++;
  return fresh({static_cast<char*>(p) + guard, kStackSize, lane});
}

void StackPool::give(Stack s) {
  if (keepFree_ > 0) {
    Lane& l = lanes_[s.lane % kLanes];
    char* none = nullptr;
    if (l.spare.load(std::memory_order_relaxed) == nullptr &&
        l.spare.compare_exchange_strong(none, s.low, std::memory_order_release))
      return;
  }
  giveShared(s);
}

void StackPool::giveShared(Stack s) {
  {
    std::lock_guard<std::mutex> g(mu_);
    size_t kept = free_.size();
    for (const Lane& l : lanes_) kept += l.spare.load(std::memory_order_relaxed) != nullptr;
    if (kept < keepFree_) {
      free_.push_back(s);
      return;
    }
    mapped_--;
  }
  ::munmap(s.low - pageSize(), s.size + pageSize());
}

void StackPool::releaseFree() {
  // A lane's stack is taken from it first: a request may be about to run
  // on it.
  for (Lane& l : lanes_) {
    if (char* low = l.spare.exchange(nullptr, std::memory_order_acquire)) {
      ::madvise(low, kStackSize, MADV_DONTNEED);
      giveShared({low, kStackSize, 0});
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  for (const Stack& s : free_) ::madvise(s.low, s.size, MADV_DONTNEED);
}

size_t StackPool::mapped() const {
  std::lock_guard<std::mutex> g(mu_);
  return mapped_;
}

}  // namespace tw::http
