/*
 * Pins the content type that detectContentType derives from the first bytes of some data. One test
 * runs a table of signatures, near misses and plain text through it, and the other checks where
 * the inspected range ends. Near misses matter as much as hits: they must fall back to plain text,
 * or to application/octet-stream when they hold binary bytes.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::http {
namespace {

using namespace std::string_literals;

// data is a std::string rather than a C string because many signatures contain NUL bytes.
struct SniffCase {
  std::string data;
  std::string want;
};

TEST(DetectContentType, Table) {
  const std::string html = "text/html; charset=utf-8";
  const std::string text = "text/plain; charset=utf-8";
  const std::string bin = "application/octet-stream";
  // A box of 24 bytes (0x18): size, "ftyp", major brand "isom", a minor version, then the brands
  // "isom" and "mp41". The last one is what makes it video/mp4.
  std::string ftyp = "\x00\x00\x00\x18"s + "ftyp" + "isom" + "\x00\x00\x02\x00"s + "isom" + "mp41";
  // Puts "LP" at offset 34, after filler bytes that would otherwise make the data octet-stream.
  std::string eot(34, '\x01');
  eot += "LP";
  // Literals with a NUL need the s suffix, or they would end at that NUL. Some are split in two
  // because a hex escape takes in every hex digit after it: "\x10" followed directly by "AIFF"
  // would swallow the "A" and "F" too.
  const SniffCase cases[] = {
      {"", text},
      {" \t\r\n\x0c", text},
      {"Hello, world.\n", text},
      {"caf\xc3\xa9", text},
      {"\x00"s, bin},
      {"abc\x1b[0m", text},
      {"abc\x01", bin},
      // HTML tags: any letter case, leading white space, then a space or ">".
      {"<!DOCTYPE HTML><p>", html},
      {"<!doctype html>", html},
      {"  \n<html><body>", html},
      {"<HeAd >", html},
      {"<b>bold</b>", html},
      {"<br>", html},
      {"<!-- x -->", html},
      {"<Bold>", text},
      {"<html", text},
      {"<h1\tx", text},
      {"\n<?xml version='1.0'?>", "text/xml; charset=utf-8"},
      {"<?XML", text},
      {"%PDF-1.4", "application/pdf"},
      {" %PDF-1.4", text},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xFE\xFF\x00"s, bin},
      {"\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFx", text},
      {"\x00\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00"s, "image/x-icon"},
      {"BMxxxx", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a...", "image/gif"},
      {"GIF88a", text},
      {"RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"OggS\x01"s, bin},
      {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"RIFF\x00\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x1A\x45\xDF\xA3"s, "video/webm"},
      {eot, "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"s, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x02"s, bin},
      {"\x00"
       "asm\x01"s,
       "application/wasm"},
      // MP4: an "ftyp" box whose brands (not the minor version) include mp4*.
      {ftyp, "video/mp4"},
      {"\x00\x00\x00\x0C"
       "ftypmp42"s,
       "video/mp4"},
      {"\x00\x00\x00\x10"
       "ftypisom"
       "mp41"s,
       bin},  // mp41 is the minor version
      {"\x00\x00\x00\x14"
       "ftypisom"
       "mp41"s,
       bin},  // box longer than the data
      {"\x00\x00\x00\x0E"
       "ftypmp42\x00\x00"s,
       bin},  // size not a multiple of 4
      {"\x00\x00\x00\x08"
       "ftypmp42"s,
       bin},  // box too small to hold a brand
      {"\x00\x00\x00\x0C"
       "ftypmp42"s,
       "video/mp4"},
  };
  for (const auto& c : cases) {
    // PrintToString shows unprintable bytes as escapes, so a failing binary case can be
    // recognised.
    EXPECT_EQ(detectContentType(c.data), c.want) << "data " << ::testing::PrintToString(c.data);
  }
}

TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
  // The NUL appended here has index kSniffLen, one past the range, so the data is still text.
  // Written over the last byte in range, it turns the answer to octet-stream. In the tag case the
  // string is one byte longer than the limit, so just the closing ">" is cut off, and "<html"
  // without it is no tag.
  std::string s(kSniffLen, 'a');
  EXPECT_EQ(detectContentType(s + "\x00"s), "text/plain; charset=utf-8");
  s.back() = '\x00';
  EXPECT_EQ(detectContentType(s), "application/octet-stream");
  // A tag that starts before the limit but ends after it is not seen.
  EXPECT_EQ(detectContentType(std::string(kSniffLen - 5, ' ') + "<html>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tw::http
