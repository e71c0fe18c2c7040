// The six functions every page template may call.
#include <cstdio>

#include "base/escape.h"
#include "base/path.h"
#include "base/unicode.h"
#include "handlers/handlers.h"

namespace tw::handlers {

void appendHumanSize(std::string& out, int64_t n) {
  if (n < 1024) {
    out += std::to_string(n);
    out += " B";
    return;
  }
  // The unit is chosen on the whole quotient, before rounding, so counts just
  // under a boundary read "1024.0 KB" rather than jumping a unit early.
  int64_t q = n / 1024, d = 1024;
  int k = 0;
  while (q >= 1024) {
    q /= 1024;
    d *= 1024;
    ++k;
  }
  if (n < (int64_t{1} << 53)) {
    // Below 2^53 the count and its quotient by a power of two are exact as
    // doubles, so "%.1f" of the quotient is its tenths rounded half to even,
    // which integers give without the cost of formatting a double (pages
    // call this for every row).
    int64_t tenths = n * 10 / d, rest = n * 10 % d;
    if (rest * 2 > d || (rest * 2 == d && tenths % 2 != 0)) ++tenths;
    out += std::to_string(tenths / 10);
    out += '.';
    out += static_cast<char>('0' + tenths % 10);
    out += ' ';
    out += "KMGTPE"[k];
    out += 'B';
    return;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %cB", static_cast<double>(n) / static_cast<double>(d), "KMGTPE"[k]);
  out += buf;
}

std::string humanSize(int64_t n) {
  std::string s;
  appendHumanSize(s, n);
  return s;
}

std::string fileIcon(std::string_view name) {
  std::string ext = toLower(pathExt(name));
  if (ext == ".iso") return "\U0001F4BF";
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".png") return "\U0001F5BC\uFE0F";
  if (ext == ".txt" || ext == ".md") return "\U0001F4DD";
  return "\U0001F4C4";
}

std::string urlenc(std::string_view s) { return percentEncode(s, kSegmentBytes); }

int64_t add1(int64_t i) { return static_cast<int64_t>(static_cast<uint64_t>(i) + 1); }

std::string trimExt(std::string_view s) {
  s.remove_suffix(pathExt(s).size());
  return std::string(s);
}

tmpl::TextFuncMap templateTextForms() {
  return {
      {"humanSize", tmpl::TextFunc::of([](std::string& out, int64_t n) { appendHumanSize(out, n); })},
      {"fileIcon", tmpl::TextFunc::of([](std::string& out, std::string_view s) { out += fileIcon(s); })},
      {"urlenc", tmpl::TextFunc::of([](std::string& out, std::string_view s) {
                   appendPercentEncoded(out, s, kSegmentBytes);
                 }).givesNormalUrl()},
      {"base", tmpl::TextFunc::of([](std::string& out, std::string_view s) { out += pathBase(s); })},
      {"trimExt", tmpl::TextFunc::of([](std::string& out, std::string_view s) {
         s.remove_suffix(pathExt(s).size());
         out += s;
       })},
  };
}

tmpl::FuncMap templateFuncs() {
  return {
      {"humanSize", tmpl::func([](int64_t n) { return humanSize(n); })},
      {"fileIcon", tmpl::func([](std::string_view s) { return fileIcon(s); })},
      {"urlenc", tmpl::func([](std::string_view s) { return urlenc(s); })},
      {"base", tmpl::func([](std::string_view s) { return pathBase(s); })},
      {"add1", tmpl::func([](int64_t i) { return add1(i); })},
      {"trimExt", tmpl::func([](std::string_view s) { return trimExt(s); })},
  };
}

}  // namespace tw::handlers
