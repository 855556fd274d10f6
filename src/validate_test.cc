/*
 * Checks which exports are refused, in what order their problems are listed, and how the list
 * reads as a notice. Records are built in memory, while the media paths point at real entries in a
 * temporary folder or are left absent. A fake platform stands between the two, so a test can make
 * a look fail, slow it down, or read back the notices and progress lines it caused.
 */
#include "validate.h"

#include <gtest/gtest.h>

#include "testing/expect_ok.h"
#include "testing/fake_platform.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

TEST(ValidateTest, Issues) {
  TempDir tmp;
  Platform& real = SystemPlatform();
  const std::string file = tmp.Sub("a.mov");
  const std::string folder = tmp.Sub("folder");
  // The "%d" must come back unchanged in the issue, which holds as long as the path is appended
  // and not used as a format.
  const std::string missing = tmp.Sub("missing 100%d.mov");
  ASSERT_OK(testfs::Write(real, file, "x"));
  ASSERT_OK(testfs::MakeDirs(real, folder));

  const std::string kFound = "Could not find file from Source Shots: ";
  // Whole lists are compared, so a swapped order or an extra issue fails too. An empty output file
  // wants the bare prefix, since the path added after it is empty.
  struct Case {
    const char* name;
    std::string project, timeline;
    std::vector<std::string> outputs;
    std::vector<std::string> want;
  } cases[] = {
      {"valid", "Film", "Day 1", {file}, {}},
      {"a folder counts as present", "Film", "Day 1", {folder, file}, {}},
      {"blanks are a name", " ", " ", {file}, {}},
      {"same file twice is not an issue here", "Film", "Day 1", {file, file}, {}},
      {"nothing given",
       "",
       "",
       {},
       {"TORVANE Project name can not be empty", "TORVANE Timeline name can not be empty",
        "No TORVANE Source Shots found in data"}},
      {"first and third missing",
       "Film",
       "Day 1",
       {missing, file, missing + "2"},
       {kFound + missing, kFound + missing + "2"}},
      {"empty output file", "Film", "Day 1", {""}, {kFound}},
      {"timeline and file",
       "Film",
       "",
       {missing},
       {"TORVANE Timeline name can not be empty", kFound + missing}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    torvane::Data data;
    data.Project = c.project;
    data.Render.Shot.Timeline = c.timeline;
    for (const std::string& out : c.outputs) {
      torvane::SourceShot s;
      s.OutputFile = out;
      data.Render.Shot.SourceShots.push_back(s);
    }
    FakePlatform fake;
    // Without folders, each path is looked at whole and not through an opened folder.
    EXPECT_EQ(validateTorvane2Palvo(data, fake), c.want);
    EXPECT_TRUE(fake.notices.empty());
  }
}

TEST(ValidateTest, StatusThatCannotBeReadCountsAsPresent) {
  FakePlatform fake;
  // This error is not a not_found one, so the check adds no issue and leaves the file to the move.
  fake.FailCall(FakeOp::kStat, 1, "stat x: permission denied");
  torvane::Data data;
  data.Project = "Film";
  data.Render.Shot.Timeline = "Day 1";
  data.Render.Shot.SourceShots.resize(1);
  data.Render.Shot.SourceShots[0].OutputFile = "x";
  EXPECT_TRUE(validateTorvane2Palvo(data, fake).empty());
}

// Where every look at a file takes a while, as on a network share, an
// operator at a terminal sees the check advance.
TEST(ValidateTest, ShowsProgressOnATerminal) {
  FakePlatform fake;
  fake.terminal = true;
  fake.ms_per_call = 100;
  torvane::Data data;
  data.Project = "Film";
  data.Render.Shot.Timeline = "Day 1";
  // The output files stay empty, so all 20 count as missing; progress must advance for missing
  // files as well.
  data.Render.Shot.SourceShots.resize(20);
  EXPECT_EQ(validateTorvane2Palvo(data, fake).size(), 20u);
  // The first line comes at the tenth file, then one every third; 20/20 follows 19/20 directly
  // because the final count is shown regardless of that spacing.
  EXPECT_EQ(fake.progress,
            (std::vector<std::string>{"Checking media files 10/20", "Checking media files 13/20",
                                      "Checking media files 16/20", "Checking media files 19/20",
                                      "Checking media files 20/20"}));
}

TEST(ValidationReportTest, Text) {
  struct Case {
    std::vector<std::string> issues;
    const char* want;
  } cases[] = {
      {{"one"}, "Could not validate TORVANE export, 1 issue(s) occurred:\n* one\n"},
      {{"a", "b", "c"}, "Could not validate TORVANE export, 3 issue(s) occurred:\n* a\n* b\n* c\n"},
      {{"Could not find file from Source Shots: C:\\a%20%s.mov"},
       "Could not validate TORVANE export, 1 issue(s) occurred:\n"
       "* Could not find file from Source Shots: C:\\a%20%s.mov\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(validationReport(c.issues), c.want);
  }
  // The first 38 characters end just after "12 ", enough to check a count of two digits.
  EXPECT_EQ(validationReport(std::vector<std::string>(12, "x")).substr(0, 38),
            "Could not validate TORVANE export, 12 ");
}

}  // namespace
