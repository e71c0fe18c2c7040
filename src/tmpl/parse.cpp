// Lexer and recursive-descent parser for the template language.
#include "tmpl/parse.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/quote.h"
#include "base/unicode.h"
#include "tmpl/builtins.h"

namespace tw::tmpl {

namespace {

// ---- lexer --------------------------------------------------------------------

enum class T : uint8_t {
  Error, Eof, Text, Comment, LeftDelim, RightDelim, Space, Identifier, Field, Variable, Dot, Char,
  String, RawString, Number, CharConst, Bool, Nil, Pipe, LeftParen, RightParen, Declare, Assign,
  // keywords
  Block, Break, Continue, Define, Else, End, If, Range, Template, With,
};

struct Tok {
  T type;
  std::string val;
  int line = 1, col = 1;
};

bool isSpaceC(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlnumC(unsigned char c) { return c == '_' || std::isalnum(c) || c >= 0x80; }

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  std::vector<Tok> run() {
    while (lexText()) {
    }
    return std::move(toks_);
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  size_t start_ = 0;
  std::vector<Tok> toks_;
  // Line and column of start_, kept incrementally.
  int line_ = 1;
  size_t lineStart_ = 0;
  size_t scanned_ = 0;
  int parenDepth_ = 0;

  void advanceTo(size_t p) {
    for (; scanned_ < p; scanned_++)
      if (in_[scanned_] == '\n') {
        line_++;
        lineStart_ = scanned_ + 1;
      }
  }
  void emit(T t, std::string_view v, size_t at) {
    advanceTo(at);
    toks_.push_back(Tok{t, std::string(v), line_, static_cast<int>(at - lineStart_)});
  }
  bool fail(std::string msg, size_t at) {
    emit(T::Error, msg, at);
    emit(T::Eof, "", in_.size());
    return false;
  }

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
    bool leftTrim = d + 3 <= in_.size() && in_[d + 2] == '-' && d + 3 < in_.size() && isSpaceC(in_[d + 3]);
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
      if (atRightDelim(pos_, &trim)) {
        if (parenDepth_ > 0) return fail("unclosed left paren", pos_);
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
          if (atRightDelim(pos_, &t2) && t2) break;
          pos_++;
        }
        if (pos_ > s) emit(T::Space, in_.substr(s, pos_ - s), s);
        continue;
      }
      switch (c) {
        case '|': pos_++; emit(T::Pipe, "|", s); continue;
        case '(': pos_++; parenDepth_++; emit(T::LeftParen, "(", s); continue;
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
        case '=': pos_++; emit(T::Assign, "=", s); continue;
        case '"': {
          pos_++;
          for (;;) {
            if (pos_ >= in_.size() || in_[pos_] == '\n') return fail("unterminated quoted string", s);
            char q = in_[pos_++];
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
          pos_++;
          while (pos_ < in_.size() && isAlnumC(static_cast<unsigned char>(in_[pos_]))) pos_++;
          emit(T::Variable, in_.substr(s, pos_ - s), s);
          if (!atTerminator()) return badChar();
          continue;
        }
        case '.':
          if (pos_ + 1 < in_.size() && in_[pos_ + 1] >= '0' && in_[pos_ + 1] <= '9') {
            if (!lexNumber()) return false;
            continue;
          }
          pos_++;
          if (pos_ < in_.size() && isAlnumC(static_cast<unsigned char>(in_[pos_]))) {
            while (pos_ < in_.size() && isAlnumC(static_cast<unsigned char>(in_[pos_]))) pos_++;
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

  bool badChar() { return fail("bad character " + describeRune(pos_), pos_); }

  bool atTerminator() const {
    if (pos_ >= in_.size()) return true;
    char c = in_[pos_];
    if (isSpaceC(c) || c == '.' || c == ',' || c == '|' || c == ':' || c == ')' || c == '(' || c == '=') return true;
    return in_.substr(pos_, 2) == "}}";
  }

  static T keyword(std::string_view w) {
    static const std::pair<std::string_view, T> kw[] = {
        {"block", T::Block}, {"break", T::Break}, {"continue", T::Continue}, {"define", T::Define},
        {"else", T::Else},   {"end", T::End},     {"if", T::If},             {"range", T::Range},
        {"template", T::Template}, {"with", T::With}, {"nil", T::Nil},       {"true", T::Bool},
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
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX")) digits = "0123456789abcdefABCDEF_";
      else if (accept("oO")) digits = "01234567_";
      else if (accept("bB")) digits = "01_";
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    accept("i");
    if (pos_ < in_.size() && isAlnumC(static_cast<unsigned char>(in_[pos_]))) {
      pos_++;
      return fail("bad number syntax: " + quote(in_.substr(s, pos_ - s)), s);
    }
    emit(T::Number, in_.substr(s, pos_ - s), s);
    return true;
  }
};

// ---- literals -----------------------------------------------------------------

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes in quoted literals: \a \b \f \n \r \t \v \\ \' or \" (by quote), \x, octal, \u, \U.
bool unquoteBody(std::string_view s, char quoteCh, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == quoteCh) return false;
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    if (++i >= s.size()) return false;
    char e = s[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'':
      case '"':
        if (e != quoteCh) return false;
        out += e;
        break;
      case 'x': case 'u': case 'U': {
        int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + static_cast<size_t>(n) > s.size()) return false;
        uint32_t v = 0;
        for (int k = 0; k < n; k++) {
          int h = hexVal(s[i + static_cast<size_t>(k)]);
          if (h < 0) return false;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += static_cast<size_t>(n);
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
          appendRune(out, static_cast<char32_t>(v));
        }
        break;
      }
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        if (i + 2 > s.size()) return false;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (int k = 0; k < 2; k++) {
          char d = s[i++];
          if (d < '0' || d > '7') return false;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return false;
        out += static_cast<char>(v);
        break;
      }
      default: return false;
    }
  }
  return true;
}

bool unquoteString(std::string_view q, std::string& out) {
  if (q.size() < 2) return false;
  if (q[0] == '`') {
    for (char c : q.substr(1, q.size() - 2))
      if (c != '\r') out += c;  // raw strings drop carriage returns
    return true;
  }
  return unquoteBody(q.substr(1, q.size() - 2), '"', out);
}

// Digits with underscores: "_" only between digits or after a base prefix.
bool underscoreOK(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  char prev = ' ';
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' && std::strchr("xXbBoO", s[1])) {
    hex = s[1] == 'x' || s[1] == 'X';
    prev = '0';  // the prefix counts as a digit
    i = 2;
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && hexVal(c) >= 0);
    if (digit) {
      prev = '0';
      continue;
    }
    if (c == '_') {
      if (prev != '0') return false;
    } else if (prev == '_') {
      return false;
    }
    prev = c;
  }
  return prev != '_';
}

// Integer literal with base prefix (0x 0o 0b, leading 0 = octal) and sign.
bool parseIntLit(std::string_view text, int64_t& out) {
  std::string s;
  for (char c : text)
    if (c != '_') s += c;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int base = 10;
  if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) base = 16, i += 2;
  else if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) base = 8, i += 2;
  else if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) base = 2, i += 2;
  else if (s.size() - i >= 2 && s[i] == '0') base = 8, i += 1;
  if (i >= s.size()) return false;
  unsigned __int128 v = 0;
  for (; i < s.size(); i++) {
    int d = hexVal(s[i]);
    if (d < 0 || d >= base) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > (static_cast<unsigned __int128>(1) << 63)) return false;
  }
  if (!neg && v > static_cast<unsigned __int128>(INT64_MAX)) return false;
  out = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : static_cast<int64_t>(v);
  return true;
}

bool parseFloatLit(std::string_view text, double& out) {
  std::string s;
  for (char c : text)
    if (c != '_') s += c;
  if (s.empty()) return false;
  // Octal-looking and binary forms are not floats; strtod would read them loosely.
  const char* p = s.c_str();
  char* end = nullptr;
  errno = 0;
  out = std::strtod(p, &end);
  if (end != p + s.size()) return false;
  if (errno == ERANGE && std::isinf(out)) return false;
  return true;
}

// ---- parser -------------------------------------------------------------------

struct ParseError {};

class Parser {
 public:
  Parser(std::string_view name, std::vector<Tok> toks, const FuncMap& funcs)
      : name_(name), toks_(std::move(toks)), funcs_(funcs) {}

  tw::Result<std::vector<std::unique_ptr<Tree>>> run() {
    try {
      auto top = std::make_unique<Tree>();
      top->name = std::string(name_);
      top->fileName = std::string(name_);
      vars_ = {"$"};
      top->root = std::make_unique<ListNode>(peek().line, peek().col);
      while (peek().type != T::Eof) {
        if (peek().type == T::LeftDelim) {
          size_t save = i_;
          next();
          if (nextNonSpace().type == T::Define) {
            parseDefinition();
            continue;
          }
          i_ = save;
        }
        NodePtr n = textOrAction();
        if (!n) fail(std::string("unexpected {{") + endOrElse_ + "}}");
        top->root->nodes.push_back(std::move(n));
      }
      out_.insert(out_.begin(), std::move(top));
      return std::move(out_);
    } catch (const ParseError&) {
      return tw::Error(err_);
    }
  }

 private:
  std::string_view name_;
  std::vector<Tok> toks_;
  const FuncMap& funcs_;
  size_t i_ = 0;
  std::vector<std::string> vars_;
  int rangeDepth_ = 0;
  int depth_ = 0;
  const char* endOrElse_ = "";  // set when textOrAction meets {{end}} / {{else}}
  int lastLine_ = 1;
  std::vector<std::unique_ptr<Tree>> out_;
  std::string err_;

  const Tok& peek() const { return toks_[i_]; }
  const Tok& next() {
    const Tok& t = toks_[i_];
    lastLine_ = t.line;
    if (i_ + 1 < toks_.size()) i_++;
    return t;
  }
  const Tok& peekNonSpace() {
    while (toks_[i_].type == T::Space) i_++;
    return toks_[i_];
  }
  const Tok& nextNonSpace() {
    peekNonSpace();
    return next();
  }

  [[noreturn]] void fail(const std::string& msg) { failAt(lastLine_, msg); }
  [[noreturn]] void failAt(int line, const std::string& msg) {
    err_ = "template: " + std::string(name_) + ":" + std::to_string(line) + ": " + msg;
    throw ParseError{};
  }

  static std::string describe(const Tok& t) {
    switch (t.type) {
      case T::Eof: return "EOF";
      case T::Error: return t.val;
      case T::Block: case T::Break: case T::Continue: case T::Define: case T::Else: case T::End:
      case T::If: case T::Range: case T::Template: case T::With:
        return "<" + t.val + ">";
      default: break;
    }
    if (t.val.size() > 10) return quote(t.val.substr(0, 10)) + "...";
    return quote(t.val);
  }

  [[noreturn]] void unexpected(const Tok& t, std::string_view context) {
    if (t.type == T::Error) failAt(t.line, t.val);
    fail("unexpected " + describe(t) + " in " + std::string(context));
  }

  const Tok& expect(T type, std::string_view context) {
    const Tok& t = nextNonSpace();
    if (t.type != type) unexpected(t, context);
    return t;
  }

  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& pp) : p(pp) {
      if (++p.depth_ > kMaxParseDepth) p.fail("max nesting depth exceeded");
    }
    ~DepthGuard() { p.depth_--; }
  };

  void addTree(std::unique_ptr<Tree> t, int line) {
    for (auto& o : out_) {
      if (o->name != t->name) continue;
      if (isEmptyTree(t->root.get())) return;
      if (!isEmptyTree(o->root.get())) failAt(line, "multiple definition of template " + quote(t->name));
      o = std::move(t);
      return;
    }
    out_.push_back(std::move(t));
  }

  std::string templateName(const Tok& t, std::string_view context) {
    if (t.type != T::String && t.type != T::RawString) unexpected(t, context);
    std::string s;
    if (!unquoteString(t.val, s)) fail("invalid syntax in template name " + t.val);
    return s;
  }

  void parseDefinition() {
    const Tok& nt = nextNonSpace();
    int line = nt.line;
    std::string name = templateName(nt, "define clause");
    expect(T::RightDelim, "define clause");
    auto savedVars = std::move(vars_);
    int savedRange = rangeDepth_;
    vars_ = {"$"};
    rangeDepth_ = 0;
    auto t = std::make_unique<Tree>();
    t->name = name;
    t->fileName = std::string(name_);
    const char* end = nullptr;
    t->root = itemList(&end);
    if (std::strcmp(end, "end") != 0) fail("unexpected {{else}} in define clause");
    vars_ = std::move(savedVars);
    rangeDepth_ = savedRange;
    addTree(std::move(t), line);
  }

  // Nodes up to {{end}} or {{else}}; *term says which ("end" / "else").
  std::unique_ptr<ListNode> itemList(const char** term) {
    const Tok& p = peekNonSpace();
    auto list = std::make_unique<ListNode>(p.line, p.col);
    while (peekNonSpace().type != T::Eof) {
      NodePtr n = textOrAction();
      if (!n) {
        *term = endOrElse_;
        return list;
      }
      list->nodes.push_back(std::move(n));
    }
    fail("unexpected EOF");
  }

  // A node; nullptr for {{end}} or {{else}} (endOrElse_ tells which).
  NodePtr textOrAction() {
    const Tok& t = nextNonSpace();
    switch (t.type) {
      case T::Text: return std::make_unique<TextNode>(t.val, t.line, t.col);
      case T::Comment: return std::make_unique<CommentNode>(t.val, t.line, t.col);
      case T::LeftDelim: return action();
      default: unexpected(t, "input");
    }
  }

  NodePtr action() {
    const Tok& t = peekNonSpace();
    switch (t.type) {
      case T::Block: case T::Break: case T::Continue: case T::Else: case T::End: case T::If:
      case T::Range: case T::With: case T::Template:
        next();
        break;
      default: break;
    }
    switch (t.type) {
      case T::Block: return blockControl(t);
      case T::Break:
      case T::Continue: {
        bool brk = t.type == T::Break;
        int line = t.line, col = t.col;
        const Tok& r = nextNonSpace();
        if (r.type != T::RightDelim) unexpected(r, brk ? "{{break}}" : "{{continue}}");
        if (rangeDepth_ == 0) fail(brk ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
        if (brk) return std::make_unique<BreakNode>(line, col);
        return std::make_unique<ContinueNode>(line, col);
      }
      case T::Else: {
        const Tok& p = peekNonSpace();
        if (p.type != T::If && p.type != T::With) expect(T::RightDelim, "else");
        endOrElse_ = "else";
        return nullptr;
      }
      case T::End:
        expect(T::RightDelim, "end");
        endOrElse_ = "end";
        return nullptr;
      case T::If: return control(std::make_unique<IfNode>(t.line, t.col), "if");
      case T::Range: return control(std::make_unique<RangeNode>(t.line, t.col), "range");
      case T::With: return control(std::make_unique<WithNode>(t.line, t.col), "with");
      case T::Template: return templateControl(t);
      default: break;
    }
    const Tok& p = peekNonSpace();
    int line = p.line, col = p.col;
    return std::make_unique<ActionNode>(pipeline("command", T::RightDelim), line, col);
  }

  NodePtr control(std::unique_ptr<BranchNode> n, const char* context) {
    DepthGuard g(*this);
    size_t mark = vars_.size();
    bool isRange = std::strcmp(context, "range") == 0;
    n->pipe = pipeline(context, T::RightDelim);
    if (isRange) rangeDepth_++;
    const char* term = nullptr;
    n->list = itemList(&term);
    if (isRange) rangeDepth_--;
    if (std::strcmp(term, "else") == 0) {
      // {{else if}} / {{else with}} chain into a nested node that consumes the shared {{end}}.
      const Tok& p = peekNonSpace();
      if (std::strcmp(context, "if") == 0 && p.type == T::If) {
        const Tok& k = next();
        n->elseList = std::make_unique<ListNode>(k.line, k.col);
        n->elseList->nodes.push_back(control(std::make_unique<IfNode>(k.line, k.col), "if"));
      } else if (std::strcmp(context, "with") == 0 && p.type == T::With) {
        const Tok& k = next();
        n->elseList = std::make_unique<ListNode>(k.line, k.col);
        n->elseList->nodes.push_back(control(std::make_unique<WithNode>(k.line, k.col), "with"));
      } else {
        n->elseList = itemList(&term);
        if (std::strcmp(term, "end") != 0) fail("expected end; found {{else}}");
      }
    }
    vars_.resize(mark);
    return n;
  }

  NodePtr templateControl(const Tok& kw) {
    const Tok& nt = nextNonSpace();
    auto n = std::make_unique<TemplateNode>(templateName(nt, "template clause"), kw.line, kw.col);
    if (peekNonSpace().type != T::RightDelim) {
      n->pipe = pipeline("template clause", T::RightDelim);
    } else {
      next();
    }
    return n;
  }

  NodePtr blockControl(const Tok& kw) {
    DepthGuard g(*this);
    const Tok& nt = nextNonSpace();
    int line = nt.line;
    auto n = std::make_unique<TemplateNode>(templateName(nt, "block clause"), kw.line, kw.col);
    n->pipe = pipeline("block clause", T::RightDelim);
    auto savedVars = std::move(vars_);
    int savedRange = rangeDepth_;
    vars_ = {"$"};
    rangeDepth_ = 0;
    auto t = std::make_unique<Tree>();
    t->name = n->name;
    t->fileName = std::string(name_);
    const char* term = nullptr;
    t->root = itemList(&term);
    if (std::strcmp(term, "end") != 0) fail("unexpected {{else}} in block clause");
    vars_ = std::move(savedVars);
    rangeDepth_ = savedRange;
    addTree(std::move(t), line);
    return n;
  }

  std::unique_ptr<PipeNode> pipeline(const char* context, T end) {
    const Tok& first = peekNonSpace();
    auto pipe = std::make_unique<PipeNode>(first.line, first.col);
    // Declarations: $x := / $x = / $i, $e := (range only).
    for (;;) {
      const Tok& v = peekNonSpace();
      if (v.type != T::Variable) break;
      size_t save = i_;
      next();
      const Tok& nx = peekNonSpace();
      if (nx.type == T::Declare || nx.type == T::Assign) {
        bool assign = nx.type == T::Assign;
        pipe->isAssign = assign;
        next();
        if (assign && !hasVar(v.val)) fail("undefined variable " + quote(v.val));
        pipe->decl.push_back(std::make_unique<VariableNode>(std::vector<std::string>{v.val}, v.line, v.col));
        vars_.push_back(v.val);
        break;
      }
      if (nx.type == T::Char && nx.val == ",") {
        next();
        pipe->decl.push_back(std::make_unique<VariableNode>(std::vector<std::string>{v.val}, v.line, v.col));
        if (std::strcmp(context, "range") == 0 && pipe->decl.size() < 2) {
          T k = peekNonSpace().type;
          if (k == T::Variable) continue;
          fail("range can only initialize variables");
        }
        fail(std::string("too many declarations in ") + context);
      }
      i_ = save;
      break;
    }
    if (pipe->decl.size() == 2) {
      // "$i, $e" registered only the second name above.
      if (pipe->isAssign && !hasVar(pipe->decl[0]->ident[0]))
        fail("undefined variable " + quote(pipe->decl[0]->ident[0]));
      if (!pipe->isAssign) vars_.push_back(pipe->decl[0]->ident[0]);
    }
    for (;;) {
      const Tok& t = peekNonSpace();
      if (t.type == end) {
        next();
        if (pipe->cmds.empty()) fail(std::string("missing value for ") + context);
        for (size_t k = 1; k < pipe->cmds.size(); k++) {
          NodeType a = pipe->cmds[k]->args[0]->type;
          if (a == NodeType::Bool || a == NodeType::Dot || a == NodeType::Nil || a == NodeType::Number ||
              a == NodeType::String)
            fail("non executable command in pipeline stage " + std::to_string(k + 1));
        }
        return pipe;
      }
      switch (t.type) {
        case T::Bool: case T::CharConst: case T::Dot: case T::Field: case T::Identifier: case T::Number:
        case T::Nil: case T::RawString: case T::String: case T::Variable: case T::LeftParen:
          pipe->cmds.push_back(command());
          break;
        default: next(); unexpected(t, context);
      }
    }
  }

  bool hasVar(const std::string& v) const {
    for (const auto& n : vars_)
      if (n == v) return true;
    return false;
  }

  std::unique_ptr<CommandNode> command() {
    const Tok& p = peekNonSpace();
    auto cmd = std::make_unique<CommandNode>(p.line, p.col);
    for (;;) {
      peekNonSpace();
      NodePtr op = operand();
      if (op) cmd->args.push_back(std::move(op));
      const Tok& t = peek();
      if (t.type == T::Space) {
        next();
        continue;
      }
      if (t.type == T::RightDelim || t.type == T::RightParen) break;
      if (t.type == T::Pipe) {
        next();
        break;
      }
      next();
      unexpected(t, "operand");
    }
    if (cmd->args.empty()) fail("empty command");
    return cmd;
  }

  NodePtr operand() {
    NodePtr node = term();
    if (!node) return nullptr;
    if (peek().type == T::Field) {
      std::vector<std::string> fields;
      int line = peek().line, col = peek().col;
      while (peek().type == T::Field) fields.push_back(next().val.substr(1));
      switch (node->type) {
        case NodeType::Field: {
          auto* f = static_cast<FieldNode*>(node.get());
          for (auto& s : fields) f->ident.push_back(std::move(s));
          break;
        }
        case NodeType::Variable: {
          auto* v = static_cast<VariableNode*>(node.get());
          for (auto& s : fields) v->ident.push_back(std::move(s));
          break;
        }
        case NodeType::Bool: case NodeType::String: case NodeType::Number: case NodeType::Nil:
        case NodeType::Dot:
          fail("unexpected . after term " + quote(node->str()));
        default: {
          auto chain = std::make_unique<ChainNode>(std::move(node), line, col);
          chain->field = std::move(fields);
          node = std::move(chain);
        }
      }
    }
    return node;
  }

  NodePtr term() {
    const Tok& t = peekNonSpace();
    switch (t.type) {
      case T::Identifier: case T::Dot: case T::Nil: case T::Variable: case T::Field: case T::Bool:
      case T::Number: case T::CharConst: case T::LeftParen: case T::String: case T::RawString:
        next();
        break;
      default: return nullptr;
    }
    switch (t.type) {
      case T::Identifier: {
        auto id = std::make_unique<IdentifierNode>(t.val, t.line, t.col);
        // Escaper names are reserved for the escaping pass.
        bool reserved = t.val.rfind("_esc", 0) == 0;
        int b = reserved ? -1 : findBuiltin(t.val);
        if (b >= 0) {
          id->builtin = b;
        } else {
          // A later entry of the table wins, as map insertion would.
          for (const auto& [n, f] : funcs_)
            if (!reserved && n == t.val) id->func = &f;
          if (!id->func) fail("function " + quote(t.val) + " not defined");
        }
        return id;
      }
      case T::Dot: return std::make_unique<DotNode>(t.line, t.col);
      case T::Nil: return std::make_unique<NilNode>(t.line, t.col);
      case T::Variable:
        if (!hasVar(t.val)) fail("undefined variable " + quote(t.val));
        return std::make_unique<VariableNode>(std::vector<std::string>{t.val}, t.line, t.col);
      case T::Field: return std::make_unique<FieldNode>(std::vector<std::string>{t.val.substr(1)}, t.line, t.col);
      case T::Bool: return std::make_unique<BoolNode>(t.val == "true", t.line, t.col);
      case T::Number:
      case T::CharConst: return number(t);
      case T::LeftParen: {
        DepthGuard g(*this);
        return pipeline("parenthesized pipeline", T::RightParen);
      }
      case T::String:
      case T::RawString: {
        std::string s;
        if (!unquoteString(t.val, s)) fail("invalid syntax in string " + t.val);
        return std::make_unique<StringNode>(t.val, std::move(s), t.line, t.col);
      }
      default: return nullptr;
    }
  }

  NodePtr number(const Tok& t) {
    auto n = std::make_unique<NumberNode>(t.val, t.line, t.col);
    if (t.type == T::CharConst) {
      std::string s;
      std::string_view body = std::string_view(t.val).substr(1, t.val.size() - 2);
      size_t k = 0;
      if (!unquoteBody(body, '\'', s) || s.empty()) fail("malformed character constant: " + t.val);
      char32_t r = body[0] == '\\' && (body[1] == 'x' || (body[1] >= '0' && body[1] <= '7'))
                       ? static_cast<unsigned char>(s[0])
                       : decodeRune(s, k);
      if (body[0] == '\\' && (body[1] == 'x' || (body[1] >= '0' && body[1] <= '7'))) k = 1;
      if (k != s.size()) fail("malformed character constant: " + t.val);
      n->isInt = n->isFloat = true;
      n->i = static_cast<int64_t>(r);
      n->f = static_cast<double>(r);
      n->value = Value(n->i);
      return n;
    }
    const std::string& text = t.val;
    if (!text.empty() && text.back() == 'i') fail("complex numbers are not supported: " + quote(text));
    if (!underscoreOK(text)) fail("illegal number syntax: " + quote(text));
    int64_t iv;
    if (parseIntLit(text, iv)) {
      n->isInt = n->isFloat = true;
      n->i = iv;
      n->f = static_cast<double>(iv);
    } else {
      double f;
      bool looksFloat = text.find_first_of(".eEpP") != std::string::npos;
      bool isHex = text.find_first_of("xX") != std::string::npos;
      if (!looksFloat || (isHex && text.find_first_of("pP") == std::string::npos)) {
        // A number that reads as a float but not as an int is too big for one.
        if (parseFloatLit(text, f)) fail("integer overflow: " + quote(text));
        fail("illegal number syntax: " + quote(text));
      }
      if (!parseFloatLit(text, f)) fail("illegal number syntax: " + quote(text));
      n->isFloat = true;
      n->f = f;
      if (std::fabs(f) < 9.2e18 && static_cast<double>(static_cast<int64_t>(f)) == f) {
        n->isInt = true;
        n->i = static_cast<int64_t>(f);
      }
    }
    bool floatForm = text.find_first_of(".eEpP") != std::string::npos &&
                     !(text.find_first_of("xX") != std::string::npos && text.find_first_of("pP") == std::string::npos);
    n->value = floatForm || !n->isInt ? Value(n->f) : Value(n->i);
    return n;
  }
};

}  // namespace

tw::Result<std::vector<std::unique_ptr<Tree>>> parseTemplate(std::string_view name, std::string_view text,
                                                              const FuncMap& funcs) {
  Parser p(name, Lexer(text).run(), funcs);
  return p.run();
}

}  // namespace tw::tmpl
