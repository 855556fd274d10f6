/*
 * Turns text into numbers and back, and makes text fit for messages. The two parsers trim a
 * leading plus sign, check by hand what std::from_chars would judge differently, and leave the
 * digits to it; their refusals go through NumberError, which calls Quote. Each parser works on a
 * local value and stores to out on success alone, so a refused text leaves the target untouched.
 * The Append functions add to the end of the string they are given.
 */
#include "base/strconv.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "base/utf8.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The parsers pass the text as they received it, sign included, and not the trimmed view they work
// on, so the message shows what was really read.
Error NumberError(std::string_view func, std::string_view text, std::string_view why) {
  std::string msg(func);
  msg += ": parsing ";
  msg += Quote(text);
  msg += ": ";
  msg += why;
  return Error::Failure(std::move(msg));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Tells whether a decimal text that the parser found out of range is so
// because it is tiny rather than huge: its magnitude (the power of ten of
// its leading significant digit) is then negative. Out-of-range values lie
// hundreds of orders of magnitude away from 1, so this estimate cannot err.
bool IsUnderflow(std::string_view body) {
  size_t i = 0;
  int64_t magnitude = 0;
  bool found = false;
  size_t intDigits = 0;
  while (i < body.size() && IsDigit(body[i])) {
    if (found || body[i] != '0') {
      found = true;
      ++intDigits;
    }
    ++i;
  }
  if (found) {
    magnitude = static_cast<int64_t>(intDigits) - 1;
  } else if (i < body.size() && body[i] == '.') {
    ++i;
    int64_t zeros = 0;
    while (i < body.size() && body[i] == '0') {
      ++zeros;
      ++i;
    }
    // 0.001 has two zeros after the point, hence magnitude -3; with e312 behind it the sum is 309,
    // too large rather than tiny.
    magnitude = -(zeros + 1);
  }
  while (i < body.size() && body[i] != 'e' && body[i] != 'E') ++i;
  if (i == body.size()) return magnitude < 0;
  std::string_view exp = body.substr(i + 1);
  bool negExp = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
  int64_t e = 0;
  auto [ptr, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), e);
  (void)ptr;
  // An exponent too long for 64 bits outweighs the magnitude of the digits, so its sign decides
  // alone.
  if (ec == std::errc::result_out_of_range) return negExp;
  if (negExp) e = -e;
  return magnitude + e < 0;
}

// Tells whether a code point is shown as an escape rather than as itself.
// Unassigned code points inside the assigned blocks print as themselves.
bool IsNonPrinting(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return true;
  if (r < 0xA0) return false;
  struct Range {
    char32_t lo, hi;
  };
  // Spaces other than U+0020, format characters, private use,
  // non-characters and the unassigned planes.
  static constexpr Range kRanges[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
  };
  // The last two code points of every plane are non-characters; the mask drops the plane number,
  // so 0x1FFFE and 0x1FFFF both match.
  if ((r & 0xFFFE) == 0xFFFE) return true;
  for (const Range& range : kRanges) {
    // The ranges must stay in ascending order: a code point below the start of one is taken to lie
    // in a gap, and the search ends.
    if (r < range.lo) return false;
    if (r <= range.hi) return true;
  }
  return false;
}

}  // namespace

Error ParseInt(std::string_view text, int64_t* out) {
  std::string_view s = text;
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  // The parser takes a '-' of its own but no '+'; check that one sign at
  // most stands before the first digit.
  const size_t first = !plus && !s.empty() && s[0] == '-' ? 1 : 0;
  // After a plus, the '-' of "+-1" stands where a digit must and is refused; from_chars alone
  // would read -1.
  if (s.size() <= first || !IsDigit(s[first])) {
    return NumberError("ParseInt", text, "invalid syntax");
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Syntax comes before range: from_chars passes over all digits of an overflowing number, so a
  // trailing letter still leaves the pointer short of the end.
  if (ptr != s.data() + s.size() || ec == std::errc::invalid_argument) {
    return NumberError("ParseInt", text, "invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    return NumberError("ParseInt", text, "value out of range");
  }
  *out = v;
  return Error();
}

Error ParseFloat(std::string_view text, double* out) {
  std::string_view s = text;
  bool plus = false;
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    plus = true;
  }
  std::string_view body = s;
  const bool neg = !plus && !body.empty() && body[0] == '-';
  if (neg) body.remove_prefix(1);
  if (body.empty()) return NumberError("ParseFloat", text, "invalid syntax");
  if (!IsDigit(body[0]) && body[0] != '.') {
    // Only the words; the parser below would also take "nan(...)".
    if (EqualsFoldAscii(body, "inf") || EqualsFoldAscii(body, "infinity")) {
      *out =
          neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return Error();
    }
    if (!neg && !plus && EqualsFoldAscii(body, "nan")) {
      *out = std::numeric_limits<double>::quiet_NaN();
      return Error();
    }
    return NumberError("ParseFloat", text, "invalid syntax");
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ptr != s.data() + s.size() || ec == std::errc::invalid_argument) {
    return NumberError("ParseFloat", text, "invalid syntax");
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports too large and too small alike and leaves v as it was, so the text itself
    // has to tell them apart.
    if (!IsUnderflow(body)) return NumberError("ParseFloat", text, "value out of range");
    v = neg ? -0.0 : 0.0;
  }
  *out = v;
  return Error();
}

void AppendInt(std::string* out, int64_t value) {
  // The longest result, the lowest 64-bit value, takes 20 characters, so to_chars has room enough
  // and its error code is not looked at.
  char buf[24];
  out->append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void AppendUintGrouped(std::string* out, uint64_t value) {
  char buf[24];
  const char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  const size_t digits = static_cast<size_t>(end - buf);
  for (size_t i = 0; i < digits; ++i) {
    // A comma goes in where the digits left form whole groups: 1234567 gets one with six left and
    // one with three left.
    if (i > 0 && (digits - i) % 3 == 0) *out += ',';
    *out += buf[i];
  }
}

void AppendUint(std::string* out, uint64_t value) {
  char buf[24];
  out->append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

bool EqualsFoldAscii(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char32_t r = 0;
    int n = DecodeUtf8(p, end, &r);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(*p);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      // Steps over one byte only, so each byte of a broken sequence gets its own escape and a good
      // character after it is not lost.
      ++p;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (!IsNonPrinting(r)) {
      out.append(p, static_cast<size_t>(n));
    } else if (r < 0x20 || r == 0x7F) {
      static constexpr char kShort[] = "abtnvfr";
      if (r >= 7 && r <= 13) {
        out += '\\';
        // The index counts from 7, the bell: a line feed, 10, takes index 3, which is 'n'.
        out += kShort[r - 7];
      } else {
        out += "\\x";
        out += kHex[r >> 4];
        out += kHex[r & 15];
      }
    } else {
      // Control characters from U+0080 on come here and not to \x, so \x with a value of 80 or
      // more stands for a raw byte.
      const int digits = r > 0xFFFF ? 8 : 4;
      out += r > 0xFFFF ? "\\U" : "\\u";
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 15];
    }
    p += n;
  }
  out += '"';
  return out;
}
