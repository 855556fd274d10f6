#include "torvane/xmlchars.h"

#include <gtest/gtest.h>

#include "strconv.h"

namespace torvane {
namespace {

TEST(XmlCharsTest, CharacterRanges) {
  struct Case {
    char32_t r;
    bool want;
  } cases[] = {
      {0x0, false},    {0x8, false},    {0x9, true},      {0xA, true},       {0xB, false},
      {0xD, true},     {0x1F, false},   {0x20, true},     {0x7F, true},      {0xD7FF, true},
      {0xD800, false}, {0xDFFF, false}, {0xE000, true},   {0xFFFD, true},    {0xFFFE, false},
      {0xFFFF, false}, {0x10000, true}, {0x10FFFF, true}, {0x110000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsXmlChar(c.r), c.want);
  }
}

TEST(XmlCharsTest, Names) {
  struct Case {
    std::string_view name;
    bool want;
  } cases[] = {
      {"a", true},
      {"_a1.b-c:d", true},
      {":", true},
      {"", false},
      {"1a", false},
      {"-a", false},
      {".a", false},
      {"\xc3\xa9t\xc3\xa9", true},         // été
      {"\xe6\x97\xa5\xe6\x9c\xac", true},  // CJK
      {"a\xc2\xb7", true},                 // middle dot after the first character
      {"\xc2\xb7"
       "a",
       false},              // but not first
      {"a\xcc\x81", true},  // combining accent after the first character
      {"\xcc\x81"
       "a",
       false},
      {"\xc3\x97", false},          // multiplication sign
      {"a\xe2\x80\x8b", false},     // zero width space
      {"\xf0\x90\x80\x80", true},   // U+10000
      {"\xf3\xb0\x80\x80", false},  // U+F0000, private use
      {"a\xff", false},
      {"a\xed\xa0\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.name));
    EXPECT_EQ(IsXmlName(c.name), c.want);
  }
}

}  // namespace
}  // namespace torvane
