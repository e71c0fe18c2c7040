// Runs a function when the scope ends, whichever way it is left: for closing
// what a handler opened on every path out of it.
#pragma once

#include <utility>

namespace tw {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

template <class F>
ScopeExit<F> onScopeExit(F f) {
  return ScopeExit<F>(std::move(f));
}

}  // namespace tw
