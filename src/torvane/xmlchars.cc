/*
 * Decides whether a byte string is an XML name by decoding it one code point at a time, testing
 * the first against a narrower class than the rest.
 */
#include "torvane/xmlchars.h"

#include "base/utf8.h"

namespace torvane {
namespace {

bool IsNameStart(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r == '_' || r == ':';
  }
  return (r >= 0xC0 && r <= 0xD6) || (r >= 0xD8 && r <= 0xF6) || (r >= 0xF8 && r <= 0x2FF) ||
         (r >= 0x370 && r <= 0x37D) || (r >= 0x37F && r <= 0x1FFF) ||
         (r >= 0x200C && r <= 0x200D) || (r >= 0x2070 && r <= 0x218F) ||
         (r >= 0x2C00 && r <= 0x2FEF) || (r >= 0x3001 && r <= 0xD7FF) ||
         (r >= 0xF900 && r <= 0xFDCF) || (r >= 0xFDF0 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0xEFFFF);
}

bool IsNameChar(char32_t r) {
  if (r < 0x80) return (kByteClass[r] & kNameByte) != 0;
  // These extra characters may continue a name but not start one: U+0301 is accepted after a,
  // refused in first place.
  return IsNameStart(r) || r == 0xB7 || (r >= 0x300 && r <= 0x36F) || (r >= 0x203F && r <= 0x2040);
}

}  // namespace

bool IsXmlName(std::string_view name) {
  const char* p = name.data();
  const char* end = p + name.size();
  bool first = true;
  while (p < end) {
    char32_t r = 0;
    int n = DecodeUtf8(p, end, &r);
    if (n == 0) return false;
    if (first ? !IsNameStart(r) : !IsNameChar(r)) return false;
    first = false;
    p += n;
  }
  // Still set only if the loop never ran, so an empty name is refused.
  return !first;
}

}  // namespace torvane
