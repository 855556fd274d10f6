// Simple Unicode lower-casing over UTF-8 text.
#include "base/unicode_lower.h"

#include <algorithm>

#include "base/unicode_lower_table.h"
#include "base/utf8.h"

int32_t LowerRune(int32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const LowerRun* end = kLowerRuns + kLowerRunCount;
  const LowerRun* it = std::upper_bound(kLowerRuns, end, cp,
                                        [](int32_t c, const LowerRun& r) { return c < r.first; });
  if (it == kLowerRuns) return cp;
  const LowerRun& r = *(it - 1);
  const int32_t offset = cp - r.first;
  if (offset % r.stride != 0 || offset / r.stride >= r.count) return cp;
  return cp + r.delta;
}

std::string LowerUnicode(std::string_view text) {
  // Mostly ASCII, which is lowered in place in one copy; the rest of the
  // text from the first byte outside ASCII on goes character by character.
  std::string out(text);
  size_t i = 0;
  for (; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b >= 0x80) break;
    if (b >= 'A' && b <= 'Z') out[i] = static_cast<char>(b + 32);
  }
  if (i == out.size()) return out;
  out.resize(i);
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t cp;
    const int n = DecodeUtf8(text.data() + i, text.data() + text.size(), &cp);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    AppendUtf8(static_cast<char32_t>(LowerRune(static_cast<int32_t>(cp))), &out);
    i += static_cast<size_t>(n);
  }
  return out;
}
