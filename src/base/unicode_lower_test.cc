#include "base/unicode_lower.h"

#include <gtest/gtest.h>

namespace {

TEST(LowerUnicodeTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"--Version", "--version"},
      {"DIT", "dit"},
      {"Source Resolution", "source resolution"},
      {"\xC3\x85R\xC3\x98", "\xC3\xA5r\xC3\xB8"},  // ÅRØ
      {"\xD0\x9A\xD0\x90\xD0\x9C\xD0\x95\xD0\xA0\xD0\x90",
       "\xD0\xBA\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0"},  // КАМЕРА
      {"\xCE\xA3\xCE\x9A", "\xCF\x83\xCE\xBA"},              // ΣΚ
      {"\xC4\xB0", "i"},                                     // İ, simple mapping
      {"\xC5\x81\xC3\x93"
       "D\xC5\xB9",
       "\xC5\x82\xC3\xB3"
       "d\xC5\xBA"},                             // ŁÓDŹ
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},          // fullwidth A
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret
      {"\xC3\x9F", "\xC3\x9F"},                  // ß has no lower form
      {"Caf\xC3\x89 AB", "caf\xC3\xA9 ab"},      // ASCII first, then the rest
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},  // stray byte kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LowerUnicode(c.in), c.want);
  }
}

}  // namespace
