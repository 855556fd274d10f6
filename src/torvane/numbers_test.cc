/*
 * Checks which characters are trimmed from the ends of a number field, and that an empty field
 * gives zero while a blank one gives the parser's error.
 */
#include "torvane/numbers.h"

#include <gtest/gtest.h>

#include "base/strconv.h"

namespace torvane {
namespace {

TEST(TrimSpaceTest, UnicodeWhiteSpace) {
  // Some literals are split because a \x escape takes in all the hex digits that follow it, such
  // as the 42 after \xa0.
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" 42 ", "42"},
      {"\xc2\x85\xc2\xa0"
       "42\xe1\x9a\x80",
       "42"},  // NEL, no-break space, ogham mark
      {"\xe2\x80\x80\xe2\x80\x8a"
       "4 2\xe2\x80\xaf",
       "4 2"},  // en quad, hair space, narrow nbsp
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x81\x9f\xe3\x80\x80", ""},
      {"\xe2\x80\x8b"
       "1\xe2\x80\x8b",
       "\xe2\x80\x8b"
       "1\xe2\x80\x8b"},  // zero width space stays
      {"\xef\xbb\xbf"
       "1",
       "\xef\xbb\xbf"
       "1"},  // so does a BOM
      {"\xc3\xa9 ", "\xc3\xa9"},
      {" \xff ", "\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    EXPECT_EQ(TrimSpace(c.text), c.want);
  }
}

TEST(NumberFieldTest, EmptyIsZeroBlankIsNot) {
  // Both start at 5, so a zero afterwards must have been written by the call.
  int64_t i = 5;
  double r = 5;
  EXPECT_FALSE(ParseIntField("", &i));
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(ParseRealField("", &r));
  EXPECT_EQ(r, 0);
  EXPECT_EQ(ParseIntField(" ", &i).text(), R"(ParseInt: parsing "": invalid syntax)");
  EXPECT_EQ(ParseRealField(" ", &r).text(), R"(ParseFloat: parsing "": invalid syntax)");
  // The message quotes the trimmed text, while the space inside it stays.
  EXPECT_EQ(ParseIntField(" 1 x ", &i).text(), R"(ParseInt: parsing "1 x": invalid syntax)");
}

}  // namespace
}  // namespace torvane
