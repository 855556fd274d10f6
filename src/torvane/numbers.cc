/*
 * Turns the text of a number field into its value: an empty text gives zero at once, and any other
 * text is trimmed by TrimSpace and handed to the base parser, whose error goes back unchanged. A
 * text of blanks alone therefore reaches the parser as an empty string and gets an error, not
 * zero.
 */
#include "torvane/numbers.h"

#include "base/strconv.h"
#include "base/utf8.h"

namespace torvane {
namespace {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  auto plain = [](char c) {
    return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80;
  };
  // When both end bytes are ASCII above the space, neither end can be white space and nothing
  // needs decoding.
  if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end) {
    char32_t r = 0;
    const int n = DecodeUtf8(begin, end, &r);
    if (n == 0 || !IsSpace(r)) break;
    begin += n;
  }
  while (end > begin) {
    // Back up to the first byte of the last sequence.
    const char* last = end - 1;
    while (last > begin && (static_cast<unsigned char>(*last) & 0xC0) == 0x80 && end - last < 4) {
      --last;
    }
    char32_t r = 0;
    const int n = DecodeUtf8(last, end, &r);
    // The sequence must reach exactly to end. A space followed by a stray 0x80 decodes as one byte
    // out of two, so both stay.
    if (n != end - last || !IsSpace(r)) break;
    end = last;
  }
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

Error ParseIntField(std::string_view text, int64_t* out) {
  if (text.empty()) {
    *out = 0;
    return Error();
  }
  return ParseInt(TrimSpace(text), out);
}

Error ParseRealField(std::string_view text, double* out) {
  if (text.empty()) {
    *out = 0;
    return Error();
  }
  return ParseFloat(TrimSpace(text), out);
}

}  // namespace torvane
