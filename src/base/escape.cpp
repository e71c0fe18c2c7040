#include "base/escape.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/hex.h"

namespace tw {

std::string percentEncode(std::string_view s, const KeptBytes& keep) {
  std::string out;
  appendPercentEncoded(out, s, keep);
  return out;
}

void appendPercentEncoded(std::string& out, std::string_view s, const KeptBytes& keep) {
  // Written through a pointer into room for the worst case (every byte
  // escaped), then cut to what was written: pages call this on every row.
  const size_t at = out.size();
  out.resize(at + 3 * s.size());
  char* w = out.data() + at;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (keep.has(c)) {
      *w++ = ch;
    } else {
      w[0] = '%';
      w[1] = kHexUpper[c >> 4];
      w[2] = kHexUpper[c & 15];
      w += 3;
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // What lies before the next escape goes in as one piece.
    size_t pct = s.find('%', i);
    if (pct == std::string_view::npos) pct = s.size();
    out.append(s.data() + i, pct - i);
    if (pct == s.size()) break;
    if (pct + 2 >= s.size()) return false;
    int h = hexValue(s[pct + 1]), l = hexValue(s[pct + 2]);
    if (h < 0 || l < 0) return false;
    out += static_cast<char>(h * 16 + l);
    i = pct + 3;
  }
  return true;
}

namespace {

// The bytes one form of HTML escaping replaces, as a table for the scan.
template <bool Nul, bool Plus>
constexpr std::array<bool, 256> kHtmlSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'&', '<', '>', '"', '\''}) t[c] = true;
  t[0] = Nul;
  t['+'] = Plus;
  return t;
}();

// The scan of HTML escaping, one instance per form. Most printed text has
// nothing to replace, so the scan is the whole cost of escaping it: sixteen
// bytes are tested at a time where the processor allows.
template <bool Nul, bool Plus>
size_t specialAt(std::string_view s) {
  size_t i = 0;
#if defined(__SSE2__)
  const char* p = s.data();
  const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'),
                quot = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\''), nul = _mm_set1_epi8(0),
                plus = _mm_set1_epi8('+');
  auto hits = [&](size_t at) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, lt)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, quot)));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, apos));
    if constexpr (Nul) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, nul));
    if constexpr (Plus) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, plus));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  const size_t n = s.size();
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      if (unsigned bits = hits(i)) return i + static_cast<size_t>(__builtin_ctz(bits));
    }
    // The last sixteen bytes, overlapping what was clean already, take the rest.
    if (i == n) return n;
    unsigned bits = hits(n - 16);
    return bits ? n - 16 + static_cast<size_t>(__builtin_ctz(bits)) : n;
  }
#endif
  const auto& special = kHtmlSpecial<Nul, Plus>;
  while (i < s.size() && !special[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

template <bool Nul, bool Plus>
void appendEscaped(std::string& out, std::string_view s) {
  size_t from = 0;
  for (size_t i = specialAt<Nul, Plus>(s); i < s.size(); i = from + specialAt<Nul, Plus>(s.substr(from))) {
    out.append(s.data() + from, i - from);
    out.append(htmlEntity(s[i]));
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

}  // namespace

size_t htmlSpecialAt(std::string_view s, HtmlEscaping how) {
  if (how.nul) return how.plus ? specialAt<true, true>(s) : specialAt<true, false>(s);
  return how.plus ? specialAt<false, true>(s) : specialAt<false, false>(s);
}

void appendHtmlEscaped(std::string& out, std::string_view s, HtmlEscaping how) {
  if (how.nul) return how.plus ? appendEscaped<true, true>(out, s) : appendEscaped<true, false>(out, s);
  return how.plus ? appendEscaped<false, true>(out, s) : appendEscaped<false, false>(out, s);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendHtmlEscaped(out, s);
  return out;
}

}  // namespace tw
