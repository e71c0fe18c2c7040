// The method-like fields of time values ({{.ModTime.Year}},
// {{.ModTime.Format "2006-01-02"}}) (internal).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "tmpl/value.h"

namespace tw::tmpl {

// Field `name` of `t` given the evaluated arguments (at most two). The
// result is a shared constant or lives in `tmp`; an error is its bare
// message, without where in the template it happened.
tw::Result<const Value*> timeField(const tw::Time& t, const std::string& name, std::span<const Value> args,
                                   Value& tmp);

// A layout read once, for printing many times by it: the same text as
// appendTime with the layout's text, without reading the layout again.
class TimeLayout {
 public:
  explicit TimeLayout(std::string layout);
  ~TimeLayout();
  TimeLayout(const TimeLayout&) = delete;
  TimeLayout& operator=(const TimeLayout&) = delete;
  void append(std::string& out, const tw::Time& t) const;
  // The same with the time's calendar fields already known.
  void append(std::string& out, const tw::Time& t, const Civil& c) const;

 private:
  struct Piece {
    std::string_view prefix;  // literal text before the token, within text_
    int token;                // what the token stands for; none after the last text
    int fracDigits;
    char fracSep;
  };
  std::string text_;
  std::vector<Piece> pieces_;
  size_t maxSize_ = 0;  // the most bytes it prints
};

}  // namespace tw::tmpl
