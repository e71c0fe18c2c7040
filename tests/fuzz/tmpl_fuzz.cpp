// Parses arbitrary bytes as a page template (with the pages' function table)
// and runs it, escaped and plain, on a listing-like record: no input may
// crash, hang or exhaust the process. Escaped, the compiled page and the
// walk of its trees must print the same bytes and fail with the same words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "handlers/handlers.h"
#include "tmpl/tmpl.h"

namespace {

// Output beyond this is cut off by failing the write, so templates that
// loop over huge ranges end quickly.
struct BoundedSink final : tw::tmpl::Sink {
  size_t left = 1 << 20;
  std::string out;
  tw::Result<void> write(std::string_view s) override {
    if (s.size() > left) return tw::Error("output limit");
    left -= s.size();
    out.append(s);
    return {};
  }
};

// Rows of one record type, whose fields the compiled pages find by slot.
struct Row {
  std::string Name;
  int64_t Size;
  bool IsDir;
  tw::Time ModTime;
};
TW_TMPL_RECORD(Row, Name, Size, IsDir, ModTime)

struct Outcome {
  std::string out;
  std::string err;
  bool operator==(const Outcome&) const = default;
};

// Two runs of the page, the second on the page as the first prepared it.
Outcome twice(const tw::tmpl::Set& set, const tw::tmpl::Value& data) {
  Outcome o;
  for (int round = 0; round < 2; round++) {
    BoundedSink out;
    auto r = set.execute(out, "page.html", data);
    o = {std::move(out.out), r ? std::string() : r.error().text()};
  }
  return o;
}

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
      {"Rows",
       Value::list({toValue(Row{"Disc <1>.iso", 1536, false, tw::Time::fromCivil(2020, 1, 2, 3, 4, 5, 6, 0)}),
                    toValue(Row{"a&b c", 0, true, tw::Time{}})})},
  });
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t n) {
  std::string_view text(reinterpret_cast<const char*>(bytes), n);
  tw::tmpl::Set plain(tw::handlers::templateFuncs(), false);
  if (!plain.parse("page.html", text)) return 0;
  (void)twice(plain, data());
  tw::tmpl::Set compiled(tw::handlers::templateFuncs(), true, tw::handlers::templateTextForms());
  tw::tmpl::Set walked(tw::handlers::templateFuncs(), true, {}, false);
  if (!compiled.parse("page.html", text) || !walked.parse("page.html", text)) __builtin_trap();
  if (!(twice(compiled, data()) == twice(walked, data()))) __builtin_trap();
  return 0;
}
