/*
 * Builds small ISO 9660 images in memory for tests. Byte-level helpers encode numbers, directory
 * records and system-use entries as strings, which the image methods then place at 2048-byte
 * sector positions, growing the image as needed. The ready-made images start from a volume
 * descriptor whose root record points at sector 20, so a directory has to be written there
 * afterwards.
 */
#include "unit/iso/testutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tw::iso::test {

namespace fs = std::filesystem;

// The seven-byte buffer forces repeated reads at advancing offsets. If the file ends early the
// result is shorter than the stream's length, so callers can see the truncation.
std::string readExtent(const FileStream& s) {
  std::string out;
  char buf[7];
  while (out.size() < s.length()) {
    size_t want = std::min<uint64_t>(sizeof buf, s.length() - out.size());
    ssize_t n = ::pread(s.fd(), buf, want, static_cast<off_t>(s.offset() + out.size()));
    if (n < 0) {
      ADD_FAILURE() << "pread: " << errno;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Little-endian half first, then big-endian: 2048 gives 00 08 00 00 00 00 08 00. Separate
// arguments let a test make the halves disagree.
std::string both32(uint32_t le, uint32_t be) {
  std::string s(8, '\0');
  for (int i = 0; i < 4; ++i) {
    s[i] = char(le >> (8 * i));
    s[7 - i] = char(be >> (8 * i));
  }
  return s;
}
std::string both32(uint32_t v) { return both32(v, v); }

std::string both16(uint16_t v) { return {char(v & 0xFF), char(v >> 8), char(v >> 8), char(v & 0xFF)}; }

std::string record(const Rec& r) {
  std::string s(33, '\0');
  s.replace(2, 8, both32(r.extent));
  s.replace(10, 8, both32(r.size));
  for (int i = 0; i < 7; ++i) s[18 + i] = char(r.time[i]);
  s[25] = char(r.flags);
  s.replace(28, 4, both16(1));
  s[32] = char(r.id.size());
  s += r.id;
  // The fixed part is 33 bytes, so an even-length id needs a pad byte for the system-use data to
  // start at an even offset.
  if (r.id.size() % 2 == 0) s += '\0';
  s += r.su;
  // Set last, once the id, padding and system-use data are in; one byte holds at most 255.
  s[0] = char(s.size());
  return s;
}

static std::string entry(std::string_view sig, std::string_view body) {
  std::string s(sig);
  s += char(4 + body.size());
  s += char(1);
  s += body;
  return s;
}

std::string sp(uint8_t skip, uint8_t b4, uint8_t b5) {
  return entry("SP", std::string{char(b4), char(b5), char(skip)});
}

std::string er(std::string_view id, uint8_t version) {
  std::string body{char(id.size()), 0, 0, char(version)};
  body += id;
  return entry("ER", body);
}

std::string nm(std::string_view name) { return entry("NM", std::string(1, '\0') + std::string(name)); }

std::string px(uint32_t mode) { return entry("PX", both32(mode) + both32(1) + both32(0) + both32(0)); }

std::string ce(uint32_t block, uint32_t offset, uint32_t length) {
  return entry("CE", both32(block) + both32(offset) + both32(length));
}

// The ident needs at least five characters: a shorter one would shrink the string and shift every
// later field.
std::string descriptor(uint8_t type, std::string_view ident, std::string_view root) {
  std::string s(2048, '\0');
  s[0] = char(type);
  s.replace(1, 5, ident.substr(0, 5));
  s[6] = 1;
  if (type == 1 || type == 2) {
    s.replace(8, 32, std::string(32, ' '));
    s.replace(40, 32, std::string(32, ' '));
    s.replace(80, 8, both32(64));
    s.replace(120, 4, both16(1));
    s.replace(124, 4, both16(1));
    s.replace(128, 4, both16(2048));
    s.replace(132, 8, both32(10));
    s.replace(156, root.size(), root);
  }
  return s;
}

// Gaps are filled with zeros and existing bytes are overwritten in place, so sectors can be
// written in any order.
Img& Img::put(uint64_t sector, std::string_view bytes, size_t off) {
  size_t at = sector * 2048 + off;
  if (data_.size() < at + bytes.size()) data_.resize(at + bytes.size(), '\0');
  data_.replace(at, bytes.size(), bytes);
  return *this;
}

Img& Img::dir(uint64_t sector, const std::vector<std::string>& records) {
  size_t off = 0;
  for (const std::string& r : records) {
    // A record may not straddle sectors: after 60 records of 34 bytes (2040), the next starts a
    // new sector.
    if (off + r.size() > 2048) {
      ++sector;
      off = 0;
    }
    put(sector, r, off);
    off += r.size();
  }
  // Pad the last sector so the directory's sectors are all present.
  if (data_.size() < (sector + 1) * 2048) data_.resize((sector + 1) * 2048, '\0');
  return *this;
}

// The size is only recorded in the self entry, not checked against what the kids occupy.
Img& Img::directory(uint32_t sector, const std::vector<std::string>& kids, uint32_t size, std::string selfSu,
                    uint32_t parent) {
  std::vector<std::string> recs{record({kSelf, sector, size, 2, std::move(selfSu)}),
                                record({kParent, parent, 2048, 2})};
  recs.insert(recs.end(), kids.begin(), kids.end());
  return dir(sector, recs);
}

std::string Img::save(const TempDir& dir, std::string_view name) const {
  std::string p = dir / name;
  writeFile(p, data_);
  return p;
}

Img standardImage(uint32_t rootSize) {
  Img img;
  img.put(16, descriptor(1, "CD001", record({std::string(1, '\0'), 20, rootSize, 2})));
  img.put(17, descriptor(255));
  return img;
}

// SUB's extent is the root's own sector 20, so descending into it never reaches a bottom.
Img loopImage() {
  Img img = standardImage();
  img.directory(20, {record({"SUB", 20, 2048, 2})});
  return img;
}

Img wideImage(uint32_t files) {
  const uint32_t perSector = 2048 / 34;
  // Rounds up to whole sectors, counting the self and parent records: 100 files make 102 records,
  // hence two sectors, 4096 bytes.
  const uint32_t size = (files + 2 + perSector - 1) / perSector * 2048;
  Img img = standardImage(size);
  std::vector<std::string> recs{record({kSelf, 20, size, 2}), record({kParent, 20, size, 2})};
  // Names cycle through A to Y, leaving Z unique to the last file.
  for (uint32_t i = 0; i < files; ++i)
    recs.push_back(record({std::string(1, i + 1 == files ? 'Z' : char('A' + i % 25)), 0, 0, 0}));
  img.dir(20, recs);
  return img;
}

}  // namespace tw::iso::test
