// Simple Unicode lower-casing over UTF-8 text.
#include "unicode_lower.h"

#include <algorithm>

#include "unicode_lower_table.h"

// Lower-cases UTF-8 text one code point at a time, with ASCII handled inline and other characters
// decoded, mapped through a table of runs and re-encoded. Malformed bytes pass through unchanged,
// so no input is rejected. The table must be sorted by first code point, since lookup is a binary
// search.
int32_t LowerRune(int32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const LowerRun* end = kLowerRuns + kLowerRunCount;
  // Finds the first run starting after cp, so the only run that can hold cp is the one before it.
  const LowerRun* it = std::upper_bound(kLowerRuns, end, cp,
                                        [](int32_t c, const LowerRun& r) { return c < r.first; });
  if (it == kLowerRuns) return cp;
  const LowerRun& r = *(it - 1);
  const int32_t offset = cp - r.first;
  // With first 0x100, stride 2 and count 3, 0x104 matches, 0x101 falls between steps, and 0x106
  // gives index 3, past the end.
  if (offset % r.stride != 0 || offset / r.stride >= r.count) return cp;
  return cp + r.delta;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0.
size_t Decode(std::string_view s, size_t i, int32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  int32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, *cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, *cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, *cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past Unicode's limit: E0 9F BF decodes to 0x7FF,
  // below the three-byte minimum 0x800.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return n;
}

void Append(std::string& out, int32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string LowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    int32_t cp;
    size_t n = Decode(text, i, &cp);
    if (n == 0) {
      // Copies one byte only, so decoding resumes at the very next byte.
      out += text[i++];
      continue;
    }
    Append(out, LowerRune(cp));
    // Advances by the source length, which may differ from the number of bytes appended.
    i += n;
  }
  return out;
}
