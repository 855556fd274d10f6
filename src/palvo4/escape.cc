#include "palvo4/escape.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace palvo4 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What a byte asks of the escaper. Bytes of class kPlain extend the current
// run, which is copied in one piece when something else interrupts it.
enum ByteClass : uint8_t {
  kPlain,
  kReference,  // markup character, quote, tab, LF or CR
  kControl,    // other C0 control: outside the XML character range
  kMultiByte,  // 0x80 and up: checked as a UTF-8 sequence
};

constexpr std::array<ByteClass, 256> MakeClasses() {
  std::array<ByteClass, 256> classes{};
  for (int b = 0; b < 0x20; ++b) classes[b] = kControl;
  for (int b = 0x80; b < 0x100; ++b) classes[b] = kMultiByte;
  for (unsigned char b : {'"', '\'', '&', '<', '>', '\t', '\n', '\r'}) classes[b] = kReference;
  return classes;
}

constexpr std::array<ByteClass, 256> kClasses = MakeClasses();

std::string_view ReferenceFor(unsigned char b) {
  switch (b) {
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\t':
      return "&#x9;";
    case '\n':
      return "&#xA;";
    default:
      return "&#xD;";
  }
}

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighs = 0x8080808080808080;

// Whether some byte of w is zero; a byte above a zero byte may be flagged
// too, which does not matter here.
constexpr uint64_t ZeroByte(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// Whether all eight bytes are printable ASCII that stand for themselves,
// decided without a branch per byte. The markup characters pair up under a
// set bit: & (0x26) and ' (0x27) both become 0x27; < (0x3C) and > (0x3E)
// both become 0x3E.
bool AllPlain(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  const uint64_t special = (w & kHighs) | ((w - 0x20 * kOnes) & ~w & kHighs) |
                           ZeroByte(w ^ (0x22 * kOnes)) | ZeroByte((w | kOnes) ^ (0x27 * kOnes)) |
                           ZeroByte((w | 0x02 * kOnes) ^ (0x3E * kOnes));
  return special == 0;
}

}  // namespace

void AppendEscaped(std::string* out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  auto flush = [&] {
    out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  };

  while (p < end) {
    while (end - p >= 8 && AllPlain(p)) p += 8;
    if (p == end) break;
    switch (kClasses[*p]) {
      case kPlain:
        ++p;
        continue;
      case kMultiByte: {
        char32_t cp = 0;
        const int n =
            DecodeUtf8(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end), &cp);
        // U+FFFE and U+FFFF are well-formed UTF-8 but not XML characters.
        if (n != 0 && cp != 0xFFFE && cp != 0xFFFF) {
          p += n;
          continue;
        }
        // A non-character is replaced whole; a broken sequence byte by byte,
        // as the sanitiser and Quote count bad bytes, so each lost byte shows.
        flush();
        out->append(kReplacement);
        p += n == 0 ? 1 : n;
        run = p;
        continue;
      }
      case kReference:
        flush();
        out->append(ReferenceFor(*p));
        break;
      case kControl:
        flush();
        out->append(kReplacement);
        break;
    }
    ++p;
    run = p;
  }
  flush();
}

}  // namespace palvo4
