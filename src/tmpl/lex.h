// The template language's lexer (internal): source text to tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw::tmpl {

enum class T : uint8_t {
  Error,
  Eof,
  Text,
  Comment,
  LeftDelim,
  RightDelim,
  Space,
  Identifier,
  Field,
  Variable,
  Dot,
  Char,
  String,
  RawString,
  Number,
  CharConst,
  Bool,
  Nil,
  Pipe,
  LeftParen,
  RightParen,
  Declare,
  Assign,
  // keywords
  Block,
  Break,
  Continue,
  Define,
  Else,
  End,
  If,
  Range,
  Template,
  With,
};

struct Tok {
  T type;
  std::string val;
  int line = 1, col = 1;
};

// The tokens of `in`, ending with Eof; a lexical fault ends the list with an
// Error token (its text the message) followed by Eof.
std::vector<Tok> lex(std::string_view in);

}  // namespace tw::tmpl
