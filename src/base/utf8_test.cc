/*
 * Checks DecodeUtf8 at the edges of the encoding lengths and on broken sequences, by return value,
 * code point and fault length. Quote, itself built on DecodeUtf8, only labels the cases in the
 * traces.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strconv.h"

namespace {

// A fault counts the bytes up to the first that cannot continue the sequence: "\xf0\x9f" before
// "A" gives 2, while "\xed\xa0\x80" gives 1, as no well-formed sequence starts with its first two
// bytes.
TEST(DecodeUtf8Test, Lengths) {
  // bad: the length of the broken sequence's start, for a fault.
  struct Case {
    std::string_view bytes;
    int len;
    // Left at 0 for a fault, where it is not compared.
    char32_t cp;
    int bad;
  } cases[] = {
      {"A", 1, 'A', 0},
      {"\xc2\x80", 2, 0x80, 0},
      {"\xdf\xbf", 2, 0x7FF, 0},
      {"\xe0\xa0\x80", 3, 0x800, 0},
      {"\xed\x9f\xbf", 3, 0xD7FF, 0},
      {"\xee\x80\x80", 3, 0xE000, 0},
      {"\xef\xbf\xbf", 3, 0xFFFF, 0},
      {"\xf0\x90\x80\x80", 4, 0x10000, 0},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF, 0},
      {"\x80", 0, 0, 1},
      {"\xc1\xbf", 0, 0, 1},
      {"\xc3", 0, 0, 1},
      {"\xc3"
       "A",
       0, 0, 1},
      {"\xe0\x9f\xbf", 0, 0, 1},
      {"\xed\xa0\x80", 0, 0, 1},
      {"\xf0\x8f\xbf\xbf", 0, 0, 1},
      {"\xf4\x90\x80\x80", 0, 0, 1},
      {"\xf5\x80\x80\x80", 0, 0, 1},
      {"\xe2\x82", 0, 0, 2},
      {"\xe2\x82"
       "A",
       0, 0, 2},
      {"\xf0\x9f"
       "A",
       0, 0, 2},
      {"\xf0\x9f\x8e", 0, 0, 3},
      {"\xf0\x9f\x8e\xc3\xa9", 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.bytes));
    const char* end = c.bytes.data() + c.bytes.size();
    char32_t cp = 0;
    int bad = 0;
    EXPECT_EQ(DecodeUtf8(c.bytes.data(), end, &cp, &bad), c.len);
    if (c.len) {
      EXPECT_EQ(cp, c.cp);
    } else {
      EXPECT_EQ(bad, c.bad);
    }
    // Without the fault length asked for, the answer is the same.
    EXPECT_EQ(DecodeUtf8(c.bytes.data(), end, &cp), c.len);
  }
}

}  // namespace
