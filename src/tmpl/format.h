// Number printing shared by value printing and printf (internal).
#pragma once

#include <cstdint>
#include <string>

#include "tmpl/tmpl.h"

namespace tw::tmpl {

void appendInt(std::string& out, int64_t i);
// A float64 as %v prints it: the shortest digits that round-trip, in
// exponent form below 1e-4 and from 1e+06 on ("1.5", "1e+06", "+Inf", "NaN").
void appendFloatG(std::string& out, double d);
// The same with `e` ('e' or 'E') as the exponent letter, for %g and %G.
void appendShortestG(std::string& out, double d, char e);

}  // namespace tw::tmpl
