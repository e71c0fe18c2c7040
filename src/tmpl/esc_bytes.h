// What the escapers share (internal): the per-byte replacement tables they
// are built from, and the ASCII class they all test.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tw::tmpl::esc {

// Replacement per byte, and a compact flag per byte for the scan that finds
// the first one to replace.
struct ByteTable {
  std::array<std::string_view, 256> r{};
  std::array<uint8_t, 256> hit{};
  constexpr void set(int c, std::string_view v) {
    r[c] = v;
    hit[c] = 1;
  }
};

}  // namespace tw::tmpl::esc
