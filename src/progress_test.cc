/*
 * Drives Progress and the closing-line functions against a FakePlatform whose clock and terminal
 * flag are set by hand, so timing is exact and no test waits. The timing tests set the clock, call
 * Tick and compare the lines the fake collected. The text tests call Text and ClosingLine
 * directly, where neither clock nor terminal matters.
 */
#include "progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_platform.h"

namespace {

// With a start at 0 the line is due at 1000; shown then, it is next due at 1250, and a tick at
// 1600 moves that to 1850, so 1700 stays silent. A tick that reaches the total skips this wait
// only if a line was shown before.
TEST(ProgressTest, AppearsAfterASecondAtMostFourTimesASecondAndReachesTheTotal) {
  struct Tick {
    unsigned long long at_ms;
    uint64_t done;
  };
  struct Case {
    const char* name;
    bool terminal;
    // 0 selects megabytes and rules out the early display of a reached total.
    uint64_t total;
    std::vector<Tick> ticks;
    std::vector<std::string> want;
  } cases[] = {
      {"done within a second", true, 3, {{100, 1}, {500, 2}, {999, 3}}, {}},
      {"from the first second on, every quarter",
       true,
       10,
       {{999, 1}, {1000, 2}, {1100, 3}, {1249, 4}, {1250, 5}, {1600, 6}, {1700, 7}},
       {"Stage 2/10", "Stage 5/10", "Stage 6/10"}},
      {"the total at once, once the line is up",
       true,
       4,
       {{1000, 1}, {1010, 2}, {1020, 3}, {1030, 4}},
       {"Stage 1/4", "Stage 4/4"}},
      {"the total reached before the line was due", true, 2, {{500, 1}, {900, 2}}, {}},
      {"a long step after a short stage start",
       true,
       2,
       {{3000, 1}, {6000, 2}},
       {"Stage 1/2", "Stage 2/2"}},
      {"standard error in a pipe or a file", false, 4, {{1000, 1}, {2000, 2}, {3000, 4}}, {}},
      {"bytes, whose total is not known",
       true,
       0,
       {{300, 1000000}, {900, 3000000}, {1200, 4000000}, {1400, 5000000}, {1500, 6500000}},
       {"Stage 4 MB", "Stage 6 MB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    fake.terminal = c.terminal;
    Progress progress(fake, "Stage", c.total);
    for (const Tick& tick : c.ticks) {
      fake.clock_ms = tick.at_ms;
      progress.Tick(tick.done);
    }
    // The whole list is compared, so a refresh too many fails like a missing one.
    EXPECT_EQ(fake.progress, c.want);
  }
}

TEST(ProgressTest, StartsCountingFromItsOwnStart) {
  FakePlatform fake;
  fake.terminal = true;
  // Set before the constructor runs, which reads the clock: the line is due at 50000 + 1000.
  fake.clock_ms = 50000;
  Progress progress(fake, "Stage", 5);
  fake.clock_ms = 50999;
  progress.Tick(1);
  EXPECT_TRUE(fake.progress.empty());
  fake.clock_ms = 51000;
  progress.Tick(2);
  EXPECT_EQ(fake.progress, std::vector<std::string>{"Stage 2/5"});
}

// Megabytes are cut, not rounded: 48,999,999 bytes give 48.
TEST(ProgressTest, Text) {
  struct Case {
    const char* what;
    uint64_t total, done;
    const char* want;
  } cases[] = {
      {"Moving media files", 10000, 4200, "Moving media files 4,200/10,000"},
      {"Moving media files back", 100000, 100000, "Moving media files back 100,000/100,000"},
      {"Checking media files", 7, 0, "Checking media files 0/7"},
      {"Writing the import file", 0, 48999999, "Writing the import file 48 MB"},
      {"Writing the import file", 0, 1234000000, "Writing the import file 1,234 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakePlatform fake;
    EXPECT_EQ(Progress(fake, c.what, c.total).Text(c.done), c.want);
  }
}

TEST(ClosingLineTest, CountFolderAndImportFile) {
  struct Case {
    uint64_t media_files;
    const char* want;
  } cases[] = {
      {1, "Done: 1 media file is in /r/PALVO4-UPLOAD/Day-1, with the import file Film-Day-1.xml."},
      {100000,
       "Done: 100,000 media files are in /r/PALVO4-UPLOAD/Day-1, with the import file "
       "Film-Day-1.xml."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ClosingLine(c.media_files, "/r/PALVO4-UPLOAD/Day-1", "Film-Day-1.xml"), c.want);
  }
}

TEST(TellRunDoneTest, OnlyOnATerminal) {
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    FakePlatform fake;
    fake.terminal = terminal;
    TellRunDone(fake, 2, "up", "F.xml");
    // The expected text comes from ClosingLine itself, so only the choice to print is tested here.
    EXPECT_EQ(fake.err_lines, terminal ? std::vector<std::string>{ClosingLine(2, "up", "F.xml")}
                                       : std::vector<std::string>{});
    // Asking about the terminal must leave no log entry, or the pipe case would not be 0.
    EXPECT_EQ(fake.log.size(), terminal ? 1u : 0u);
  }
}

}  // namespace
