/*
 * Table-driven tests that pin down the exact texts and limits of the functions in strconv. The
 * loops walk arrays of cases, and a failure in one names its case through a trace or a message.
 * Refusals are compared by their whole text, so a change of wording in the parsers or of an escape
 * in Quote shows up here as well. The tests share no state and may run in any order.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

// Covers both ends of the 64-bit range, and leading zeros, which do not switch the base: "007" is
// 7.
TEST(ParseIntTest, Accepts) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"3840", 3840},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No case wants -1, so a parser that reported success without storing a value would be caught.
    int64_t got = -1;
    Error err = ParseInt(c.text, &got);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got, c.want);
  }
}

// The two numbers just past the range are one away from the limits accepted above. The run of
// nines with an "x" behind it both overflows and is malformed, and has to be refused for its
// syntax.
TEST(ParseIntTest, Refuses) {
  struct Case {
    std::string_view text;
    const char* want;
  } cases[] = {
      {"", R"(ParseInt: parsing "": invalid syntax)"},
      {"1.5", R"(ParseInt: parsing "1.5": invalid syntax)"},
      {" 1", R"(ParseInt: parsing " 1": invalid syntax)"},
      {"1 ", R"(ParseInt: parsing "1 ": invalid syntax)"},
      {"+", R"(ParseInt: parsing "+": invalid syntax)"},
      {"-", R"(ParseInt: parsing "-": invalid syntax)"},
      {"+-1", R"(ParseInt: parsing "+-1": invalid syntax)"},
      {"-+1", R"(ParseInt: parsing "-+1": invalid syntax)"},
      {"--1", R"(ParseInt: parsing "--1": invalid syntax)"},
      {"1e3", R"(ParseInt: parsing "1e3": invalid syntax)"},
      {"0x10", R"(ParseInt: parsing "0x10": invalid syntax)"},
      {"1_000", R"(ParseInt: parsing "1_000": invalid syntax)"},
      {"3840X2160", R"(ParseInt: parsing "3840X2160": invalid syntax)"},
      {"9223372036854775808", R"(ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", R"(ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"99999999999999999999x", R"(ParseInt: parsing "99999999999999999999x": invalid syntax)"},
      {"\xd9\xa3", R"(ParseInt: parsing "٣": invalid syntax)"},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t got = 42;
    Error err = ParseInt(c.text, &got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(got, 42) << "a refusal leaves the target alone";
  }
}

// The tiny values become zero for different reasons: "1e-400" by its exponent, the 30-digit one
// because 29 - 400 is below zero, and the one whose exponent does not fit 64 bits by the sign of
// that exponent. The zero with a huge positive exponent has to come from from_chars as a plain
// zero, since IsUnderflow would call it too large.
TEST(ParseFloatTest, Accepts) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"23.976", 23.976},
      {"+1.5", 1.5},
      {"-1.5", -1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"-2.5e-3", -0.0025},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0000000000000000001e-320", 0.0},
      {"123456789012345678901234567890e-400", 0.0},
      {"1e-99999999999999999999999", 0.0},
      {"0e99999999999999999999999", 0.0},
      {"inf", inf},
      {"+Inf", inf},
      {"-INFINITY", -inf},
      {"Infinity", inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double got = -1;
    Error err = ParseFloat(c.text, &got);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got, c.want);
    // 0.0 and -0.0 compare equal, so the sign needs a check of its own: "-1e-400" has to give
    // negative zero.
    EXPECT_EQ(std::signbit(got), std::signbit(c.want));
  }
  // NaN is unequal even to itself, so these spellings cannot go in the table above.
  for (const char* text : {"nan", "NaN", "NAN"}) {
    SCOPED_TRACE(text);
    double got = 0;
    ASSERT_FALSE(ParseFloat(text, &got));
    EXPECT_TRUE(std::isnan(got));
  }
}

// "0.001e312" shows that a small mantissa does not make a value tiny: -3 plus 312 is 309, beyond
// the largest double. "-nan" and "nan(1)" are refused though from_chars would read them.
TEST(ParseFloatTest, Refuses) {
  struct Case {
    std::string_view text;
    const char* want;
  } cases[] = {
      {"", R"(ParseFloat: parsing "": invalid syntax)"},
      {"23,976", R"(ParseFloat: parsing "23,976": invalid syntax)"},
      {".", R"(ParseFloat: parsing ".": invalid syntax)"},
      {"e5", R"(ParseFloat: parsing "e5": invalid syntax)"},
      {"1e", R"(ParseFloat: parsing "1e": invalid syntax)"},
      {"1e+", R"(ParseFloat: parsing "1e+": invalid syntax)"},
      {" 1", R"(ParseFloat: parsing " 1": invalid syntax)"},
      {"+-1", R"(ParseFloat: parsing "+-1": invalid syntax)"},
      {"--1", R"(ParseFloat: parsing "--1": invalid syntax)"},
      {"0x1p3", R"(ParseFloat: parsing "0x1p3": invalid syntax)"},
      {"1_000.5", R"(ParseFloat: parsing "1_000.5": invalid syntax)"},
      {"infin", R"(ParseFloat: parsing "infin": invalid syntax)"},
      {"infinityy", R"(ParseFloat: parsing "infinityy": invalid syntax)"},
      {"nan(1)", R"-(ParseFloat: parsing "nan(1)": invalid syntax)-"},
      {"-nan", R"(ParseFloat: parsing "-nan": invalid syntax)"},
      {"+nan", R"(ParseFloat: parsing "+nan": invalid syntax)"},
      {"1e999", R"(ParseFloat: parsing "1e999": value out of range)"},
      {"-1e999", R"(ParseFloat: parsing "-1e999": value out of range)"},
      {"0.001e312", R"(ParseFloat: parsing "0.001e312": value out of range)"},
      {"1e99999999999999999999999",
       R"(ParseFloat: parsing "1e99999999999999999999999": value out of range)"},
      {"1e999x", R"(ParseFloat: parsing "1e999x": invalid syntax)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double got = 42;
    Error err = ParseFloat(c.text, &got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(got, 42);
  }
}

// Most expected texts are raw strings, so they read as the operator sees them. The input with "b"
// after "\xff" is split into two literals because a hex escape takes in every hex digit that
// follows. Broken sequences are escaped byte by byte: the encoded surrogate gives three escapes.
TEST(QuoteTest, Escapes) {
  struct Case {
    // A view with a length, since one case holds a NUL byte that would end a C string.
    std::string_view text;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 1", R"("plain text 1")"},
      {"say \"hi\" \\ 'x'", R"("say \"hi\" \\ 'x'")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // letters print as themselves
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"1\xc2\xa0", R"("1\u00a0")"},                                 // no-break space
      {"\xe3\x80\x80", R"("\u3000")"},                               // ideographic space
      {"\xe2\x80\x8b\xe2\x80\x8f", R"("\u200b\u200f")"},             // format characters
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // supplementary private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // a symbol above U+FFFF prints
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD prints
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xc3", R"("\xc3")"},                          // cut short
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.text), c.want);
  }
}

// The lowest value has no positive counterpart in 64 bits, so it would catch a conversion that
// negates first.
TEST(AppendIntTest, Digits) {
  const struct {
    int64_t value;
    const char* want;
  } signed_cases[] = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
  };
  for (const auto& c : signed_cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendInt(&out, c.value);
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  AppendUint(&out, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(out, "18446744073709551615");
}

// With 999 and 100000 the first group is full, which is where a stray comma in front would show.
TEST(AppendUintGroupedTest, CommaEveryThreeDigitsFromTheRight) {
  const struct {
    uint64_t value;
    const char* want;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {4200, "4,200"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {std::numeric_limits<uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Text already in the string shows that the digits are appended and that the grouping counts
    // digits, not the string's length.
    std::string out = "n=";
    AppendUintGrouped(&out, c.value);
    EXPECT_EQ(out, std::string("n=") + c.want);
  }
}

// The byte 0xAD is '-' with the top bit set, so it catches a comparison that looks at seven bits
// only.
TEST(EqualsFoldAsciiTest, FoldsAsciiLettersOnly) {
  const struct {
    std::string_view text;
    bool want;
  } cases[] = {
      {"utf-8", true},
      {"UTF-8", true},
      {"Utf-8", true},
      {"utf-16", false},
      {"utf-", false},
      {"", false},
      {"UTF\xAD"
       "8",
       false},
      {"UTF_8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsFoldAscii(c.text, "utf-8"), c.want) << Quote(c.text);
  }
}

}  // namespace
