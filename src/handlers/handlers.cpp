#include "handlers/handlers.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>

#include "base/unicode.h"

namespace tw::handlers {

namespace {

// Streams a page into the reply as the engine produces it.
class ReplySink final : public tmpl::Sink {
 public:
  explicit ReplySink(http::ResponseWriter& w) : w_(w) {}
  Result<void> write(std::string_view s) override { return w_.write(s); }

 private:
  http::ResponseWriter& w_;
};

[[noreturn]] void panic(const std::string& msg) {
  std::string head = "panic: " + msg + "\n\n";
  (void)!::write(2, head.data(), head.size());
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, 2);
  std::_Exit(2);
}

}  // namespace

std::unique_ptr<Handler> New(std::string dir) {
  auto h = std::make_unique<Handler>();
  h->dir = std::move(dir);
  // Only a view: a missing static folder fails requests, not start-up.
  h->staticFS = "static";
  h->tmpl = std::make_unique<tmpl::Set>(templateFuncs(), true, templateTextForms());
  if (auto r = h->tmpl->loadGlob("templates", "*.html"); !r) panic(r.error().text());
  return h;
}

void Handler::render(http::ResponseWriter& w, std::string_view name, const tmpl::Value& data) const {
  ReplySink sink(w);
  (void)tmpl->execute(sink, name, data);
}

}  // namespace tw::handlers
