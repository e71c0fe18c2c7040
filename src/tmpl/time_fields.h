// The method-like fields of time values ({{.ModTime.Year}},
// {{.ModTime.Format "2006-01-02"}}) (internal).
#pragma once

#include <span>
#include <string>

#include "base/result.h"
#include "base/time.h"
#include "tmpl/value.h"

namespace tw::tmpl {

// Field `name` of `t` given the evaluated arguments (at most two). The
// result is a shared constant or lives in `tmp`; an error is its bare
// message, without where in the template it happened.
tw::Result<const Value*> timeField(const tw::Time& t, const std::string& name, std::span<const Value> args,
                                   Value& tmp);

}  // namespace tw::tmpl
