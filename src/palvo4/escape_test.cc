/*
 * Checks AppendEscaped on raw bytes in three ways: a table of inputs and results, a sweep of all
 * byte values through all positions of a longer text, and a mixed text whose letters cross the
 * steps of the scan. The table fixes the results, while the sweep only shows that position makes
 * no difference. Broken sequences are expected to give one replacement per byte, U+FFFE and U+FFFF
 * one per character.
 */
#include "palvo4/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace palvo4 {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

std::string Fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFFFD;
  return s;
}

TEST(EncodeEscape, Table) {
  const struct {
    const char* name;
    // A string and not a pointer, because one input contains a zero byte and needs its length
    // given.
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"plain", "A001_C002 take 3", "A001_C002 take 3"},
      {"markup", "a\"b'c&d<e>f", "a&#34;b&#39;c&amp;d&lt;e&gt;f"},
      {"whitespace controls", "a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"only escapes", "&&", "&amp;&amp;"},
      {"other controls", std::string("\x00\x01\x08\x0B\x0C\x0E\x1F", 7), Fffd(7)},
      {"DEL stays", "a\x7F", "a\x7F"},
      {"C1 control stays", "\xC2\x80\xC2\x9F", "\xC2\x80\xC2\x9F"},
      {"accented and Cyrillic", "Caf\xC3\xA9 \xD0\x9F\xD1\x80", "Caf\xC3\xA9 \xD0\x9F\xD1\x80"},
      {"three and four bytes", "\xE2\x82\xAC\xF0\x9F\x8E\xAC", "\xE2\x82\xAC\xF0\x9F\x8E\xAC"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"U+FFFD stays", kFFFD, kFFFD},
      {"last before non-characters", "\xEF\xBF\xBD\xEF\xBF\xBC", "\xEF\xBF\xBD\xEF\xBF\xBC"},
      {"U+FFFE and U+FFFF", "a\xEF\xBF\xBE\xEF\xBF\xBF", "a" + Fffd(2)},
      {"lone continuation", "a\x80z", "a" + kFFFD + "z"},
      {"lone lead at end", "a\xC3", "a" + kFFFD},
      {"cut short before ASCII", "\xE2\x82z", Fffd(2) + "z"},
      {"cut short at end", "\xF0\x9F\x8E", Fffd(3)},
      {"surrogate", "\xED\xA0\x80", Fffd(3)},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"overlong two bytes", "\xC0\x80", Fffd(2)},
      {"overlong three bytes", "\xE0\x80\x80", Fffd(3)},
      {"overlong four bytes", "\xF0\x80\x80\x80", Fffd(4)},
      {"past U+10FFFF", "\xF4\x90\x80\x80", Fffd(4)},
      {"F5 and FF", "\xF5\xFF", Fffd(2)},
      {"broken then escape", "\xC3<", kFFFD + "&lt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading x shows that the function appends and leaves earlier content alone.
    std::string out = "x";
    AppendEscaped(&out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

// Long texts are scanned several bytes at a time, short ones byte by byte;
// each byte must still be seen wherever it stands in a long text. The table
// above pins what each special byte becomes.
TEST(EncodeEscape, EveryByteAtEveryPositionOfALongText) {
  // With the inserted byte the text is 20 long: two steps of eight and a tail of four, so the byte
  // visits every place in a step as well as the tail.
  const std::string filler(19, 'a');
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    std::string alone;
    // The reference result for this byte. It holds inside the filler too, since an ASCII neighbour
    // can never complete a multi-byte sequence.
    AppendEscaped(&alone, byte);
    for (size_t pos = 0; pos <= filler.size(); ++pos) {
      SCOPED_TRACE(testing::Message() << "byte " << b << " at " << pos);
      std::string in = filler;
      in.insert(pos, byte);
      std::string out;
      AppendEscaped(&out, in);
      EXPECT_EQ(out, filler.substr(0, pos) + alone + filler.substr(pos));
    }
  }
}

TEST(EncodeEscape, LongMixedText) {
  // Multi-byte letters straddle the eight-byte steps of the scan.
  const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  // The text ends after two bytes of a three-byte sequence, so two replacements are expected
  // there.
  const std::string in = "Take 12 of scene 4: " + cyrillic + " & more \xE2\x82\xAC text\xE2\x82";
  const std::string want =
      "Take 12 of scene 4: " + cyrillic + " &amp; more \xE2\x82\xAC text" + Fffd(2);
  std::string out;
  AppendEscaped(&out, in);
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace palvo4
