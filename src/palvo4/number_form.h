// The written forms of numbers in an import file: plain decimal integers and
// reals in their shortest round-trip digits, laid out positionally or with an
// exponent depending on their magnitude.
#pragma once

#include <cstdint>
#include <string>

namespace palvo4 {

void appendInt(std::string* out, int64_t value);
void appendUint(std::string* out, uint64_t value);

// The digits are the shortest that read back as the same value at the type's
// own precision, so a float is written with float digits, not double ones.
// NaN is "NaN" and infinities are "+Inf" and "-Inf".
void appendReal(std::string* out, double value);
void appendReal(std::string* out, float value);

}  // namespace palvo4
