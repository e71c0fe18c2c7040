// Test-only helpers: temporary trees and xorriso-made images, and a small
// byte-level writer for images that no tool would produce.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/tempdir.h"
#include "iso/reader.h"

namespace tw::iso::test {

using tw::test::TempDir;

using tw::test::makeIso;
using tw::test::readFile;
using tw::test::writeFile;
// What zero-copy delivery of the stream sends: its extent, up to where the
// image file ends. Small reads on purpose, so that many are needed.
std::string readExtent(const FileStream& s);

// --- byte-level writer -------------------------------------------------------

std::string both32(uint32_t v);
std::string both16(uint16_t v);
std::string both32(uint32_t le, uint32_t be);  // halves that may disagree

// The identifiers of a directory's "." and ".." records.
inline const std::string kSelf(1, '\0');
inline const std::string kParent(1, '\1');

using Stamp = std::array<uint8_t, 7>;
inline constexpr Stamp kStamp = {120, 6, 15, 12, 30, 45, 0};  // 2020-06-15 12:30:45 UTC

struct Rec {
  Rec(std::string id, uint32_t extent, uint32_t size, uint8_t flags, std::string su = "", Stamp time = kStamp)
      : id(std::move(id)), extent(extent), size(size), flags(flags), su(std::move(su)), time(time) {}
  std::string id;  // "\0" self, "\1" parent
  uint32_t extent;
  uint32_t size;
  uint8_t flags;   // 2: directory
  std::string su;  // system use bytes
  Stamp time;
};
std::string record(const Rec& r);

// System use entries.
std::string sp(uint8_t skip = 0, uint8_t b4 = 0xBE, uint8_t b5 = 0xEF);
std::string er(std::string_view id = "RRIP_1991A", uint8_t version = 1);
std::string nm(std::string_view name);
std::string px(uint32_t mode);
std::string ce(uint32_t block, uint32_t offset, uint32_t length);

// A volume descriptor sector; for types 1 and 2 a primary layout around root.
std::string descriptor(uint8_t type, std::string_view ident = "CD001", std::string_view root = "");

// An image being built: sectors placed anywhere, zero-filled between.
class Img {
 public:
  // Bytes at sector * 2048 + off.
  Img& put(uint64_t sector, std::string_view bytes, size_t off = 0);
  // Records packed into consecutive sectors starting at sector, each sector's
  // records from byte 0; a record that does not fit starts the next sector.
  Img& dir(uint64_t sector, const std::vector<std::string>& records);
  // A directory of `size` bytes at sector, packed as dir() packs it: its
  // "." record (with selfSu), its ".." record (pointing at parent; readers
  // never look into it) and kids. Loops are made by pointing kids back.
  Img& directory(uint32_t sector, const std::vector<std::string>& kids, uint32_t size = 2048,
                 std::string selfSu = "", uint32_t parent = 20);
  const std::string& bytes() const { return data_; }
  std::string& bytes() { return data_; }
  // Written to a file in dir; returns its path.
  std::string save(const TempDir& dir, std::string_view name = "t.iso") const;

 private:
  std::string data_;
};

// The usual frame: primary descriptor at 16 with its root at sector 20 of
// rootSize bytes, terminator at 17. The root directory itself is the
// caller's to place.
Img standardImage(uint32_t rootSize = 2048);

// The standard frame whose root holds one directory, SUB, recorded at the
// root's own extent: /SUB/SUB/... goes on for ever.
Img loopImage();
// The standard frame whose root directory holds `files` one-letter file
// records (A to Y in turn, the last one Z), about 60 to a sector.
Img wideImage(uint32_t files);

}  // namespace tw::iso::test
