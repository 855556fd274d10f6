#include "torvane/xmlchars.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strconv.h"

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

// The wide scans must stop exactly where a byte-by-byte reading of the class
// table stops: every byte value, at every place of runs shorter and longer
// than one sixteen-byte round.
TEST(XmlCharsTest, ScansStopWhereTheTableSays) {
  struct Case {
    const char* name;
    const char* (*scan)(const char*, const char*);
    bool (*stops)(uint8_t byte_class);
  } cases[] = {
      {"text", &SkipPlain<kStopText>, [](uint8_t f) { return (f & kStopText) != 0; }},
      {"attribute", &SkipPlain<kStopAttr>, [](uint8_t f) { return (f & kStopAttr) != 0; }},
      {"cdata", &SkipPlain<kStopCdata>, [](uint8_t f) { return (f & kStopCdata) != 0; }},
      {"name", &SkipPlainName, [](uint8_t f) { return (f & (kNameByte | kColon)) != kNameByte; }},
  };
  for (const Case& c : cases) {
    for (int b = 0; b < 256; ++b) {
      const bool stops = c.stops(kByteClass[static_cast<size_t>(b)]);
      for (size_t size : {1, 15, 16, 17, 33}) {
        for (size_t at = 0; at < size; ++at) {
          std::string run(size, 'a');
          run[at] = static_cast<char>(b);
          const size_t got =
              static_cast<size_t>(c.scan(run.data(), run.data() + size) - run.data());
          ASSERT_EQ(got, stops ? at : size)
              << c.name << " byte " << b << " at " << at << " of " << size;
        }
      }
    }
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
