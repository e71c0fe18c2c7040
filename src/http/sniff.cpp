#include "http/sniff.h"

#include <array>
#include <cstdint>

namespace tw::http {

namespace {

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Bytes that never occur in text (tab, LF, FF, CR and ESC are allowed).
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// An HTML tag: letters match in any case, and the tag must be followed by a
// space or ">" so that "<Bold" is not taken for "<B".
bool htmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); i++) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    if (t >= 'A' && t <= 'Z') d &= 0xDF;
    if (d != t) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// pat and mask have the same length; a zero mask byte matches anything.
bool masked(std::string_view data, std::string_view pat, std::string_view mask) {
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); i++) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  }
  return true;
}

bool startsWith(std::string_view data, std::string_view pre) { return data.substr(0, pre.size()) == pre; }

uint32_t be32(std::string_view d) {
  return (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) | (uint32_t(uint8_t(d[2])) << 8) |
         uint32_t(uint8_t(d[3]));
}

// An "ftyp" box at the start whose major or compatible brands include one
// beginning with "mp4"; the four bytes after the major brand are its minor
// version, not a brand.
bool isMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = be32(data);
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--",
};

struct Exact {
  std::string_view sig;
  std::string_view type;
};

struct Masked {
  std::string_view pat, mask;
  std::string_view type;
};

}  // namespace

std::string_view detectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t ws = 0;
  while (ws < data.size() && isWS(static_cast<unsigned char>(data[ws]))) ws++;
  std::string_view text = data.substr(ws);

  for (std::string_view tag : kHtmlTags) {
    if (htmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";

  // The rows below look at the bytes from the start, in this order: the first
  // match wins, so "RIFF" containers are told apart by their form type.
  static constexpr Masked kHead[] = {
      {"%PDF-", "\xFF\xFF\xFF\xFF\xFF", "application/pdf"},
      {"%!PS-Adobe-", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "application/postscript"},
      {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF", "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF", "image/x-icon"},
      {"BM", "\xFF\xFF", "image/bmp"},
      {"GIF87a", "\xFF\xFF\xFF\xFF\xFF\xFF", "image/gif"},
      {"GIF89a", "\xFF\xFF\xFF\xFF\xFF\xFF", "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
       "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "image/png"},
      {"\xFF\xD8\xFF", "\xFF\xFF\xFF", "image/jpeg"},
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3", "\xFF\xFF\xFF", "audio/mpeg"},
      {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"},
      {"RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
  };
  for (const Masked& m : kHead) {
    if (masked(data, m.pat, m.mask)) return m.type;
  }
  if (isMP4(data)) return "video/mp4";
  if (startsWith(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  // Embedded OpenType: the magic sits at offset 34, after the size fields.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";

  static constexpr Exact kTail[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00"
       "asm"sv,
       "application/wasm"},
  };
  for (const Exact& e : kTail) {
    if (startsWith(data, e.sig)) return e.type;
  }

  for (unsigned char c : text) {
    if (isBinary(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tw::http
