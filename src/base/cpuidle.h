// Whether the machine has had a processor to spare lately, from the idle
// time the kernel counts for all processors together (/proc/stat).
//
//   SpareCpu spare;
//   if (spare.since()) startAnotherThread();
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/fd.h"

namespace tw {

class SpareCpu {
 public:
  // Opens /proc/stat now, while descriptors are plenty, so that the reader
  // holds the same one descriptor from its start on.
  SpareCpu();

  // Whether, since the previous call, at least one processor's worth of
  // time went idle. nullopt when that cannot be told (no /proc/stat, as in
  // a sandbox that hides it). Under one clock tick since the previous call
  // gives the previous answer.
  std::optional<bool> since();

 private:
  void open();

  const uint64_t cpus_;
  Fd fd_;
  bool opened_ = false;
  bool sampled_ = false;
  uint64_t idle_ = 0, total_ = 0;
  std::optional<bool> last_;
};

// The idle and the total clock ticks of all processors from the first line
// of /proc/stat ("cpu  user nice system idle iowait irq softirq steal ...").
// Idle counts idle and iowait. nullopt when the line is not of that shape.
struct CpuTicks {
  uint64_t idle, total;
};
std::optional<CpuTicks> parseCpuTicks(const char* text, size_t len);

}  // namespace tw
