// A 5,000-row listing rendered through the template engine (escaped, as the
// pages are) against a hand-written loop that appends the same bytes, and
// what the page data of such a listing costs per row.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/escape.h"
#include "handlers/handlers.h"
#include "tmpl/tmpl.h"

namespace {

using tw::tmpl::Value;

struct Row {
  std::string Name;
  std::string Path;
  int64_t Size;
  tw::Time ModTime;
};
TW_TMPL_RECORD(Row, Name, Path, Size, ModTime)

std::vector<Row> makeRows() {
  std::vector<Row> rows;
  for (int i = 0; i < 5000; i++) {
    char name[64];
    std::snprintf(name, sizeof name, i % 7 ? "Disc image %05d.iso" : "R&D <backup> %05d + extras.iso", i);
    rows.push_back(Row{name, std::string("games/") + name, int64_t{1} << (10 + i % 30),
                       tw::Time::fromCivil(2020, 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 60, 0, 3600)});
  }
  return rows;
}

Value rowsValue(const std::vector<Row>& rows) {
  std::vector<Value> v;
  v.reserve(rows.size());
  for (const auto& r : rows)
    v.push_back(
        Value::record({{"Name", r.Name}, {"Path", r.Path}, {"Size", r.Size}, {"ModTime", r.ModTime}}));
  return Value::record({{"Rows", Value::list(std::move(v))}});
}

const char* const kPage =
    "<table>\n"
    "{{range .Rows}}<tr><td><a href=\"/browse/{{urlenc .Path}}\">{{.Name}}</a></td>"
    "<td>{{humanSize .Size}}</td><td>{{.ModTime.Format \"2006-01-02 15:04\"}}</td></tr>\n"
    "{{end}}</table>\n";

struct BufferSink final : tw::tmpl::Sink {
  std::string out;
  tw::Result<void> write(std::string_view s) override {
    out.append(s);
    return {};
  }
};

// The escaping of element text and quoted attribute values.
void appendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
}

void handWritten(const std::vector<Row>& rows, std::string& out) {
  out += "<table>\n";
  for (const auto& r : rows) {
    out += "<tr><td><a href=\"/browse/";
    appendEscaped(out, tw::percentEncode(r.Path, tw::kSegmentBytes));
    out += "\">";
    appendEscaped(out, r.Name);
    out += "</a></td><td>";
    appendEscaped(out, tw::handlers::humanSize(r.Size));
    out += "</td><td>";
    appendEscaped(out, tw::tmpl::formatTime(r.ModTime, "2006-01-02 15:04"));
    out += "</td></tr>\n";
  }
  out += "</table>\n";
}

void BM_HandWrittenLoop(benchmark::State& state) {
  auto rows = makeRows();
  std::string out;
  for (auto _ : state) {
    out.clear();
    handWritten(rows, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_HandWrittenLoop)->Unit(benchmark::kMicrosecond);

void runEngine(benchmark::State& state, bool escape) {
  auto rows = makeRows();
  Value data = rowsValue(rows);
  // As the pages run: with the functions' text forms.
  tw::tmpl::Set set(tw::handlers::templateFuncs(), escape, tw::handlers::templateTextForms());
  if (auto r = set.parse("page.html", kPage); !r) {
    state.SkipWithError(r.error().text().c_str());
    return;
  }
  BufferSink sink;
  if (escape) {
    // The engine must produce exactly the hand-written bytes.
    std::string want;
    handWritten(rows, want);
    if (auto r = set.execute(sink, "page.html", data); !r || sink.out != want) {
      state.SkipWithError(r ? "engine output differs from the hand-written loop" : r.error().text().c_str());
      return;
    }
  }
  for (auto _ : state) {
    sink.out.clear();
    if (!set.execute(sink, "page.html", data)) state.SkipWithError("execution failed");
    benchmark::DoNotOptimize(sink.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sink.out.size()));
}

void BM_EngineEscaped(benchmark::State& state) { runEngine(state, true); }
BENCHMARK(BM_EngineEscaped)->Unit(benchmark::kMicrosecond);

void BM_EnginePlain(benchmark::State& state) { runEngine(state, false); }
BENCHMARK(BM_EnginePlain)->Unit(benchmark::kMicrosecond);

// Heap bytes the page data holds per row besides the texts the rows already
// owned: the rows are moved into records of a shared field table, as the
// pages do, and their emptied vector is not counted against them. Counted
// with the C library's allocator statistics (this program does not link
// jemalloc).
void BM_PageDataPerRow(benchmark::State& state) {
  double perRow = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = makeRows();
    double vectorBytes = static_cast<double>(rows.capacity() * sizeof(Row));
    double before = static_cast<double>(mallinfo2().uordblks);
    state.ResumeTiming();
    Value list = Value::listOf(std::move(rows));
    state.PauseTiming();
    perRow = (static_cast<double>(mallinfo2().uordblks) - before + vectorBytes) / 5000;
    benchmark::DoNotOptimize(list);
    state.ResumeTiming();
  }
  state.counters["heap_bytes_per_row"] = perRow;
}
BENCHMARK(BM_PageDataPerRow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
