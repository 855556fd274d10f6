// UTF-8 decoding and encoding of single code points, shared by everything
// that walks or builds text one character at a time.
#pragma once

#include <cstddef>
#include <string>

// Decodes the UTF-8 sequence at the start of [p, end), which must not be
// empty: returns its length and sets *cp, or returns 0 when the bytes there
// are not the shortest encoding of a code point up to U+10FFFF other than a
// surrogate. On such a fault *bad, when given, receives the length of the
// longest start of a well-formed sequence found there, at least 1: the bytes
// that a reader replacing each broken sequence as a whole passes over. A
// reader replacing byte by byte passes over the first byte alone.
inline int DecodeUtf8(const char* p, const char* end, char32_t* cp, int* bad = nullptr) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const size_t avail = static_cast<size_t>(end - p);
  const unsigned b0 = s[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  auto cont = [&](size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  auto fault = [bad](int length) {
    if (bad != nullptr) *bad = length;
    return 0;
  };
  if (b0 < 0xC2) return fault(1);
  if (b0 < 0xE0) {
    if (!cont(1)) return fault(1);
    *cp = ((b0 & 0x1Fu) << 6) | (s[1] & 0x3Fu);
    return 2;
  }
  if (b0 < 0xF0) {
    if (!cont(1)) return fault(1);
    if (b0 == 0xE0 && s[1] < 0xA0) return fault(1);   // overlong
    if (b0 == 0xED && s[1] >= 0xA0) return fault(1);  // surrogate
    if (!cont(2)) return fault(2);
    *cp = ((b0 & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
    return 3;
  }
  if (b0 < 0xF5) {
    if (!cont(1)) return fault(1);
    if (b0 == 0xF0 && s[1] < 0x90) return fault(1);   // overlong
    if (b0 == 0xF4 && s[1] >= 0x90) return fault(1);  // above U+10FFFF
    if (!cont(2)) return fault(2);
    if (!cont(3)) return fault(3);
    *cp = ((b0 & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) | (s[3] & 0x3Fu);
    return 4;
  }
  return fault(1);
}
// Appends the UTF-8 encoding of cp, which must be a code point up to U+10FFFF.
inline void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
