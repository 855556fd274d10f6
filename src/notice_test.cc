#include "notice.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"

namespace {

TEST(FormatNoticeTest, Cases) {
  struct Case {
    const char* format;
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
  message(fake, "Error", "Could not find TORVANE XML path in arguments.\n\n%s", "x%sy");
  EXPECT_EQ(fake.notices.at(0).body, "Could not find TORVANE XML path in arguments.\n\nx%sy");
}

TEST(CheckTest, AbsentErrorShowsNothing) {
  FakePlatform fake;
  check(fake, Error(), "Title");
  EXPECT_TRUE(fake.log.empty());
}

TEST(CheckTest, ShowsNoticeThenExits) {
  struct Case {
    std::vector<std::string> words;
    const char* title;
  } cases[] = {
      {{}, ""},
      {{"Could not load TORVANE XML"}, "Could not load TORVANE XML"},
      {{"Could", "not"}, "Could not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    FakePlatform fake;
    Error err = Error::Failure("open /x/100%d.xml: No such file or directory");
    EXPECT_EQ(ExitCodeOf([&] {
                if (c.words.empty()) {
                  check(fake, err);
                } else if (c.words.size() == 1) {
                  check(fake, err, c.words[0]);
                } else {
                  check(fake, err, c.words[0], c.words[1]);
                }
              }),
              1);
    ASSERT_EQ(fake.log.size(), 2u);
    EXPECT_EQ(fake.log[0], std::string("notice ") + c.title + "|" + err.text());
    EXPECT_EQ(fake.log[1], "exit 1");
  }
}

TEST(ReportOutOfMemoryTest, ShowsTheNoticeAndEndsWithCodeOne) {
  FakePlatform fake;
  EXPECT_EQ(ExitCodeOf([&] { reportOutOfMemory(fake); }), 1);
  EXPECT_EQ(fake.notices, (std::vector<Notice>{{"Error", "Out of memory."}}));
  EXPECT_EQ(fake.log.back(), "exit 1");
}

}  // namespace
