#include "http/conditional.h"

#include <string_view>

#include "base/ascii.h"
#include "http/httpdate.h"

namespace tw::http {

namespace {

enum class Cond { kNone, kTrue, kFalse };

std::string_view trim(std::string_view s) { return tw::trim(s, kHttpSpace); }

// An empty field value counts as no field at all.
std::string_view field(const Request& r, std::string_view name) {
  const std::string* v = r.header.get(name);
  return v ? std::string_view(*v) : std::string_view();
}

// One entity tag (W/"..." or "...") at the start of s; empty when malformed.
std::string_view scanETag(std::string_view s, std::string_view* rest) {
  s = trim(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      *rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// Walks a list of tags. Gives true at "*", false at the end or at a
// malformed member; a well-formed tag never matches since we send none.
bool listHasWildcard(std::string_view v) {
  while (true) {
    v = trim(v);
    if (v.empty()) return false;
    if (v.front() == ',') {
      v.remove_prefix(1);
      continue;
    }
    if (v.front() == '*') return true;
    std::string_view rest;
    if (scanETag(v, &rest).empty()) return false;
    v = rest;
  }
}

bool isGetOrHead(const Request& r) { return r.isGetOrHead(); }

Cond ifMatch(const Request& r) {
  std::string_view v = field(r, "If-Match");
  if (v.empty()) return Cond::kNone;
  return listHasWildcard(v) ? Cond::kTrue : Cond::kFalse;
}

Cond ifUnmodifiedSince(const Request& r, const Time& mtime) {
  std::string_view v = field(r, "If-Unmodified-Since");
  if (v.empty() || modTimeMissing(mtime)) return Cond::kNone;
  auto t = parseHttpDate(v);
  if (!t) return Cond::kNone;
  // Last-Modified carries whole seconds, so the comparison must too.
  return mtime.unix <= *t ? Cond::kTrue : Cond::kFalse;
}

// kFalse means a tag matched (here only "*").
Cond ifNoneMatch(const Request& r) {
  std::string_view v = field(r, "If-None-Match");
  if (v.empty()) return Cond::kNone;
  return listHasWildcard(v) ? Cond::kFalse : Cond::kTrue;
}

Cond ifModifiedSince(const Request& r, const Time& mtime) {
  if (!isGetOrHead(r)) return Cond::kNone;
  std::string_view v = field(r, "If-Modified-Since");
  if (v.empty() || modTimeMissing(mtime)) return Cond::kNone;
  auto t = parseHttpDate(v);
  if (!t) return Cond::kNone;
  return mtime.unix <= *t ? Cond::kFalse : Cond::kTrue;
}

}  // namespace

bool modTimeMissing(const Time& mtime) { return mtime.isZero() || (mtime.unix == 0 && mtime.nsec == 0); }

Precondition evaluatePreconditions(const Request& r, const Time& mtime) {
  Cond c = ifMatch(r);
  if (c == Cond::kNone) c = ifUnmodifiedSince(r, mtime);
  if (c == Cond::kFalse) return Precondition::kFailed;

  switch (ifNoneMatch(r)) {
    case Cond::kFalse: return isGetOrHead(r) ? Precondition::kNotModified : Precondition::kFailed;
    case Cond::kNone:
      if (ifModifiedSince(r, mtime) == Cond::kFalse) return Precondition::kNotModified;
      break;
    case Cond::kTrue: break;
  }
  return Precondition::kProceed;
}

bool notModifiedSince(const Request& r, const Time& mtime) {
  return ifModifiedSince(r, mtime) == Cond::kFalse;
}

bool ifRangeHolds(const Request& r, const Time& mtime) {
  if (!isGetOrHead(r)) return true;
  std::string_view v = field(r, "If-Range");
  if (v.empty()) return true;
  std::string_view rest;
  if (!scanETag(v, &rest).empty()) return false;
  if (mtime.isZero()) return false;
  auto t = parseHttpDate(v);
  return t && *t == mtime.unix;
}

}  // namespace tw::http
