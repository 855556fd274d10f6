/*
 * Checks the way of a text to the operator: filling in a format, showing a notice and telling how
 * a run ended. The last two run against a FakePlatform, which records what it is given, with
 * titles and bodies in notices and one entry per output in log.
 */
#include "notice.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"

namespace {

TEST(FormatNoticeTest, Cases) {
  struct Case {
    const char* format;
    // The strings behind this list live as long as cases, because each Case is initialised in
    // place. A Case copied into a longer-lived container would be left with a dangling list.
    std::initializer_list<std::string_view> args;
    const char* want;
  } cases[] = {
      {"Found duplicate filenames (%s). This is unsupported.",
       {"a%20b.mov"},
       "Found duplicate filenames (a%20b.mov). This is unsupported."},
      {"%s and %s", {"x", "y"}, "x and y"},
      {"100%% of %s", {"it"}, "100% of it"},
      {"%d stays", {"x"}, "%d stays"},
      {"end %", {"x"}, "end %"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(formatNotice(c.format, c.args), c.want);
  }
}

TEST(MessageTest, FinishedTextIsShownUnchanged) {
  FakePlatform fake;
  message(fake, "Validation Error", "* C:\\media\\a%20%s.mov\n");
  ASSERT_EQ(fake.notices.size(), 1u);
  EXPECT_EQ(fake.notices[0], (Notice{"Validation Error", "* C:\\media\\a%20%s.mov\n"}));
}

TEST(MessageTest, FormatWithArgument) {
  FakePlatform fake;
  // The argument holds a "%s" of its own, which must come out as text: what has been filled in is
  // not scanned again.
  message(fake, "Error", "Could not find TORVANE XML path in arguments.\n\n%s", "x%sy");
  EXPECT_EQ(fake.notices.at(0).body, "Could not find TORVANE XML path in arguments.\n\nx%sy");
}

// How a run ends, told once at the entry: the log holds what the operator
// got, and the code is the process's exit code.
TEST(TellOutcomeTest, Cases) {
  struct Case {
    const char* name;
    Error outcome;
    std::vector<std::string> log;
    int code;
  } cases[] = {
      {"success: nothing", Error(), {}, 0},
      {"a titled failure: a box",
       Error::Failure("open /x/100%d.xml: No such file or directory")
           .Titled("Could not load TORVANE XML"),
       {"notice Could not load TORVANE XML|open /x/100%d.xml: No such file or directory"},
       1},
      {"no title: an empty caption",
       Error::Failure("write /x: full"),
       {"notice |write /x: full"},
       1},
      {"a stop: standard error only",
       Error::Interrupted("Interrupted.").Titled("Error"),
       {"stderr Error\nInterrupted."},
       1},
      {"out of memory", OutOfMemory(), {"notice Error|Out of memory."}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    EXPECT_EQ(tellOutcome(fake, c.outcome), c.code);
    // Comparing the whole log also catches a notice shown twice or sent to both outputs.
    EXPECT_EQ(fake.log, c.log);
  }
}

}  // namespace
