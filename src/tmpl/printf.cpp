// printf over Values: verbs, flags, width and precision, and the error texts
// for verbs that do not fit the operand.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/quote.h"
#include "base/unicode.h"
#include "tmpl/format.h"
#include "tmpl/tmpl.h"

namespace tw::tmpl {

namespace {

// One parsed directive. The parser fills it and the fmt functions take it by const reference,
// because a container passes the same Spec on to each of its elements; a function that needs other
// flags works on a copy.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  bool plusV = false;  // %+v: field names in records, no forced signs
  // -1 means not given. For the precision this differs from 0: "%.0f" rounds to a whole number,
  // while "%f" falls back to six decimals.
  int width = -1, prec = -1;
  char verb = 'v';
};

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as
// one and columns line up by characters rather than bytes.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

// Pads `body` to the width; zero padding goes after a sign or 0x prefix.
void padded(std::string& out, const Spec& sp, std::string_view body, bool numeric) {
  size_t n = runeCount(body);
  // An unset width (-1) becomes 0, so the test below then returns the body as it is.
  size_t w = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
  if (n >= w) {
    out += body;
    return;
  }
  size_t fill = w - n;
  // Left alignment is tested before zero padding, as zeros on the right would change a number's
  // value.
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero) {
    // With width 6, "-42" splits after the sign and gives "-00042"; with width 8, "0x2a" splits
    // after the prefix and gives "0x00002a". Text that is not numeric keeps signLen at 0, so its
    // zeros go in front of everything.
    size_t signLen = 0;
    if (numeric) {
      if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) signLen = 1;
      if (body.substr(signLen, 2) == "0x" || body.substr(signLen, 2) == "0X") signLen += 2;
    }
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Writes the error text in place of the operand, with its kind and value, such as "%!d(<nil>)" for
// nil. It goes straight to the output, so width and flags have no effect on it.
void badVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  if (v.isNil()) {
    out += "<nil>";
  } else {
    out += kindName(v.kind());
    out += '=';
    appendText(out, v);
  }
  out += ')';
}

// Builds the sign, the base prefix and the digits separately, then leaves the width to padded,
// which finds the sign and a 0x prefix again in the finished text.
void fmtInteger(std::string& out, const Spec& sp, int64_t i) {
  std::string body;
  bool neg = i < 0;
  // The magnitude is taken in unsigned arithmetic because the lowest int64_t has no positive
  // counterpart; negating it as signed would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  int base = 10;
  const char* digitsSet = "0123456789abcdefghijklmnopqrstuvwxyz";
  switch (sp.verb) {
    case 'b': base = 2; break;
    case 'o':
    case 'O': base = 8; break;
    case 'x': base = 16; break;
    case 'X':
      base = 16;
      digitsSet = "0123456789ABCDEF";
      break;
    default: break;
  }
  // Base 2 needs the most room, 64 digits for a full uint64_t. Digits come out lowest first and
  // are reversed below.
  char buf[70];
  int n = 0;
  // The body runs at least once, so zero still yields the digit "0".
  do {
    buf[n++] = digitsSet[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u);
  std::string digits;
  for (int k = n - 1; k >= 0; k--) digits += buf[k];
  // An explicit precision is a minimum digit count; precision 0 prints 0 as nothing.
  if (sp.prec >= 0) {
    if (sp.prec == 0 && i == 0) digits.clear();
    while (digits.size() < static_cast<size_t>(sp.prec)) digits.insert(digits.begin(), '0');
  }
  if (neg)
    body += '-';
  else if (sp.plus)
    body += '+';
  else if (sp.space)
    body += ' ';
  if (sp.verb == 'O') body += "0o";
  if (sp.sharp) {
    if (sp.verb == 'x') body += "0x";
    if (sp.verb == 'X') body += "0X";
    if (sp.verb == 'b') body += "0b";
    // The octal prefix is added only when the digits do not already start with 0: 8 gives "010",
    // zero stays "0", and "%#.3o" of 8 is "010" from the precision alone.
    if (sp.verb == 'o' && (digits.empty() || digits[0] != '0')) body += '0';
  }
  body += digits;
  Spec s2 = sp;
  // A precision turns zero padding off: "%08.3d" of 42 gives five spaces and "042".
  if (sp.prec >= 0) s2.zero = false;
  padded(out, s2, body, true);
}

// Non-finite values are handled first. Finite ones get their digits from appendShortestG or
// snprintf, then a sign if a flag asks for one, then padding.
void fmtFloat(std::string& out, const Spec& sp, double d) {
  std::string body;
  if (std::isnan(d) || std::isinf(d)) {
    if (std::isnan(d))
      body = sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN";
    else if (d > 0)
      body = sp.plus ? "+Inf" : sp.space ? " Inf" : "+Inf";
    else
      body = "-Inf";
    // Infinities and NaN are never zero padded.
    Spec s2 = sp;
    s2.zero = false;
    padded(out, s2, body, false);
    return;
  }
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  // Without a precision, g and v take the shortest form; a given precision, or any other verb,
  // goes through snprintf.
  if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
    appendShortestG(body, d, verb == 'G' ? 'E' : 'e');
  } else {
    char fmt[16];
    char v = verb == 'F' ? 'f' : verb;
    // Builds a C format such as "%.6f" at run time. The parser caps precision at 1000000, so the
    // longest result, "%#.1000000f", fits in 16 bytes.
    std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sp.sharp ? "#" : "", sp.prec < 0 ? 6 : sp.prec, v);
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, d);
    if (n < 0) n = 0;
    // snprintf returns the full length even when it cut the text, so a long result is printed
    // again into a buffer of the right size. For example, 1e308 with "%.300f" needs 610
    // characters. The extra byte holds the terminator and is not copied to the body.
    if (n >= static_cast<int>(sizeof buf)) {
      std::string big(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(big.data(), big.size(), fmt, d);
      body.assign(big.data(), static_cast<size_t>(n));
    } else {
      body.assign(buf, static_cast<size_t>(n));
    }
  }
  // A negative number already carries its minus; the plus flag wins over the space flag for the
  // rest.
  if (body[0] != '-') {
    if (sp.plus)
      body.insert(body.begin(), '+');
    else if (sp.space)
      body.insert(body.begin(), ' ');
  }
  padded(out, sp, body, true);
}

// Borrows the escaping of quote and swaps the outer quotes. Out-of-range values and surrogates,
// which are not characters, become U+FFFD first.
void quoteRune(std::string& out, int64_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) r = 0xFFFD;
  std::string ch;
  appendRune(ch, static_cast<char32_t>(r));
  std::string q = quote(ch);
  std::string inner = q.substr(1, q.size() - 2);
  // The two quote marks trade roles: a double quote needs no backslash between single quotes,
  // while a single quote now does.
  if (inner == "\\\"") inner = "\"";
  if (inner == "'") inner = "\\'";
  out += '\'';
  out += inner;
  out += '\'';
}

void fmtValue(std::string& out, const Spec& sp, const Value& v);

void fmtString(std::string& out, const Spec& sp, std::string_view s) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      if (sp.prec >= 0) {
        // Precision cuts the text to that many characters.
        size_t i = 0, n = 0;
        // decodeRune advances i past a whole character, so the cut never splits one: "%.2s" of
        // "héllo" keeps "hé", three bytes.
        while (i < s.size() && n < static_cast<size_t>(sp.prec)) {
          decodeRune(s, i);
          n++;
        }
        s = s.substr(0, i);
      }
      padded(out, sp, s, false);
      return;
    }
    case 'q': padded(out, sp, quote(s), false); return;
    case 'x':
    case 'X': {
      const char* hex = sp.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      size_t n = s.size();
      // For hex the precision counts input bytes, not characters or hex digits.
      if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < n) n = static_cast<size_t>(sp.prec);
      std::string body;
      for (size_t i = 0; i < n; i++) {
        if (sp.space && i) body += ' ';
        // The prefix appears once, or before each byte when they are spaced: "hi" gives "0x6869"
        // with "%#x" and "0x68 0x69" with "%# x".
        if (sp.sharp && (i == 0 || sp.space)) body += sp.verb == 'x' ? "0x" : "0X";
        unsigned char c = static_cast<unsigned char>(s[i]);
        body += hex[c >> 4];
        body += hex[c & 15];
      }
      padded(out, sp, body, false);
      return;
    }
    default: badVerb(out, sp.verb, Value(s)); return;
  }
}

// Picks the formatter by kind first and verb second, and calls itself for the elements of
// containers. Verbs that do not suit the kind end in badVerb, so a mismatch shows in the output
// and does not stop the formatting.
void fmtValue(std::string& out, const Spec& sp, const Value& v) {
  switch (v.kind()) {
    case Kind::Nil:
      if (sp.verb == 'v')
        padded(out, sp, "<nil>", false);
      else
        badVerb(out, sp.verb, v);
      return;
    case Kind::Bool:
      if (sp.verb == 'v' || sp.verb == 't')
        padded(out, sp, v.asBool() ? "true" : "false", false);
      else
        badVerb(out, sp.verb, v);
      return;
    case Kind::Int:
      switch (sp.verb) {
        case 'v':
        case 'd':
        case 'b':
        case 'o':
        case 'O':
        case 'x':
        case 'X': fmtInteger(out, sp, v.asInt()); return;
        case 'c': {
          std::string ch;
          int64_t r = v.asInt();
          appendRune(ch, r < 0 || r > 0x10FFFF ? kReplacementChar : static_cast<char32_t>(r));
          padded(out, sp, ch, false);
          return;
        }
        case 'q': {
          std::string q;
          quoteRune(q, v.asInt());
          padded(out, sp, q, false);
          return;
        }
        case 'U': {
          char buf[32];
          std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(v.asInt()));
          padded(out, sp, buf, false);
          return;
        }
        default: badVerb(out, sp.verb, v); return;
      }
    case Kind::Double:
      switch (sp.verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': fmtFloat(out, sp, v.asDouble()); return;
        default: badVerb(out, sp.verb, v); return;
      }
    case Kind::String: fmtString(out, sp, v.asString()); return;
    case Kind::Time:
      // Times print through their text form, like any value with a String method.
      if (sp.verb == 'v' || sp.verb == 's' || sp.verb == 'q' || sp.verb == 'x' || sp.verb == 'X') {
        Spec s2 = sp;
        if (s2.verb == 'v') s2.verb = 's';
        fmtString(out, s2, toText(v));
      } else {
        badVerb(out, sp.verb, v);
      }
      return;
    case Kind::List:
    case Kind::Map:
    case Kind::Record: {
      // Containers apply the verb to each element; the width applies per element too.
      if (v.kind() == Kind::List) {
        out += '[';
        bool first = true;
        // Each element gets the unchanged Spec, so "%3d" of the list 1, 2 gives "[  1   2]".
        v.forEachItem([&](const Value& e) {
          if (!first) out += ' ';
          first = false;
          fmtValue(out, sp, e);
        });
        out += ']';
      } else if (v.kind() == Kind::Map) {
        out += "map[";
        bool first = true;
        for (const auto& e : v.entries()) {
          if (!first) out += ' ';
          first = false;
          // Keys are formatted as strings with the same verb, so "%d" on a map reports each key as
          // a bad verb even when the values are integers.
          fmtString(out, sp, e.first);
          out += ':';
          fmtValue(out, sp, e.second);
        }
        out += ']';
      } else {
        out += '{';
        bool first = true;
        for (const auto& e : v.fields()) {
          if (!first) out += ' ';
          first = false;
          if (sp.plusV) {
            out += e.first;
            out += ':';
          }
          fmtValue(out, sp, e.second);
        }
        out += '}';
      }
      return;
    }
  }
}

}  // namespace

// Copies plain text up to each '%', then reads flags, width, precision and verb in that order.
// Arguments are taken left to right through argi, including those used by '*'. Errors are written
// into the result and parsing goes on.
std::string sprintf(std::string_view f, std::span<const Value> args) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < f.size(); i++) {
      char c = f[i];
      if (c == '-') {
        // '-' cancels '0' in either order: here it clears an earlier zero, and a later '0' is
        // ignored while minus is set.
        sp.minus = true;
        sp.zero = false;
      } else if (c == '+')
        sp.plus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = !sp.minus;
      else
        break;
    }
    // Reads a number or '*' into dst, and leaves dst alone if neither is there. The address of dst
    // tells width from precision, which treat negative values and errors differently.
    auto number = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        i++;
        if (argi < args.size() && args[argi].kind() == Kind::Int) {
          int64_t n = args[argi++].asInt();
          // The bound is checked before narrowing, so the cast to int and the negation below
          // cannot overflow. The argument has already been consumed.
          if (n > 1000000 || n < -1000000) {
            out += "%!(BADWIDTH)";
            return;
          }
          dst = static_cast<int>(n);
          // A negative width from '*' means left alignment: -5 acts like "%-5". A negative
          // precision counts as not given.
          if (dst < 0 && &dst == &sp.width) {
            sp.minus = true;
            sp.zero = false;
            dst = -dst;
          } else if (dst < 0) {
            dst = -1;
          }
        } else {
          // An argument of the wrong kind is still used up, so the verb takes the one after it.
          if (argi < args.size()) argi++;
          out += &dst == &sp.width ? "%!(BADWIDTH)" : "%!(BADPREC)";
        }
        return;
      }
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        int64_t n = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          // n stops growing once it passes the limit, which prevents overflow, but the remaining
          // digits are still skipped so that the verb is found after them.
          if (n <= 1000000) n = n * 10 + (f[i] - '0');
          i++;
        }
        // A width beyond any sensible page would only exhaust memory.
        if (n > 1000000)
          out += &dst == &sp.width ? "%!(BADWIDTH)" : "%!(BADPREC)";
        else
          dst = static_cast<int>(n);
      }
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      i++;
      // A dot without digits means precision 0, so "%.f" equals "%.0f".
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Keeps the start of the verb so that a multi-byte one can be echoed whole in the error text.
    size_t vi = i;
    char32_t verb = decodeRune(f, i);
    // "%%" takes no argument for the verb.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (verb >= 0x80) {
      out += "%!";
      out.append(f.substr(vi, i - vi));
      out += "(BADVERB)";
      continue;
    }
    sp.verb = static_cast<char>(verb);
    // Moving the flag keeps numbers unsigned under "%+v", while records at any depth still print
    // their field names.
    if (sp.verb == 'v' && sp.plus) {
      sp.plus = false;
      sp.plusV = true;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    fmtValue(out, sp, args[argi++]);
  }
  // Leftover arguments are listed once at the end, nil without a kind.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      if (args[k].isNil()) {
        out += "<nil>";
        continue;
      }
      out += kindName(args[k].kind());
      out += '=';
      appendText(out, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace tw::tmpl
