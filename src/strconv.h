// Strict number parsing and quoting of texts for error messages, shared by the
// export reader and the conversion so that every refusal reads the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

// Parses an optional '+' or '-' followed by decimal digits only, within the
// signed 64-bit range. Refusals read `ParseInt: parsing "x": invalid syntax`
// or `...: value out of range`.
Error ParseInt(std::string_view text, int64_t* out);

// Parses a decimal real (optional sign, digits with an optional point and an
// optional exponent), or inf / infinity with an optional sign, or nan, in any
// letter case. A value too large for a double is refused as out of range; one
// too small becomes zero.
Error ParseFloat(std::string_view text, double* out);

// Decodes the UTF-8 sequence at the start of [p, end), which must not be
// empty: returns its length and sets *cp, or returns 0 when the bytes there
// are not the shortest encoding of a code point up to U+10FFFF other than a
// surrogate (the caller then treats the first byte alone as the fault).
inline int DecodeUtf8(const char* p, const char* end, char32_t* cp) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const size_t avail = static_cast<size_t>(end - p);
  const unsigned b0 = s[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  auto cont = [&](size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) {
    if (!cont(1)) return 0;
    *cp = ((b0 & 0x1Fu) << 6) | (s[1] & 0x3Fu);
    return 2;
  }
  if (b0 < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    *cp = ((b0 & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    return 3;
  }
  if (b0 < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    *cp = ((b0 & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
    return 4;
  }
  return 0;
}

// The text in double quotes with backslash escapes for '"', '\', control
// characters, non-printing code points and bytes that are not UTF-8, so that
// whatever an operator reads in a message is visible and unambiguous.
std::string Quote(std::string_view text);
