// Character classes of the export reader: which code points may stand in
// XML text and names, and a byte table that lets the scanner skip runs of
// plain bytes in one tight loop.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace torvane {

// Tab, line feed, carriage return and the ranges U+0020..U+D7FF,
// U+E000..U+FFFD and U+10000..U+10FFFF.
inline bool IsXmlChar(char32_t r) {
  if (r < 0x20) return r == 0x09 || r == 0x0A || r == 0x0D;
  if (r < 0xD800) return true;
  if (r < 0xE000) return false;
  if (r < 0x10000) return r <= 0xFFFD;
  return r <= 0x10FFFF;
}

// Flags of kByteClass: a byte with the flag of the current mode ends a run
// of bytes that are copied as they are.
enum : uint8_t {
  kStopText = 1,   // character data between tags
  kStopAttr = 2,   // a quoted attribute value
  kStopCdata = 4,  // the inside of a CDATA section
  kNameByte = 8,   // ASCII letters, digits and "_:.-": bytes of a name
  kSpace = 16,     // the blanks allowed between the parts of a tag
  kNameRun = 32,   // kNameByte and every byte outside ASCII
  kColon = 64,
  kHigh = 128,  // outside ASCII
};

constexpr std::array<uint8_t, 256> MakeByteClass() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t f = 0;
    // Control bytes and everything outside ASCII need a closer look in every
    // mode; tab and line feed are plain.
    if ((c < 0x20 && c != '\t' && c != '\n') || c >= 0x80) f |= kStopText | kStopAttr | kStopCdata;
    if (c == '\r') f |= kStopText | kStopAttr | kStopCdata;
    if (c == '<' || c == '&' || c == ']') f |= kStopText;
    if (c == '<' || c == '&' || c == '"' || c == '\'') f |= kStopAttr;
    if (c == ']') f |= kStopCdata;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == ':' || c == '.' || c == '-') {
      f |= kNameByte;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') f |= kSpace;
    if ((f & kNameByte) || c >= 0x80) f |= kNameRun;
    if (c == ':') f |= kColon;
    if (c >= 0x80) f |= kHigh;
    t[static_cast<size_t>(c)] = f;
  }
  return t;
}

inline constexpr std::array<uint8_t, 256> kByteClass = MakeByteClass();

inline uint8_t ByteClass(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

// A byte that may belong to a name as the scanner first reads it: the ASCII
// name bytes and every byte outside ASCII (checked afterwards by IsXmlName).
inline bool IsNameRunByte(char c) { return (ByteClass(c) & kNameRun) != 0; }

// Whether an ASCII name that starts with the name byte c is valid: it is
// unless c is a digit, '.' or '-'.
inline bool IsAsciiNameStart(char c) { return !(c >= '0' && c <= '9') && c != '.' && c != '-'; }

// The end of the run of ASCII name bytes other than the colon that starts
// at p: the whole of most names.
inline const char* SkipPlainName(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto within = [](__m128i x, char lo, char hi) {
      return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                           _mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    // Setting bit 0x20 folds the capitals onto the small letters and moves
    // no other byte into their range; bytes outside ASCII read as negative.
    const __m128i name = _mm_or_si128(
        _mm_or_si128(within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z'), within(v, '0', '9')),
        _mm_or_si128(is('_'), _mm_or_si128(is('.'), is('-'))));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(name)) & 0xFFFFu;
    if (other != 0) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p < end && (ByteClass(*p) & (kNameByte | kColon)) == kNameByte) ++p;
  return p;
}

// The first byte in [p, end) whose class has the `stop` flag of a mode, or
// end. With SSE2, which every x86-64 processor has, sixteen bytes are
// checked at once; elsewhere four a round, where the saving is in the loop's
// bookkeeping rather than in wider loads.
template <uint8_t stop>
inline const char* SkipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Below 0x20 when read as signed: the control bytes and every byte
    // outside ASCII. Tab and line feed are plain.
    __m128i hit = _mm_andnot_si128(_mm_or_si128(is(v, '\t'), is(v, '\n')),
                                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    if constexpr (stop == kStopText) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_or_si128(is(v, '<'), is(v, '&')), is(v, ']')));
    } else if constexpr (stop == kStopAttr) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_or_si128(is(v, '<'), is(v, '&')),
                                           _mm_or_si128(is(v, '"'), is(v, '\''))));
    } else {
      static_assert(stop == kStopCdata);
      hit = _mm_or_si128(hit, is(v, ']'));
    }
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (end - p >= 4) {
    if (ByteClass(p[0]) & stop) return p;
    if (ByteClass(p[1]) & stop) return p + 1;
    if (ByteClass(p[2]) & stop) return p + 2;
    if (ByteClass(p[3]) & stop) return p + 3;
    p += 4;
  }
  while (p < end && (ByteClass(*p) & stop) == 0) ++p;
  return p;
}

// Whether the bytes are valid UTF-8 and form a name: a letter, '_' or ':'
// first, then letters, digits and "_:.-"; outside ASCII the classes of the
// XML 1.0 name productions hold.
bool IsXmlName(std::string_view name);

}  // namespace torvane
