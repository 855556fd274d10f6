/*
 * Checks UTF-8 decoding at the edges of each sequence length and around the surrogate gap, with
 * malformed and truncated input expected to return length 0.
 */
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "strconv.h"

namespace {

TEST(DecodeUtf8Test, Lengths) {
  // The last row splits its literal because a hex escape would otherwise absorb the following A.
  struct Case {
    std::string_view bytes;
    int len;
    char32_t cp;
  } cases[] = {
      {"A", 1, 'A'},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xed\xa0\x80", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xe2\x82", 0, 0},
      {"\xe2\x82"
       "A",
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.bytes));
    char32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(c.bytes.data(), c.bytes.data() + c.bytes.size(), &cp), c.len);
    // Rejected rows check only the length, leaving cp unconstrained on failure.
    if (c.len) {
      EXPECT_EQ(cp, c.cp);
    }
  }
}

}  // namespace
