/*
 * Splits a pattern into chunks, each a run of stars followed by star-free text, and fits them to
 * the name from left to right. globMatch takes a chunk with scanChunk and tries it with
 * matchChunk, first where the name now begins and then, after a star, at later positions. Once a
 * chunk is placed and the loop goes on, its place is not reconsidered. A mismatch still leads
 * through the rest of the pattern, so that a malformed one is reported whatever the name is.
 */
#include "base/glob.h"

#include "base/unicode.h"

namespace tw {

namespace {

// Glob matching, chunk by chunk.
bool scanChunk(std::string_view& pattern, std::string_view& chunk) {
  // For "a*b" the first call gives chunk "a" without a star and leaves "*b"; the second gives "b"
  // with one.
  bool star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) i++;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return star;
}

bool getEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  size_t n = 0, w = 0;
  if (!validRuneAt(chunk, 0, &w)) return false;
  r = decodeRune(chunk, n);
  chunk.remove_prefix(n);
  // A class must still be closed, so running out of chunk here is malformed. Success therefore
  // guarantees the caller a chunk[0] to read.
  return !chunk.empty();
}

// Matches chunk at the start of s; rest gets what is left. bad on a malformed chunk.
bool matchChunk(std::string_view chunk, std::string_view s, std::string_view& rest, bool& bad) {
  // After a mismatch the loop keeps walking the chunk for its syntax alone and no longer reads s.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          size_t n = 0;
          r = decodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // The first item cannot be the closing bracket: "[]" and "[^]" go on to getEsc, which
          // refuses it.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!getEsc(chunk, lo)) {
            bad = true;
            return false;
          }
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!getEsc(chunk, hi)) {
              bad = true;
              return false;
            }
          }
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == '/') failed = true;
          size_t n = 0;
          decodeRune(s, n);
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) {
          bad = true;
          return false;
        }
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view name, bool* badOut) {
  bool bad = false;
  auto result = [&](bool m) {
    if (badOut) *badOut = bad;
    return bad ? false : m;
  };
  while (!pattern.empty()) {
    std::string_view chunk;
    bool star = scanChunk(pattern, chunk);
    if (star && chunk.empty()) return result(name.find('/') == std::string_view::npos);
    std::string_view t;
    bool ok = matchChunk(chunk, name, t, bad);
    // The last chunk must use up the name; an earlier one may leave a rest for the chunks after
    // it.
    if (ok && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (bad) return result(false);
    bool advanced = false;
    if (star) {
      // The star swallows i + 1 bytes here, as zero bytes were tried above. It stops at the first
      // '/', which it may not cross.
      for (size_t i = 0; i < name.size() && name[i] != '/'; i++) {
        ok = matchChunk(chunk, name.substr(i + 1), t, bad);
        if (ok) {
          // For "*.txt" on "a.txt.txt" the first fit leaves ".txt" over, so the search goes on to
          // the second, which ends the name.
          if (pattern.empty() && !t.empty()) continue;
          name = t;
          advanced = true;
          break;
        }
        if (bad) return result(false);
      }
    }
    if (advanced) continue;
    // No match; still report a malformed rest of the pattern.
    while (!pattern.empty()) {
      scanChunk(pattern, chunk);
      std::string_view r;
      matchChunk(chunk, "", r, bad);
      if (bad) return result(false);
    }
    return result(false);
  }
  return result(name.empty());
}

}  // namespace tw
