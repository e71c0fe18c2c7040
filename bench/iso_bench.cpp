// Image access costs per request: open an image, list a 5,000-entry
// directory, walk 8 levels deep. The image is built once with xorriso.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "iso/reader.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWide = 5000;
const char* kDeepDir = "l1/l2/l3/l4/l5/l6/l7/l8";

// Builds the image on first use; removed when the process ends.
const std::string& imagePath() {
  // Never destroyed, so the exit handler can still read it.
  static const std::string& path = *new std::string([] {
    std::string base = "/tmp/tw-iso-bench-" + std::to_string(getpid());
    fs::create_directories(base + "/tree/wide");
    for (int i = 0; i < kWide; ++i) {
      std::ofstream(base + "/tree/wide/file_number_" + std::to_string(i) + ".txt") << i;
    }
    fs::create_directories(base + "/tree/" + kDeepDir);
    std::ofstream(base + "/tree/" + kDeepDir + "/leaf.txt") << "leaf\n";
    std::string img = base + ".iso";
    std::string cmd = "xorriso -as mkisofs -R -quiet -o '" + img + "' '" + base + "/tree' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "xorriso failed\n");
      std::exit(1);
    }
    fs::remove_all(base);
    std::atexit([] { fs::remove(imagePath()); });
    return img;
  }());
  return path;
}

tw::iso::Reader openOrDie() {
  auto r = tw::iso::Reader::Open(imagePath());
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

void BM_OpenClose(benchmark::State& st) {
  imagePath();
  for (auto _ : st) {
    auto r = openOrDie();
    benchmark::DoNotOptimize(r.Close());
  }
}
BENCHMARK(BM_OpenClose);

// What one browsing request does: open, list, close.
void BM_ListWide(benchmark::State& st) {
  imagePath();
  for (auto _ : st) {
    auto r = openOrDie();
    auto l = r.ListDir("WIDE");
    if (!l || l->size() != kWide) st.SkipWithError("bad listing");
    benchmark::DoNotOptimize(l);
    (void)r.Close();
  }
  st.SetItemsProcessed(st.iterations() * kWide);
}
BENCHMARK(BM_ListWide)->Unit(benchmark::kMicrosecond);

void BM_ListDeep(benchmark::State& st) {
  imagePath();
  for (auto _ : st) {
    auto r = openOrDie();
    auto l = r.ListDir(kDeepDir);
    if (!l || l->size() != 1) st.SkipWithError("bad listing");
    benchmark::DoNotOptimize(l);
    (void)r.Close();
  }
}
BENCHMARK(BM_ListDeep)->Unit(benchmark::kMicrosecond);

// What one download request does before the copy: open, find the file, read it.
void BM_FileDeep(benchmark::State& st) {
  imagePath();
  std::string p = std::string(kDeepDir) + "/LEAF.TXT";
  char buf[64];
  for (auto _ : st) {
    auto r = openOrDie();
    auto f = r.FileReader(p);
    if (!f) {
      st.SkipWithError("no file");
      break;
    }
    benchmark::DoNotOptimize(
        ::pread(f->stream.fd(), buf, sizeof buf, static_cast<off_t>(f->stream.offset())));
    (void)r.Close();
  }
}
BENCHMARK(BM_FileDeep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
