#include "palvo4/number_form.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>

#include "base/strconv.h"

namespace palvo4 {
namespace {

// Below 1e-4 and from 1e6 on, positional digits would be mostly zeros.
constexpr int kMinPositionalExponent = -4;
constexpr int kMaxPositionalExponent = 5;

// Lays out the significant digits and decimal exponent that to_chars found.
// The scientific form of to_chars is used only to learn them: its own layout
// ("2.4e+01") is not the one the file needs.
void LayOut(std::string* out, bool negative, std::string_view digits, int exponent) {
  if (negative) out->push_back('-');
  const size_t n = digits.size();
  if (exponent < kMinPositionalExponent || exponent > kMaxPositionalExponent) {
    out->push_back(digits[0]);
    if (n > 1) {
      out->push_back('.');
      out->append(digits.substr(1));
    }
    out->push_back('e');
    out->push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out->push_back('0');
    AppendInt(out, magnitude);
    return;
  }
  if (exponent >= 0) {
    const size_t integer_digits = static_cast<size_t>(exponent) + 1;
    if (n <= integer_digits) {
      out->append(digits);
      out->append(integer_digits - n, '0');
    } else {
      out->append(digits.substr(0, integer_digits));
      out->push_back('.');
      out->append(digits.substr(integer_digits));
    }
    return;
  }
  out->append("0.");
  out->append(static_cast<size_t>(-exponent - 1), '0');
  out->append(digits);
}

template <typename Real>
void AppendRealOf(std::string* out, Real value) {
  if (std::isnan(value)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out->append(value < 0 ? "-Inf" : "+Inf");
    return;
  }
  // Shortest scientific form: "-d.ddde+XX" or "de-XXX"; 32 bytes hold any
  // double (17 digits, sign, point, "e-324").
  char buf[32];
  const char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  const bool negative = text[0] == '-';
  const std::string_view body = text.substr(negative ? 1 : 0);
  const size_t e = body.find('e');
  const std::string_view mantissa = body.substr(0, e);

  char digits[24];
  size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  int exponent = 0;
  const std::string_view exp_text = body.substr(e + 1);
  // from_chars takes no '+'; the sign is carried separately.
  const bool exp_negative = exp_text[0] == '-';
  std::from_chars(exp_text.data() + 1, exp_text.data() + exp_text.size(), exponent);
  if (exp_negative) exponent = -exponent;
  LayOut(out, negative, std::string_view(digits, n), exponent);
}

}  // namespace

void AppendReal(std::string* out, double value) { AppendRealOf(out, value); }

void AppendReal(std::string* out, float value) { AppendRealOf(out, value); }

}  // namespace palvo4
