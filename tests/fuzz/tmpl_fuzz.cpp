// Parses arbitrary bytes as a page template (with the pages' function table)
// and runs it, escaped and plain, on a listing-like record: no input may
// crash, hang or exhaust the process.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "handlers/handlers.h"
#include "tmpl/tmpl.h"

namespace {

// Output beyond this is cut off by failing the write, so templates that
// loop over huge ranges end quickly.
struct BoundedSink final : tw::tmpl::Sink {
  size_t left = 1 << 20;
  tw::Result<void> write(std::string_view s) override {
    if (s.size() > left) return tw::Error("output limit");
    left -= s.size();
    return {};
  }
};

const tw::tmpl::Value& data() {
  using tw::tmpl::Value;
  static const Value v = Value::record({
      {"Title", "A <b>\"title\"</b> & more"},
      {"N", int64_t{3}},
      {"F", 2.5},
      {"When", tw::Time::fromCivil(2024, 2, 29, 23, 59, 58, 123456789, -5 * 3600)},
      {"Items",
       Value::list(
           {Value::record({{"Name", "javascript:alert(1)"}, {"Size", int64_t{1280}}, {"IsDir", true}}),
            Value::record({{"Name", "a b%c/d.iso"}, {"Size", int64_t{-1}}, {"IsDir", false}})})},
      {"M", Value::map({{"k", "</script>"}, {"z", Value()}})},
  });
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t n) {
  std::string_view text(reinterpret_cast<const char*>(bytes), n);
  for (bool escape : {true, false}) {
    tw::tmpl::Set set(tw::handlers::templateFuncs(), escape);
    if (!set.parse("page.html", text)) continue;
    BoundedSink out;
    (void)set.execute(out, "page.html", data());
    // A second run reuses the prepared page (or its failure).
    BoundedSink again;
    (void)set.execute(again, "page.html", data());
  }
  return 0;
}
