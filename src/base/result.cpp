#include "base/result.h"

#include <cctype>
#include <cstring>

namespace tw {

std::string errnoText(int err) {
  // strerror wording with a lower-case first letter: "no such file or directory".
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string t(s);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

Error sysError(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += errnoText(err);
  return Error(std::move(s), err);
}

}  // namespace tw
