// Errors as values: every fallible operation returns Result<T>.
//
//   Result<int> parse(std::string_view s);
//   auto r = parse("12");
//   if (!r) return r.error().wrap("reading size");   // "reading size: <inner>"
//   use(*r);
#pragma once

#include <cassert>
#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tw {

// An error is its text, plus the errno it came from when it came from the
// system (0 otherwise), so callers can map not-found / permission to statuses.
struct Error {
  std::string msg;
  int code = 0;

  Error() = default;
  explicit Error(std::string m, int c = 0) : msg(std::move(m)), code(c) {}

  const std::string& text() const { return msg; }
  // "prefix: msg", keeping the system code.
  Error wrap(std::string_view prefix) const {
    std::string s(prefix);
    s += ": ";
    s += msg;
    return Error(std::move(s), code);
  }
};

// An Error built from errno for an operation on a path, worded like
// "open /srv/a.iso: no such file or directory".
Error sysError(std::string_view op, std::string_view path, int err);
// The system's text for errno alone ("no such file or directory").
std::string errnoText(int err);

// Whether errno `err` says that the process or the system ran out of
// descriptors, memory or buffers. Such a failure says nothing about the file
// or folder asked for, and may pass in a moment: it is never "not found" or
// "unreadable", and an answer built around it would be a wrong one.
inline bool outOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS;
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(failed_);
    return err_;
  }

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace tw
