/*
 * Runs the whole conversion on real files in a temporary folder and checks what it renames,
 * prints, reports and builds. Each test writes media, queues shots in the shared export record,
 * then runs the conversion inside a transaction; the assertions read the exit code and what the
 * fake platform recorded. Setup goes through the system platform instead, so the fake's log holds
 * the conversion's calls alone.
 */
#include "torvane2palvo.h"

#include <gtest/gtest.h>

#include "testing/expect_ok.h"
#include "testing/fake_platform.h"
#include "testing/files.h"
#include "testing/kept_text.h"
#include "testing/temp_dir.h"

namespace {

class Torvane2PalvoTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(testfs::MakeDirs(real_, upload_));
    ASSERT_OK(testfs::MakeDirs(real_, tmp_.Sub("render")));
    data_.Project = "Film";
    data_.Version = "17";
    data_.Render.Shot.Timeline = "Day 1";
    data_.Render.Shot.FPS = 25;
    data_.Metadata = {{"dit", "Ann"}, {"Look", "warm"}};
  }

  std::string Media(const std::string& name) {
    // Written as the platform names an entry of a folder, as its calls are logged.
    const std::string path = JoinPath(real_, tmp_.Sub("render"), name);
    EXPECT_OK(testfs::Write(real_, path, name));
    return path;
  }

  // Takes the last five characters of the path as the Lens value, so "…/a.mov" gives "a.mov". A
  // path shorter than five characters would wrap the subtraction and make substr throw.
  void AddShot(const std::string& output_file, torvane::Size size = {}) {
    torvane::SourceShot s;
    s.OutputFile = Kept(output_file);
    s.Size = size;
    s.Metadata = {{"Lens", Kept(output_file.substr(output_file.size() - 5))}};
    data_.Render.Shot.SourceShots.push_back(s);
  }

  // Gives -1 when the conversion succeeds and 1 when it is refused. A failure goes through
  // txn.Fail while the transaction still lives, so its steps are undone before the error is
  // reported; out is then left untouched.
  int Run(palvo4::Data* out = nullptr) {
    return ExitCodeOf(fake_, [&] {
      Transaction txn(fake_, upload_);
      palvo4::Data result;
      if (Error err = torvane2palvo(fake_, data_, txn, "", &result))
        return txn.Fail(std::move(err));
      txn.Settle();
      if (out) *out = std::move(result);
      return Error();
    });
  }

  Platform& real_ = SystemPlatform();
  TempDir tmp_;
  // Built from tmp_, so it must stay declared after it.
  const std::string upload_ = tmp_.Sub("upload");
  torvane::Data data_;
  FakePlatform fake_;
};

TEST_F(Torvane2PalvoTest, ConvertsAndMoves) {
  const std::string a = Media("a.mov");
  const std::string b = Media("b.mov");
  AddShot(a, {1920, 1080});
  AddShot(b);
  palvo4::Data out;
  ASSERT_EQ(Run(&out), -1);

  // Every file is checked before the first one moves.
  EXPECT_EQ(fake_.Calls("stat "), (std::vector<std::string>{"stat " + a, "stat " + b}));
  // Through the render folder, opened once.
  EXPECT_EQ(fake_.log.front(), "open " + tmp_.Sub("render"));
  EXPECT_EQ(fake_.log[1], "stat " + a);
  EXPECT_EQ(fake_.Effects(), (std::vector<std::string>{
                                 "rename " + a + " " + JoinPath(fake_, upload_, "a.mov"),
                                 "rename " + b + " " + JoinPath(fake_, upload_, "b.mov"),
                             }));
  // The "dit" entry gets no line here: its value turns up as the take's Transfer.Operator below.
  EXPECT_EQ(fake_.out, "PROJECT DATA Look warm\nSHOT DATA Lens a.mov\nSHOT DATA Lens b.mov\n");
  const std::vector<palvo4::Take>& takes = out.Project.Tasks.at(0).Reels.at(0).Takes;
  ASSERT_EQ(takes.size(), 2u);
  EXPECT_EQ(takes[0].FilePath, "a.mov");
  EXPECT_EQ(takes[0].SourceWidth, "1920");
  EXPECT_EQ(takes[0].Framerate, 25);
  EXPECT_EQ(takes[0].Transfer.Operator, "Ann");
  EXPECT_EQ(takes[1].FilePath, "b.mov");
  // The second shot was added without a size, and its zero width becomes the text "0", not an
  // empty one.
  EXPECT_EQ(takes[1].SourceWidth, "0");
  EXPECT_TRUE(fake_.notices.empty());
}

TEST_F(Torvane2PalvoTest, RefusedExportMovesNothingAndPrintsNothing) {
  const std::string a = Media("a.mov");
  // Never written to disk, and named with a "%s" that must come through the notice unchanged.
  const std::string missing = JoinPath(real_, tmp_.Sub("render"), "100%s.mov");
  data_.Render.Shot.Timeline = "";
  AddShot(a);
  AddShot(missing);
  ASSERT_EQ(Run(), 1);

  // Comparing the entire log also proves that no rename took place, and that both issues arrive in
  // one notice.
  EXPECT_EQ(fake_.log, (std::vector<std::string>{
                           "open " + tmp_.Sub("render"),
                           "stat " + a,
                           "stat " + missing,
                           "notice Validation Error|"
                           "Could not validate TORVANE export, 2 issue(s) occurred:\n"
                           "* TORVANE Timeline name can not be empty\n"
                           "* Could not find file from Source Shots: " +
                               missing + "\n",
                           "exit 1",
                       }));
  EXPECT_EQ(fake_.out, "");
}

TEST_F(Torvane2PalvoTest, RepeatedNameEndsTheRunBeforeAnyMove) {
  const std::string a = Media("a.mov");
  AddShot(a);
  AddShot(a);
  ASSERT_EQ(Run(), 1);
  EXPECT_TRUE(fake_.Calls("rename ").empty());
  ASSERT_EQ(fake_.notices.size(), 1u);
  // The title "Error", not "Validation Error", shows that the export passed validation and was
  // refused afterwards.
  EXPECT_EQ(fake_.notices[0],
            (Notice{"Error", "Found duplicate filenames (a.mov). This is unsupported."}));
  EXPECT_EQ(fake_.out, "");
  std::string bytes;
  EXPECT_OK(testfs::Read(real_, a, &bytes));
}

}  // namespace
