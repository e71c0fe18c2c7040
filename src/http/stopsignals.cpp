#include "http/stopsignals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace tw::http {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

[[noreturn]] void dieBy(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action ends the process
}

// The next stop signal within `wait`, or 0.
int nextSignal(const sigset_t& set, std::chrono::milliseconds wait) {
  timespec ts{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1000000};
  int sig = ::sigtimedwait(&set, nullptr, &ts);
  return sig > 0 ? sig : 0;
}

}  // namespace

void StopSignals::block() {
  sigset_t set = stopSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(Server& s, std::chrono::milliseconds grace) : server_(s), grace_(grace) {
  // The watcher lives as long as the process: it is left waiting for a
  // second signal while the process ends.
  std::thread([this] { watch(); }).detach();
}

void StopSignals::watch() {
  const sigset_t set = stopSet();
  int sig = 0;
  while (::sigwait(&set, &sig) != 0 || sig == 0) {
  }
  signal_ = sig;
  server_.beginShutdown();
  const auto deadline = std::chrono::steady_clock::now() + grace_;
  using std::chrono::milliseconds;
  while (server_.inFlight() > 0 && std::chrono::steady_clock::now() < deadline) {
    if (int again = nextSignal(set, milliseconds(20))) dieBy(again);
  }
  cut_ = server_.repliesUnderWay();
  server_.stop();
  stopped_ = true;
  stopped_.notify_all();
  for (;;) {
    if (::sigwait(&set, &sig) == 0 && sig != 0) dieBy(sig);
  }
}

}  // namespace tw::http
