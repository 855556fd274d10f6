/*
 * Checks the progress line, the box cutting and the wait decision against tables of exact results,
 * with no console or window involved. Each table row has a name that SCOPED_TRACE adds to a
 * failure. Rows of the progress table are sequences of calls on one object, while those of the
 * other two are single calls that do not depend on each other.
 */
#include "platform/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// n lines "line 1" to "line n", each ended by a line feed.
std::string NumberedLines(size_t n) {
  std::string text;
  for (size_t i = 1; i <= n; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(ProgressLineTest, RewritesInPlaceAndBlanks) {
  struct Step {
    const char* text;  // nullptr: blank
    const char* want;
  };
  // In the console case "Moving 10/10" is 12 wide and "Back 1/10" 9, so three blanks follow it and
  // the blanking covers 12. That resets the width, so "Back 2/10" gets no blanks and the next
  // blanking covers 9.
  struct Case {
    const char* name;
    bool erase_sequence;
    std::vector<Step> steps;
  } cases[] = {
      {"terminal",
       true,
       {{nullptr, ""},
        {"Moving 9/10", "\rMoving 9/10\x1B[K"},
        {"Moving 10/10", "\rMoving 10/10\x1B[K"},
        {nullptr, "\r\x1B[K"},
        {nullptr, ""}}},
      {"console: blanks cover what a longer text left",
       false,
       {{"Moving 10/10", "\rMoving 10/10"},
        {"Back 1/10", "\rBack 1/10   "},
        {nullptr, "\r            \r"},
        {"Back 2/10", "\rBack 2/10"},
        {nullptr, "\r         \r"},
        {nullptr, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The object lives through all steps of a case, because each expected text depends on the
    // width and state left by the steps before.
    ProgressLine line(c.erase_sequence);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.text != nullptr ? step.text : "(blank)");
      EXPECT_EQ(step.text != nullptr ? line.Show(step.text) : line.Blank(), step.want);
      EXPECT_EQ(line.shown(), step.text != nullptr);
    }
  }
}

TEST(FitBoxTest, CutsWhatWouldNotFitTheScreen) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string on_console = ": the full text is on the console.";
  const std::string first20 = NumberedLines(20);
  // Lines of 150 characters with their line feeds: 13 fit in 2,000, 21 make
  // more than 3,000.
  const std::string row = std::string(149, 'x') + "\n";
  // 21 rows are within the limit of 25 lines but hold 3,150 characters, so the character limit
  // alone causes the cut. 13 rows take 1,950 of the 2,000 and leave 8 out.
  std::string rows13, rows21;
  for (int i = 0; i < 13; ++i) rows13 += row;
  rows21 = rows13;
  for (int i = 0; i < 8; ++i) rows21 += row;
  // 2,999 characters and a line feed; each "é" is two bytes and one character.
  std::string long3000;
  // The 2,999 characters take 4,499 bytes, so a limit that counted bytes would wrongly cut this
  // body.
  for (int i = 0; i < 2999; ++i) long3000 += i % 2 == 0 ? "\xC3\xA9" : "a";
  long3000 += "\n";
  // One more character brings the body to 3,001, just over the limit.
  std::string long3001 = "b" + long3000;
  // Each pair "éa" is three bytes, so 999 pairs are 1,998 characters. With the "b" in front that
  // makes 1,999, which leaves room for the ellipsis.
  const std::string first1998 = long3000.substr(0, 999 * 3);
  struct Case {
    const char* name;
    std::string body;
    bool full_text_on_console;
    std::string want;  // empty: shown unchanged
  } cases[] = {
      {"24 lines", NumberedLines(24), true, ""},
      {"25 lines", NumberedLines(25), true, ""},
      {"25 lines, the last without a line feed", NumberedLines(24) + "line 25", true, ""},
      {"26 lines", NumberedLines(26), true, first20 + ellipsis + " and 6 more lines" + on_console},
      {"26 lines, the last without a line feed", NumberedLines(25) + "line 26", true,
       first20 + ellipsis + " and 6 more lines" + on_console},
      {"26 lines, full text not on the console", NumberedLines(26), false,
       first20 + ellipsis + " and 6 more lines."},
      {"3,000 characters", long3000, true, ""},
      {"3,001 characters in one line", long3001, true,
       "b" + first1998 + ellipsis + "\n" + ellipsis + " the full text is on the console."},
      {"3,001 characters in one line, full text not on the console", long3001, false,
       "b" + first1998 + ellipsis},
      {"one long line, then two more", std::string(5000, 'y') + "\nsecond\nthird\n", true,
       std::string(1999, 'y') + ellipsis + "\n" + ellipsis + " and 2 more lines" + on_console},
      {"long lines: only as many as fit in 2,000 characters", rows21, true,
       rows13 + ellipsis + " and 8 more lines" + on_console},
      {"a long line after short ones ends the cut before it",
       "a\nb\n" + std::string(3000, 'z') + "\n", true,
       "a\nb\n" + ellipsis + " and 1 more line" + on_console},
      {"100,000 lines", NumberedLines(100000), true,
       first20 + ellipsis + " and 99,980 more lines" + on_console},
      {"empty", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BoxBody box = FitBox(c.body, c.full_text_on_console);
    // An empty want stands for an uncut body, so it also gives the expected flag.
    EXPECT_EQ(box.cut, !c.want.empty());
    EXPECT_EQ(box.text, c.want.empty() ? c.body : c.want);
  }
}

TEST(WaitsForEnterTest, OnlyAloneOnAVisibleConsoleWithSomethingToLose) {
  // The values of a row fill ConsoleEnd in field order: processes, input, desktop, lines printed,
  // notice cut. For each condition of WaitsForEnter there is a row where it alone fails, so
  // dropping one turns a row wrong.
  struct Case {
    const char* name;
    ConsoleEnd end;
    bool want;
  } cases[] = {
      {"started from Explorer, lines printed", {1, true, true, true, false}, true},
      {"started from Explorer, a notice cut short", {1, true, true, false, true}, true},
      {"started from Explorer, nothing printed", {1, true, true, false, false}, false},
      {"started from a console window others share", {2, true, true, true, true}, false},
      {"no console at all", {0, false, true, true, true}, false},
      {"input from a pipe or a file", {1, false, true, true, true}, false},
      {"a desktop no one sees (a task run without a logon)", {1, true, false, true, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WaitsForEnter(c.end), c.want);
  }
}

}  // namespace
