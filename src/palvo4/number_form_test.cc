/*
 * Pins the written form of reals through tables of values and their exact text, one for double and
 * one for float. Written passes its argument on in its own type, which selects the AppendReal
 * overload, so the same quotient has different digits in the two tables.
 */
#include "palvo4/number_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace palvo4 {
namespace {

template <typename Real>
std::string Written(Real value) {
  std::string out;
  AppendReal(&out, value);
  return out;
}

// The layout changes at exponents -4 and 5: 0.0001 and 999999 are positional, 0.00001 and 1000000
// are not. For 120 the digits are 12 and the exponent 2, so one zero is padded.
TEST(EncodeNumberForm, DoubleReals) {
  const struct {
    double value;
    const char* want;
  } cases[] = {
      // The frame rates and layouts the import format lists.
      {24, "24"},
      {25, "25"},
      {23.976, "23.976"},
      {24000.0 / 1001, "23.976023976023978"},
      {29.97, "29.97"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {100000, "100000"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e100, "1e+100"},
      // Where the layout changes, and digits past the integer part.
      {999999, "999999"},
      {123456.5, "123456.5"},
      {0.00012, "0.00012"},
      {0.000012, "1.2e-05"},
      {1.5e9, "1.5e+09"},
      {1e10, "1e+10"},
      {120, "120"},
      {1.25, "1.25"},
      // Signs and extremes.
      {-24, "-24"},
      {-0.001, "-0.001"},
      {-2.5e-7, "-2.5e-07"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Written(c.value), c.want);
  }
}

TEST(EncodeNumberForm, FloatRealsUseFloatDigits) {
  const struct {
    // Must stay float: a double field would select the other overload and show the rounding error
    // as extra digits.
    float value;
    const char* want;
  } cases[] = {
      {static_cast<float>(24000.0 / 1001), "23.976025"},
      {24, "24"},
      {0.1f, "0.1"},
      {29.97f, "29.97"},
      {1e6f, "1e+06"},
      {3.4028235e38f, "3.4028235e+38"},
      {1e-45f, "1e-45"},
      {-std::numeric_limits<float>::infinity(), "-Inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Written(c.value), c.want);
  }
}

}  // namespace
}  // namespace palvo4
