/*
 * Splits template source into a flat token list for lex(). The lexer alternates between two modes:
 * lexText copies literal text up to the next "{{" and handles comments whole, then lexInside
 * tokenizes one action up to its closing "}}". Both move the shared cursor pos_ and return false
 * to stop. The list ends with an Eof token on every path; on bad input an Error token carrying the
 * message comes right before it. Line numbers are counted as tokens are emitted, so tokens must be
 * emitted in source order.
 */
#include "tmpl/lex.h"

#include <cctype>

#include "base/quote.h"
#include "base/unicode.h"

namespace tw::tmpl {

namespace {

bool isSpaceC(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as word characters, which keeps UTF-8 names in one piece without
// decoding them. The parameter is unsigned because std::isalnum is undefined for negative values
// other than EOF.
bool isAlnumC(unsigned char c) { return c == '_' || std::isalnum(c) || c >= 0x80; }

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  std::vector<Tok> run() {
    while (lexText()) {
    }
    // A member is not moved implicitly on return. The move leaves the lexer spent, so run() is for
    // one call per object.
    return std::move(toks_);
  }

 private:
  // Only a view: the source must outlive run(). Tokens copy their text and don't depend on it
  // afterwards.
  std::string_view in_;
  size_t pos_ = 0;
  std::vector<Tok> toks_;
  // Line and column of the last token emitted, kept incrementally.
  int line_ = 1;
  size_t lineStart_ = 0;
  size_t scanned_ = 0;
  int parenDepth_ = 0;

  // Counts newlines between the last position and p, so each byte is scanned once over the whole
  // run. It can't go back: a position before lineStart_ would give a wrong column.
  void advanceTo(size_t p) {
    for (; scanned_ < p; scanned_++)
      if (in_[scanned_] == '\n') {
        line_++;
        lineStart_ = scanned_ + 1;
      }
  }
  void emit(T t, std::string_view v, size_t at) {
    advanceTo(at);
    // Lines count from 1, columns from 0 and in bytes.
    toks_.push_back(Tok{t, std::string(v), line_, static_cast<int>(at - lineStart_)});
  }
  bool fail(const std::string& msg, size_t at) {
    emit(T::Error, msg, at);
    emit(T::Eof, "", in_.size());
    return false;
  }

  // Recognizes "}}" or the four-byte trimming form, whitespace then "-}}", and sets *trim either
  // way. The whitespace is required, so "x-}}" does not trim. p may equal the input size but not
  // exceed it, as substr would throw.
  bool atRightDelim(size_t p, bool* trim) const {
    if (p + 3 < in_.size() + 1 && p + 1 < in_.size() && isSpaceC(in_[p]) && in_[p + 1] == '-' &&
        in_.substr(p + 2, 2) == "}}") {
      *trim = true;
      return true;
    }
    *trim = false;
    return in_.substr(p, 2) == "}}";
  }

  // Text up to the next action; false at the end of input or on an error.
  bool lexText() {
    size_t d = in_.find("{{", pos_);
    if (d == std::string_view::npos) {
      if (pos_ < in_.size()) emit(T::Text, in_.substr(pos_), pos_);
      emit(T::Eof, "", in_.size());
      return false;
    }
    size_t textEnd = d;
    // The dash trims only when whitespace follows it, so "{{-3}}" still holds the number -3.
    bool leftTrim = d + 3 <= in_.size() && in_[d + 2] == '-' && d + 3 < in_.size() && isSpaceC(in_[d + 3]);
    // Stops at pos_, so trimming never reaches back into the previous action. A text that becomes
    // empty gives no token.
    if (leftTrim)
      while (textEnd > pos_ && isSpaceC(in_[textEnd - 1])) textEnd--;
    if (textEnd > pos_) emit(T::Text, in_.substr(pos_, textEnd - pos_), pos_);
    pos_ = d + 2 + (leftTrim ? 2 : 0);
    // Comments: {{/* ... */}} with optional trim markers.
    size_t p = pos_;
    if (in_.substr(p, 2) == "/*") {
      size_t e = in_.find("*/", p + 2);
      if (e == std::string_view::npos) return fail("unclosed comment", d);
      size_t after = e + 2;
      bool trim;
      if (!atRightDelim(after, &trim)) return fail("comment ends before closing delimiter", d);
      emit(T::Comment, in_.substr(p, after - p), d);
      pos_ = after + (trim ? 4 : 2);
      if (trim)
        while (pos_ < in_.size() && isSpaceC(in_[pos_])) pos_++;
      return true;
    }
    emit(T::LeftDelim, "{{", d);
    return lexInside();
  }

  bool lexInside() {
    parenDepth_ = 0;
    for (;;) {
      bool trim;
      // Tested before whitespace and numbers, otherwise the " -" of a trimming delimiter would be
      // read as a space and a sign.
      if (atRightDelim(pos_, &trim)) {
        if (parenDepth_ > 0) return fail("unclosed left paren", pos_);
        // Skips the trim marker so that the token's position is that of the braces.
        size_t at = pos_ + (trim ? 2 : 0);
        emit(T::RightDelim, "}}", at);
        pos_ = at + 2;
        if (trim)
          while (pos_ < in_.size() && isSpaceC(in_[pos_])) pos_++;
        return true;
      }
      if (pos_ >= in_.size()) return fail("unclosed action", pos_);
      char c = in_[pos_];
      size_t s = pos_;
      if (isSpaceC(c)) {
        while (pos_ < in_.size() && isSpaceC(in_[pos_])) {
          bool t2;
          // Leaves the last whitespace byte to a trimming delimiter: in "x  -}}" the first space
          // becomes a Space token and the second belongs to the delimiter.
          if (atRightDelim(pos_, &t2) && t2) break;
          pos_++;
        }
        if (pos_ > s) emit(T::Space, in_.substr(s, pos_ - s), s);
        continue;
      }
      switch (c) {
        case '|':
          pos_++;
          emit(T::Pipe, "|", s);
          continue;
        case '(':
          pos_++;
          parenDepth_++;
          emit(T::LeftParen, "(", s);
          continue;
        case ')':
          pos_++;
          if (--parenDepth_ < 0) return fail("unexpected right paren", s);
          emit(T::RightParen, ")", s);
          continue;
        case ':':
          if (in_.substr(pos_, 2) != ":=") return fail("expected :=", s);
          pos_ += 2;
          emit(T::Declare, ":=", s);
          continue;
        case '=':
          pos_++;
          emit(T::Assign, "=", s);
          continue;
        case '"': {
          pos_++;
          for (;;) {
            if (pos_ >= in_.size() || in_[pos_] == '\n') return fail("unterminated quoted string", s);
            char q = in_[pos_++];
            // A backslash takes the next character with it, so \" doesn't end the string. The
            // token keeps its quotes and escapes undecoded.
            if (q == '\\') {
              if (pos_ >= in_.size() || in_[pos_] == '\n') return fail("unterminated quoted string", s);
              pos_++;
            } else if (q == '"') {
              break;
            }
          }
          emit(T::String, in_.substr(s, pos_ - s), s);
          continue;
        }
        // Raw strings have no escapes and may span lines.
        case '`': {
          size_t e = in_.find('`', pos_ + 1);
          if (e == std::string_view::npos) return fail("unterminated raw quoted string", s);
          pos_ = e + 1;
          emit(T::RawString, in_.substr(s, pos_ - s), s);
          continue;
        }
        case '\'': {
          pos_++;
          for (;;) {
            if (pos_ >= in_.size() || in_[pos_] == '\n') return fail("unterminated character constant", s);
            char q = in_[pos_++];
            if (q == '\\') {
              if (pos_ >= in_.size() || in_[pos_] == '\n') return fail("unterminated character constant", s);
              pos_++;
            } else if (q == '\'') {
              break;
            }
          }
          emit(T::CharConst, in_.substr(s, pos_ - s), s);
          continue;
        }
        case '$': {
          // A lone "$" is a valid Variable token too.
          pos_++;
          while (pos_ < in_.size() && isAlnumC(static_cast<unsigned char>(in_[pos_]))) pos_++;
          emit(T::Variable, in_.substr(s, pos_ - s), s);
          if (!atTerminator()) return badChar();
          continue;
        }
        case '.':
          // Digits are also word characters, so ".5" must be caught here before it is taken for a
          // field.
          if (pos_ + 1 < in_.size() && in_[pos_ + 1] >= '0' && in_[pos_ + 1] <= '9') {
            if (!lexNumber()) return false;
            continue;
          }
          pos_++;
          if (pos_ < in_.size() && isAlnumC(static_cast<unsigned char>(in_[pos_]))) {
            while (pos_ < in_.size() && isAlnumC(static_cast<unsigned char>(in_[pos_]))) pos_++;
            // The token includes its leading dot, and a dot ends it: ".A.B" gives the two fields
            // ".A" and ".B".
            emit(T::Field, in_.substr(s, pos_ - s), s);
            if (!atTerminator()) return badChar();
          } else {
            emit(T::Dot, ".", s);
          }
          continue;
        default: break;
      }
      if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
        if (!lexNumber()) return false;
        continue;
      }
      if (isAlnumC(static_cast<unsigned char>(c))) {
        while (pos_ < in_.size() && isAlnumC(static_cast<unsigned char>(in_[pos_]))) pos_++;
        std::string_view w = in_.substr(s, pos_ - s);
        if (!atTerminator()) return badChar();
        emit(keyword(w), w, s);
        continue;
      }
      // Other printable ASCII, such as a comma, is passed on as a one-character token.
      if (static_cast<unsigned char>(c) < 0x80 && std::isprint(static_cast<unsigned char>(c))) {
        pos_++;
        emit(T::Char, in_.substr(s, 1), s);
        continue;
      }
      return fail("unrecognized character in action: " + describeRune(pos_), s);
    }
  }

  std::string describeRune(size_t p) const {
    size_t i = p;
    char32_t r = decodeRune(in_, i);
    char buf[32];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
    return buf;
  }

  // Call only after atTerminator() returned false, which guarantees there is a character at pos_
  // to describe.
  bool badChar() { return fail("bad character " + describeRune(pos_), pos_); }

  // Tells whether a name may end at pos_, so "x+1" is an error while "x|y" is not.
  bool atTerminator() const {
    if (pos_ >= in_.size()) return true;
    char c = in_[pos_];
    if (isSpaceC(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(' || c == '=')
      return true;
    return in_.substr(pos_, 2) == "}}";
  }

  // Compares whole words, so "ending" stays an Identifier. Both true and false give Bool; the
  // token text tells them apart.
  static T keyword(std::string_view w) {
    static const std::pair<std::string_view, T> kw[] = {
        {"block", T::Block},   {"break", T::Break}, {"continue", T::Continue},
        {"define", T::Define}, {"else", T::Else},   {"end", T::End},
        {"if", T::If},         {"range", T::Range}, {"template", T::Template},
        {"with", T::With},     {"nil", T::Nil},     {"true", T::Bool},
        {"false", T::Bool},
    };
    for (const auto& [k, t] : kw)
      if (k == w) return t;
    return T::Identifier;
  }

  bool lexNumber() {
    size_t s = pos_;
    auto accept = [&](std::string_view set) {
      if (pos_ < in_.size() && set.find(in_[pos_]) != std::string_view::npos) {
        pos_++;
        return true;
      }
      return false;
    };
    auto acceptRun = [&](std::string_view set) {
      while (pos_ < in_.size() && set.find(in_[pos_]) != std::string_view::npos) pos_++;
    };
    accept("+-");
    // The length of this set later stands for the base: 11 characters is decimal, 23 is
    // hexadecimal. Changing a set means changing those tests as well.
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX"))
        digits = "0123456789abcdefABCDEF_";
      else if (accept("oO"))
        digits = "01234567_";
      else if (accept("bB"))
        digits = "01_";
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    // Only decimal numbers take an e exponent, since e is a digit in hexadecimal, where p is used:
    // "0x1p-2" is one token.
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    accept("i");
    // A word character right after the number makes it malformed; "12ab" is reported as "12a", up
    // to the first offending byte.
    if (pos_ < in_.size() && isAlnumC(static_cast<unsigned char>(in_[pos_]))) {
      pos_++;
      return fail("bad number syntax: " + quote(in_.substr(s, pos_ - s)), s);
    }
    emit(T::Number, in_.substr(s, pos_ - s), s);
    return true;
  }
};

}  // namespace

std::vector<Tok> lex(std::string_view in) { return Lexer(in).run(); }

}  // namespace tw::tmpl
