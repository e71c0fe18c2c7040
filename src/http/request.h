// One parsed request as handlers see it.
#pragma once

#include <string>

#include "http/header.h"

namespace tw::http {

struct Request {
  std::string method;    // as sent ("GET", "HEAD", also unknown or lower-case ones)
  std::string target;    // the request-target exactly as sent
  std::string rawPath;   // the path as sent, escapes untouched ("" for authority form)
  std::string path;      // the path with its percent-escapes decoded
  std::string rawQuery;  // the text after the first "?", as sent, without the "?"
  int major = 1;
  int minor = 1;
  Header header;

  bool isHead() const { return method == "HEAD"; }
  bool isGetOrHead() const { return method == "GET" || method == "HEAD"; }
  bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
};

}  // namespace tw::http
