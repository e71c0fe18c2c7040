// Conditional requests on what the file serving sends. We never send an
// entity tag, so no tag a client quotes back can match one.
#pragma once

#include "base/time.h"
#include "http/request.h"

namespace tw::http {

// The zero time and the Unix epoch both mean "no usable modification time":
// no Last-Modified is sent and date conditions are not judged.
bool modTimeMissing(const Time& mtime);

enum class Precondition { kProceed, kNotModified, kFailed };

// If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since, in
// that order of precedence, against the served file's modification time.
Precondition evaluatePreconditions(const Request& r, const Time& mtime);

// If-Modified-Since alone (GET and HEAD only): true when it finds the
// resource not modified. What a folder listing honours.
bool notModifiedSince(const Request& r, const Time& mtime);

// Whether a Range of the request still applies after its If-Range: always
// for methods other than GET and HEAD and without If-Range; never for an
// entity tag; for a date only when it names mtime to the second.
bool ifRangeHolds(const Request& r, const Time& mtime);

}  // namespace tw::http
