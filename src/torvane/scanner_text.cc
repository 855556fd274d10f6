// The pieces of character data: text between tags, quoted attribute values
// and CDATA sections, with their references, line ends and the check of
// every character.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>

#include "base/utf8.h"
#include "torvane/scanner.h"
#include "torvane/xmlchars.h"

namespace torvane {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Keeps the first bad character of a piece and drops later ones. Nothing fails here: ReadPiece
// reports it once the piece has been read, so a stray < or a broken reference further on is
// reported instead.
void Scanner::NoteBadChar(char32_t r, bool invalid_utf8) {
  if (bad_char_ != BadChar::kNone) return;
  bad_char_ = invalid_utf8 ? BadChar::kInvalidUtf8 : BadChar::kIllegal;
  bad_code_ = r;
}

// Scans one piece from p_, copying runs of plain bytes whole; run marks the first byte not yet
// copied. A null sink checks the piece without storing it. Success leaves p_ past the closing
// quote or ]]>, but for text on the < or at the end of input. On failure the sink may already hold
// part of the piece.
template <Scanner::Mode mode>
bool Scanner::ReadPiece(char quote, std::string* sink) {
  constexpr uint8_t stop = mode == Mode::kText   ? kStopText
                           : mode == Mode::kAttr ? kStopAttr
                                                 : kStopCdata;
  bad_char_ = BadChar::kNone;
  const char* run = p_;
  // Leaves run where it is, so a caller that reads on must set run again once p_ has moved, or
  // bytes would be copied twice.
  auto flush = [&] {
    if (sink != nullptr) sink->append(run, static_cast<size_t>(p_ - run));
  };
  bool closed = false;
  while (!closed) {
    p_ = SkipPlain<stop>(p_, end_);
    if (p_ == end_) break;
    const char c = *p_;
    if (static_cast<unsigned char>(c) >= 0x80) {
      char32_t r = 0;
      const int n = DecodeUtf8(p_, end_, &r);
      if (n == 0) {
        NoteBadChar(0, true);
        ++p_;
      } else {
        if (!IsXmlChar(r)) NoteBadChar(r, false);
        p_ += n;
      }
      continue;
    }
    switch (c) {
      case '\r':
        // A lone CR and a CR LF pair each become one LF, so a, CR, LF, b is stored as a, LF, b.
        flush();
        if (sink != nullptr) *sink += '\n';
        ++p_;
        if (p_ < end_ && *p_ == '\n') ++p_;
        run = p_;
        break;
      case '&':
        flush();
        if (!ReadReference(sink)) return false;
        run = p_;
        break;
      case '<':
        if constexpr (mode == Mode::kText) {
          closed = true;
          break;
        }
        ++p_;
        return Fail(p_, "unescaped < inside quoted string");
      case ']':
        // In ]]]> the first bracket fails this test and stays content; the second one matches.
        if (end_ - p_ >= 3 && p_[1] == ']' && p_[2] == '>') {
          if constexpr (mode == Mode::kText) {
            p_ += 3;
            return Fail(p_, "unescaped ]]> not in CDATA section");
          }
          flush();
          p_ += 3;
          run = p_;
          closed = true;
          break;
        }
        ++p_;
        break;
      case '"':
      case '\'':
        // The other kind of quote is plain content of the value.
        if (c == quote) {
          flush();
          ++p_;
          run = p_;
          closed = true;
          break;
        }
        ++p_;
        break;
      default:  // a control character
        NoteBadChar(static_cast<unsigned char>(c), false);
        ++p_;
        break;
    }
  }
  flush();
  // An unclosed CDATA section is reported ahead of a bad character, an unclosed attribute value
  // after one.
  if (!closed && mode == Mode::kCdata) return Fail(end_, "unexpected EOF in CDATA section");
  if (bad_char_ == BadChar::kInvalidUtf8) return Fail(p_, "invalid UTF-8");
  if (bad_char_ == BadChar::kIllegal) {
    char hex[8];
    // The digits come out in lower case and unpadded: 0xB gives b, which the next lines turn into
    // U+000B.
    const auto res = std::to_chars(hex, hex + sizeof hex, static_cast<uint32_t>(bad_code_), 16);
    std::string what = "illegal character code U+";
    what.append(static_cast<size_t>(std::max<ptrdiff_t>(0, 4 - (res.ptr - hex))), '0');
    for (const char* h = hex; h < res.ptr; ++h) what += static_cast<char>(*h >= 'a' ? *h - 32 : *h);
    return Fail(p_, what);
  }
  if (!closed && mode == Mode::kAttr) return FailEof();
  return true;
}

template bool Scanner::ReadPiece<Scanner::Mode::kText>(char, std::string*);
template bool Scanner::ReadPiece<Scanner::Mode::kAttr>(char, std::string*);
template bool Scanner::ReadPiece<Scanner::Mode::kCdata>(char, std::string*);

// Reads the reference at p_ (an ampersand) and appends what it stands for.
bool Scanner::ReadReference(std::string* sink) {
  const char* amp = p_++;
  if (p_ == end_) return FailEof();
  char32_t value = 0;
  bool known = false;
  if (*p_ == '#') {
    ++p_;
    if (p_ == end_) return FailEof();
    int base = 10;
    if (*p_ == 'x') {
      base = 16;
      ++p_;
    }
    const char* digits = p_;
    while (p_ < end_ && (base == 16 ? IsHexDigit(*p_) : (*p_ >= '0' && *p_ <= '9'))) ++p_;
    if (p_ == end_) return FailEof();
    const char* digits_end = p_;
    if (*p_ == ';') {
      ++p_;
      uint64_t n = 0;
      const auto res = std::from_chars(digits, digits_end, n, base);
      // The limit is tested on 64 bits before narrowing: cut to 32 bits, &#x100000041; would pass
      // as A. No digits, as in &#;, or a number too big for 64 bits also leaves the reference
      // unknown.
      if (digits != digits_end && res.ec == std::errc() && n <= 0x10FFFF) {
        value = static_cast<char32_t>(n);
        known = true;
      }
    }
  } else {
    const char* name = p_;
    while (p_ < end_ && IsNameRunByte(*p_)) ++p_;
    if (p_ == end_) return FailEof();
    const std::string_view entity(name, static_cast<size_t>(p_ - name));
    if (*p_ == ';') {
      ++p_;
      known = true;
      if (entity == "lt") {
        value = '<';
      } else if (entity == "gt") {
        value = '>';
      } else if (entity == "amp") {
        value = '&';
      } else if (entity == "apos") {
        value = '\'';
      } else if (entity == "quot") {
        value = '"';
      } else {
        known = false;
      }
    }
  }
  if (!known) {
    std::string what = "invalid character entity ";
    // An unknown &foo; is quoted whole; in &foo bar the name ends at the blank, which gives &foo
    // (no semicolon).
    what.append(amp, p_);
    if (p_[-1] != ';') what += " (no semicolon)";
    return Fail(p_, what);
  }
  // A well-formed reference to a forbidden character, such as &#0;, appends nothing and still
  // returns true; the noted character makes ReadPiece fail later.
  if (!IsXmlChar(value)) {
    NoteBadChar(value, false);
  } else if (sink != nullptr) {
    AppendUtf8(value, sink);
  }
  return true;
}

}  // namespace torvane
