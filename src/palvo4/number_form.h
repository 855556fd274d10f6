// The written forms of reals in an import file: their shortest round-trip
// digits, laid out positionally or with an exponent depending on their
// magnitude. Integers are plain decimal digits (AppendInt in strconv.h).
#pragma once

#include <cstdint>
#include <string>

namespace palvo4 {

// The digits are the shortest that read back as the same value at the type's
// own precision, so a float is written with float digits, not double ones.
// NaN is "NaN" and infinities are "+Inf" and "-Inf".
void AppendReal(std::string* out, double value);
void AppendReal(std::string* out, float value);

}  // namespace palvo4
