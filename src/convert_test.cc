#include "convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <new>

#include "journal.h"
#include "testing/expect_ok.h"
#include "testing/fake_platform.h"
#include "testing/files.h"
#include "testing/media_tree.h"
#include "testing/printed_notices.h"
#include "testing/strings.h"
#include "testing/temp_dir.h"

namespace {

TEST(FindValidPathTest, Cases) {
  TempDir tmp;
  FakePlatform fake;
  ASSERT_OK(testfs::Write(fake, tmp.Sub("Day 1.xml"), "x"));
  ASSERT_OK(testfs::MakeDirs(fake, tmp.Sub("Day")));
  const std::string base = tmp.path() + "/";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {base + "Day 1.xml", base + "Day 1.xml"},
      {base + "Day 1.xml extra words", base + "Day 1.xml"},
      // Windows drops the trailing blank of "Day 1.xml " and finds the file.
      {base + "Day 1.xml  two blanks", base + (fake.WindowsPaths() ? "Day 1.xml " : "Day 1.xml")},
      {base + "Day 2.xml extra", base + "Day"},  // a folder counts too
      {base + "nothing here", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(findValidPath(fake, c.text), c.want);
  }
}

TEST(OpenDirTest, StartsTheFileManagerWithoutWaiting) {
  struct Case {
    bool windows;
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {true,
       "D:\\Renders\\PALVO4-UPLOAD\\Day-1\\Film-Day-1.xml",
       {"explorer", "/select,", "D:\\Renders\\PALVO4-UPLOAD\\Day-1\\Film-Day-1.xml"}},
      {false, "/r/PALVO4-UPLOAD/Day-1/Film-Day-1.xml", {"xdg-open", "/r/PALVO4-UPLOAD/Day-1/"}},
      {false, "-r/PALVO4-UPLOAD/Day-1/Film-Day-1.xml", {"xdg-open", "./-r/PALVO4-UPLOAD/Day-1/"}},
      {false, "Film-Day-1.xml", {"xdg-open", "./"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakePlatform fake;
    fake.windows_paths = c.windows;
    EXPECT_OK(openDir(fake, c.path));
    ASSERT_EQ(fake.started.size(), 1u);
    EXPECT_EQ(fake.started[0], c.want);
  }
}

TEST(DateTimeNameTest, ZeroPadded) {
  EXPECT_EQ(dateTimeName(LocalTime{2026, 3, 7, 9, 5}), "20260307-0905");
  EXPECT_EQ(dateTimeName(LocalTime{2026, 12, 31, 23, 59}), "20261231-2359");
}

const char kExport[] = R"(<torvane version="19.1" project="@PROJECT@" render_path="@DIR@/renders">
  <render><shot timeline="@TIMELINE@"><fps>25</fps><source_shots>
    <source_shot output_file="@DIR@/out/A001.mov"/>
    <source_shot output_file="@DIR@/out/B002.mov"/>
  </source_shots></shot></render>
</torvane>)";

// A temporary folder with two media files and an export naming them, and a
// run of the conversion on it through the fake platform.
class RunFolder {
 public:
  RunFolder() {
    fake.windows_paths = false;  // the paths below are written with slashes
    EXPECT_OK(testfs::MakeDirs(real, tmp.Sub("out")));
    EXPECT_OK(testfs::Write(real, tmp.Sub("out/A001.mov"), "a"));
    EXPECT_OK(testfs::Write(real, tmp.Sub("out/B002.mov"), "b"));
  }

  // Writes the export (kExport filled in, or the given document).
  std::string WriteExport(const std::string& project, const std::string& timeline,
                          const char* document = nullptr) {
    std::string xml =
        document ? document
                 : Replace(Replace(Replace(kExport, "@DIR@", tmp.path()), "@PROJECT@", project),
                           "@TIMELINE@", timeline);
    EXPECT_OK(testfs::Write(real, tmp.Sub("export.xml"), xml));
    return tmp.Sub("export.xml");
  }

  // Runs the conversion; returns the exit code, or -1 when it returned.
  int Run(const std::string& argument) {
    return ExitCodeOf(fake, [&] { return convertXML(fake, {"torvane2palvo", argument}); });
  }

  bool Exists(const std::string& relative) { return pathExists(fake, tmp.Sub(relative)); }

  // An upload folder that already holds an older import file and an earlier
  // copy of B002.mov, so that a run sets both aside; returns the export.
  std::string WithFilesToSetAside() {
    const std::string up = tmp.Sub("renders/PALVO4-UPLOAD/Day-1");
    EXPECT_OK(testfs::MakeDirs(real, up));
    EXPECT_OK(testfs::Write(real, up + "/Film-Day-1.xml", "older"));
    EXPECT_OK(testfs::Write(real, up + "/B002.mov", "earlier b"));
    return WriteExport("Film", "Day 1");
  }

  Platform& real = SystemPlatform();
  TempDir tmp;
  FakePlatform fake;
};

class ConvertRun : public testing::Test {
 protected:
  std::string WriteExport(const std::string& project, const std::string& timeline) {
    return folder_.WriteExport(project, timeline);
  }
  int Run(const std::string& argument) { return folder_.Run(argument); }
  bool Exists(const std::string& relative) { return folder_.Exists(relative); }

  RunFolder folder_;
  Platform& real_ = folder_.real;
  TempDir& tmp_ = folder_.tmp;
  FakePlatform& fake_ = folder_.fake;
};

TEST_F(ConvertRun, EffectsOnDiskComeInOrder) {
  const std::string exportPath = WriteExport("Film", "Day 1");
  const std::string up = tmp_.path() + "/renders/PALVO4-UPLOAD/Day-1";
  ASSERT_OK(testfs::MakeDirs(real_, up));
  ASSERT_OK(testfs::Write(real_, up + "/Film-Day-1.xml", "older"));
  ASSERT_EQ(Run(exportPath), -1) << (fake_.notices.empty() ? "" : fake_.notices[0].body);

  const std::vector<std::string> effects = fake_.Effects();
  // The upload folder is locked before anything in it is touched, every
  // step is in the journal before it is made, and the older import file is
  // set aside where it would be removed, and removed once the new one is in
  // place.
  ASSERT_EQ(fake_.asides.size(), 1u);
  const std::string own = up + "/" + OwnNames(fake_.WindowsPaths()).prefix;
  const std::string journal = own + "journal";
  const std::vector<std::string> want = {
      "read " + exportPath,
      "lock " + up,
      "journal append " + journal,  // what the journal is for
      // The older import file's timeline, read before it is set aside.
      "read " + up + "/Film-Day-1.xml",
      "journal append " + journal,
      "journal sync " + journal,
      "aside " + up + "/Film-Day-1.xml",
      "journal append " + journal,
      "journal sync " + journal,
      "rename " + tmp_.path() + "/out/A001.mov " + up + "/A001.mov",
      "rename " + tmp_.path() + "/out/B002.mov " + up + "/B002.mov",
      "write " + up + "/Film-Day-1.xml",
      "sync " + up,
      "journal append " + journal,
      "journal sync " + journal,
      "place " + own + "import.tmp " + up + "/Film-Day-1.xml",
      "sync " + up,
      "remove " + fake_.asides[0],
      "journal remove " + journal,
      "start xdg-open " + std::string(up[0] == '/' ? "" : "./") + up + "/",
  };
  EXPECT_EQ(effects, want);
  EXPECT_TRUE(fake_.notices.empty());
}

TEST(ConvertCases, FolderAndImportFileNames) {
  struct Case {
    std::string project, timeline;
    std::string folder;         // under renders/PALVO4-UPLOAD
    std::string import_file;    // directly inside that folder
    std::string existing = {};  // a folder made in it before the run, if any
  } cases[] = {
      {"Film", "Day 1", "Day-1", "Film-Day-1.xml"},
      {"Film  ", "Day 1", "Day-1", "Film--Day-1.xml"},
      {"Film ", "Day 1", "Day-1", "Film-Day-1.xml"},
      {"Film.", "Day 1", "Day-1", "Film.-Day-1.xml"},
      {"Film", "Day 1.", "Day-1.", "Film-Day-1.xml"},
      // A name the sanitiser leaves nothing of gets one of its own, never
      // PALVO4-UPLOAD itself: each timeline its own folder.
      {"Film", ".", "timeline-2b0c98f1", "Film-timeline-2b0c98f1.xml"},
      {"Film", "..", "timeline-a3d4a70d", "Film-timeline-a3d4a70d.xml"},
      {"Film", "Понедельник", "timeline-d54d13ec", "Film-timeline-d54d13ec.xml"},
      {"Film", "一日目", "timeline-8e1215fd", "Film-timeline-8e1215fd.xml"},
      {"Film", "Day 1/Cam A", "Day-1/Cam-A", "Film-Day-1-Cam-A.xml"},
      {"A/B", "Day 1", "Day-1", "A-B-Day-1.xml"},
      {"A/B", "Day 1", "Day-1", "A-B-Day-1.xml", "A"},
      {"/etc", "Day 1", "Day-1", "etc-Day-1.xml"},
      // The deleted "!" must not leave "../..", which would name the folder
      // above the render folder.
      {"Film", ".!./.!.", "timeline-9d803268", "Film-timeline-9d803268.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project + "|" + c.timeline + "|" + c.existing);
    RunFolder run;
    const TempDir& tmp = run.tmp;
    FakePlatform& fake = run.fake;
    const std::string folder = tmp.path() + "/renders/PALVO4-UPLOAD/" + c.folder;
    if (!c.existing.empty()) {
      ASSERT_OK(testfs::MakeDirs(run.real, folder + "/" + c.existing));
    }
    const int code = run.Run(run.WriteExport(c.project, c.timeline));
    EXPECT_EQ(code, -1) << (fake.notices.empty() ? "" : fake.notices[0].body);
    EXPECT_TRUE(fake.notices.empty());
    EXPECT_TRUE(pathExists(fake, folder + "/A001.mov"));
    EXPECT_TRUE(pathExists(fake, folder + "/B002.mov"));
    std::string bytes;
    EXPECT_OK(testfs::Read(run.real, folder + "/" + c.import_file, &bytes));
    EXPECT_NE(bytes.find("<preview_file>B002.mov</preview_file>"), std::string::npos) << bytes;
    if (!c.existing.empty()) {
      std::vector<std::string> names;
      ASSERT_OK(testfs::List(run.real, folder + "/" + c.existing, &names));
      EXPECT_TRUE(names.empty()) << "the import file went into the folder " << c.existing;
    }
  }
}

// Two timelines whose names differ only in what the file-name rules leave
// out give one upload folder: the second run is refused before it touches
// anything, naming both, and the first timeline keeps its import file. The
// same timeline rendered again replaces its own, as always.
TEST(ConvertCases, ATimelineNeverTakesOverAnothersFolder) {
  struct Case {
    std::string first, second;
    std::string notice;  // empty: the second run converts
  } cases[] = {
      {"一日目 1", "二日目 1",
       "The upload folder @/renders/PALVO4-UPLOAD/-1 holds the import file of the timeline "
       "\"一日目 1\", and this export's timeline \"二日目 1\" gives the same folder. Nothing was "
       "changed. Rename one of the timelines in TORVANE and export again, or move the files of "
       "that folder away first."},
      {"Day & 1", "Day + 1",
       "The upload folder @/renders/PALVO4-UPLOAD/Day--1 holds the import file of the timeline "
       "\"Day & 1\", and this export's timeline \"Day + 1\" gives the same folder. Nothing was "
       "changed. Rename one of the timelines in TORVANE and export again, or move the files of "
       "that folder away first."},
      {"Day \"1\" <A>", "Day \"1\" <A>", ""},
  };
  // As the export's attribute writes it.
  const auto attribute = [](const std::string& text) {
    return Replace(Replace(Replace(text, "&", "&amp;"), "<", "&lt;"), "\"", "&quot;");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    RunFolder run;
    ASSERT_EQ(run.Run(run.WriteExport("Film", attribute(c.first))), -1);
    // Rendered again for the second timeline.
    ASSERT_OK(testfs::Write(run.real, run.tmp.Sub("out/A001.mov"), "a2"));
    ASSERT_OK(testfs::Write(run.real, run.tmp.Sub("out/B002.mov"), "b2"));
    const std::string exportPath = run.WriteExport("Film", attribute(c.second));
    const auto before = FilesIn(run.tmp.path());
    FakePlatform again;
    again.windows_paths = false;
    const int code = ExitCodeOf(again, [&] { return convertXML(again, {"t2p", exportPath}); });
    if (c.notice.empty()) {
      EXPECT_EQ(code, -1);
      continue;
    }
    EXPECT_EQ(code, 1);
    ASSERT_EQ(again.notices.size(), 1u);
    EXPECT_EQ(again.notices[0], (Notice{"Error", Replace(c.notice, "@", run.tmp.path())}));
    EXPECT_EQ(FilesIn(run.tmp.path()), before);
  }
}

// A timeline or project that gives a name Windows keeps for a device is
// refused under Windows rules before any folder is made, with what to
// rename; under POSIX rules the name is a name.
TEST(ConvertCases, DeviceNamesAreRefusedUnderWindowsRules) {
  struct Case {
    std::string project, timeline;
    std::string notice;  // under Windows rules
  } cases[] = {
      {"Film", "CON",
       "The timeline \"CON\" gives the upload folder the name CON, which Windows keeps for a "
       "device. Rename the timeline in TORVANE and export again."},
      {"Film", "nul",
       "The timeline \"nul\" gives the upload folder the name nul, which Windows keeps for a "
       "device. Rename the timeline in TORVANE and export again."},
      {"Film", "AUX.mov",
       "The timeline \"AUX.mov\" gives the upload folder the name AUX.mov, which Windows keeps "
       "for a device. Rename the timeline in TORVANE and export again."},
      {"Film", "Day 1/LPT1.",
       "The timeline \"Day 1/LPT1.\" gives the upload folder the name LPT1., which Windows keeps "
       "for a device. Rename the timeline in TORVANE and export again."},
      {"NUL.", "Day 1",
       "The project \"NUL.\" gives the import file the name NUL.-Day-1.xml, which Windows keeps "
       "for a device. Rename the project in TORVANE and export again."},
  };
  for (const Case& c : cases) {
    for (const bool windows : {true, false}) {
      // Under POSIX rules the real file system must take the names.
      if (!windows && SystemPlatform().WindowsPaths()) continue;
      SCOPED_TRACE(c.project + "|" + c.timeline + (windows ? " (Windows rules)" : ""));
      RunFolder run;
      run.fake.windows_paths = windows;
      const std::string exportPath = run.WriteExport(c.project, c.timeline);
      const auto before = FilesIn(run.tmp.path());
      const int code = run.Run(exportPath);
      if (windows) {
        EXPECT_EQ(code, 1);
        ASSERT_EQ(run.fake.notices.size(), 1u);
        EXPECT_EQ(run.fake.notices[0], (Notice{"Error", c.notice}));
        EXPECT_EQ(FilesIn(run.tmp.path()), before);
        EXPECT_FALSE(run.Exists("renders"));
        EXPECT_TRUE(run.fake.Calls("mkdir ").empty());
      } else {
        EXPECT_EQ(code, -1);
        EXPECT_TRUE(run.fake.notices.empty());
        EXPECT_FALSE(run.Exists("out/A001.mov"));
      }
    }
  }
}

// The dated folder is made, and taken away again with the folders above it
// that the run made, once validation has failed.
TEST_F(ConvertRun, EmptyTimelineMakesADatedFolderThenFailsValidation) {
  const std::string exportPath = WriteExport("Film", "");
  EXPECT_EQ(Run(exportPath), 1);
  // Each folder of the path that was missing, the top first.
  const std::vector<std::string> made = fake_.Calls("mkdir ");
  ASSERT_EQ(made.size(), 3u);
  EXPECT_TRUE(made[0].ends_with("/renders")) << made[0];
  EXPECT_TRUE(made[2].ends_with("renders/PALVO4-UPLOAD/20261214-0905")) << made[2];
  EXPECT_FALSE(Exists("renders/PALVO4-UPLOAD"));
  ASSERT_EQ(fake_.notices.size(), 1u);
  EXPECT_EQ(fake_.notices[0].title, "Validation Error");
  EXPECT_TRUE(Exists("out/A001.mov"));
}

TEST(ConvertCases, FailuresAndTheirNotices) {
  struct Case {
    const char* name;
    FakeOp fail_op;  // the platform call that fails
    int fail_nth;    // which one; 0 for none
    bool bad_xml;
    const char* title;
    bool media_moved;
  } cases[] = {
      {"read", FakeOp::kRead, 1, false, "Could not load TORVANE XML", false},
      {"decode", FakeOp::kRead, 0, true, "Could not read XML", false},
      {"mkdir", FakeOp::kMkdir, 1, false, "Could not create target directory", false},
      {"write", FakeOp::kWrite, 1, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFolder run;
    const std::string exportPath =
        run.WriteExport("Film", "Day 1", c.bad_xml ? "<export/>" : nullptr);
    if (c.fail_nth) run.fake.FailCall(c.fail_op, c.fail_nth);
    const int code = run.Run(exportPath);
    const TempDir& tmp = run.tmp;
    FakePlatform& fake = run.fake;
    EXPECT_EQ(code, 1);
    ASSERT_EQ(fake.notices.size(), 1u);
    EXPECT_EQ(fake.notices[0].title, c.title);
    EXPECT_EQ(pathExists(fake, tmp.Sub("renders/PALVO4-UPLOAD/Day-1/A001.mov")), c.media_moved);
    EXPECT_FALSE(pathExists(fake, tmp.Sub("renders/PALVO4-UPLOAD/Day-1/Film-Day-1.xml")));
    EXPECT_TRUE(fake.started.empty());
  }
}

// The fake with standard output logged among the other calls.
class FakeWithOutputInLog : public FakePlatform {
 public:
  void Write(Stream stream, std::string_view bytes) override {
    FakePlatform::Write(stream, bytes);
    if (stream == Stream::kOut) log.push_back("stdout " + std::string(bytes));
  }
};

TEST(ConvertCases, LinesPrintedBeforeAFailureComeBeforeItsNotice) {
  TempDir tmp;
  FakeWithOutputInLog fake;
  fake.windows_paths = false;
  Platform& real = SystemPlatform();
  ASSERT_FALSE(testfs::MakeDirs(real, tmp.Sub("out")));
  ASSERT_FALSE(testfs::Write(real, tmp.Sub("out/A001.mov"), "a"));
  const std::string xml = Replace(R"(<torvane version="19.1" project="Film" render_path="@DIR@">
  <render><shot timeline="Day 1"><source_shots>
    <source_shot output_file="@DIR@/out/A001.mov"><metadata>
      <dataitem><key>Look</key><value>LUT 3</value></dataitem>
      <dataitem><key>Source Resolution</key><value>wide</value></dataitem>
      <dataitem><key>Lens</key><value>50mm</value></dataitem>
    </metadata></source_shot>
  </source_shots></shot></render>
  <metadata><dataitem><key>Colorist</key><value>Sam</value></dataitem></metadata>
</torvane>)",
                                  "@DIR@", tmp.path());
  ASSERT_FALSE(testfs::Write(real, tmp.Sub("export.xml"), xml));
  fake.FailCall(FakeOp::kWrite, 1);  // the import file
  EXPECT_EQ(ExitCodeOf(fake,
                       [&] {
                         return convertXML(fake, {"torvane2palvo", tmp.Sub("export.xml")});
                       }),
            1)
      << "the failed write must end the run";
  std::vector<std::string> said;
  for (const std::string& entry : fake.log) {
    if (entry.rfind("stdout ", 0) == 0 || entry.rfind("notice ", 0) == 0 ||
        entry.rfind("exit ", 0) == 0) {
      said.push_back(entry);
    }
  }
  const std::string import_file = tmp.path() + "/PALVO4-UPLOAD/Day-1/Film-Day-1.xml";
  EXPECT_EQ(said, (std::vector<std::string>{
                      "stdout PROJECT DATA Colorist Sam\n",
                      "stdout SHOT DATA Look LUT 3\n",
                      "notice Invalid Resolution|Source Resolution has invalid format.\n\n"
                      "Required: <width>x<height> (got: wide)",
                      "stdout SHOT DATA Lens 50mm\n",
                      "notice |write " + import_file + ": injected failure",
                      "exit 1",
                  }));
}

// A successful run ends with a line at a terminal, after the file manager
// is started; a pipe and a failed run get none.
TEST(ConvertCases, ClosingLineOnlyAtATerminalAfterSuccess) {
  struct Case {
    const char* name;
    bool terminal;
    const char* timeline;
    bool want;
  } cases[] = {
      {"success at a terminal", true, "Day 1", true},
      {"success in a pipe", false, "Day 1", false},
      {"refused export at a terminal", true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFolder run;
    run.fake.terminal = c.terminal;
    run.Run(run.WriteExport("Film", c.timeline));
    const std::vector<std::string> want = {
        "Done: 2 media files are in " + run.tmp.path() +
        "/renders/PALVO4-UPLOAD/Day-1, with the import file Film-Day-1.xml."};
    EXPECT_EQ(run.fake.err_lines, c.want ? want : std::vector<std::string>{});
    if (c.want) {
      EXPECT_EQ(run.fake.log.back(), "stderr " + want[0]);
    }
  }
}

// Where every call takes a while, as on a share, the writing of the import
// file is a stage of its own at a terminal, counted in megabytes.
TEST(ConvertCases, WritingTheImportFileShowsAtATerminal) {
  RunFolder run;
  run.fake.terminal = true;
  run.fake.ms_per_call = 1000;
  EXPECT_EQ(run.Run(run.WriteExport("Film", "Day 1")), -1);
  const std::vector<std::string>& log = run.fake.log;
  const auto write =
      std::find(log.begin(), log.end(),
                "write " + run.tmp.path() + "/renders/PALVO4-UPLOAD/Day-1/Film-Day-1.xml");
  ASSERT_NE(write, log.end());
  ASSERT_NE(write + 1, log.end());
  EXPECT_EQ(write[1], "progress Writing the import file 0 MB");
}

TEST_F(ConvertRun, MissingExportPath) {
  EXPECT_EQ(Run(tmp_.Sub("missing.xml") + " and more"), 1);
  ASSERT_EQ(fake_.notices.size(), 1u);
  EXPECT_EQ(fake_.notices[0], (Notice{"Error", "Could not find TORVANE XML path in arguments.\n\n" +
                                                   tmp_.Sub("missing.xml") + " and more"}));
}

TEST_F(ConvertRun, OlderImportFileThatCannotBeRemoved) {
  const std::string exportPath = WriteExport("Film", "Day 1");
  ASSERT_OK(testfs::MakeDirs(real_, tmp_.Sub("renders/PALVO4-UPLOAD/Day-1")));
  ASSERT_OK(testfs::Write(real_, tmp_.Sub("renders/PALVO4-UPLOAD/Day-1/Film-Day-1.xml"), "old"));
  fake_.FailCall(FakeOp::kAside, 1,
                 "remove " + tmp_.Sub("renders/PALVO4-UPLOAD/Day-1/Film-Day-1.xml") + ": denied");
  EXPECT_EQ(Run(exportPath), 1);
  ASSERT_EQ(fake_.notices.size(), 1u);
  EXPECT_EQ(fake_.notices[0],
            (Notice{"", "remove " + tmp_.Sub("renders/PALVO4-UPLOAD/Day-1/Film-Day-1.xml") +
                            ": denied"}));
  EXPECT_TRUE(Exists("out/A001.mov")) << "nothing is moved before the old file is gone";
}

// The older import file comes back whenever the run ends before the new one
// is in place, and is gone once it is.
TEST(ConvertCases, OlderImportFileBackUnlessEveryMediaFileMoved) {
  struct Case {
    const char* name;
    FakeOp fail_op;
    int fail_nth;       // 0 for none
    bool refused;       // the export names a missing media file
    const char* title;  // of the one notice
    const char* older;  // what the import file's path holds afterwards
    bool moved;         // A001.mov is in the upload folder afterwards
  } cases[] = {
      {"refused export", FakeOp::kRename, 0, true, "Validation Error", "older", false},
      {"failed move", FakeOp::kRename, 2, false, "", "older", false},
      {"failed write", FakeOp::kWrite, 1, false, "", "older", false},
      {"failed placing", FakeOp::kPlace, 1, false, "", "older", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFolder run;
    const std::string up = run.tmp.Sub("renders/PALVO4-UPLOAD/Day-1");
    ASSERT_OK(testfs::MakeDirs(run.real, up));
    ASSERT_OK(testfs::Write(run.real, up + "/Film-Day-1.xml", "older"));
    const std::string exportPath = run.WriteExport("Film", "Day 1");
    if (c.refused) {
      ASSERT_OK(testfs::Remove(run.real, run.tmp.Sub("out/B002.mov")));
    }
    if (c.fail_nth) run.fake.FailCall(c.fail_op, c.fail_nth);
    EXPECT_EQ(run.Run(exportPath), 1);
    ASSERT_EQ(run.fake.notices.size(), 1u);
    EXPECT_EQ(run.fake.notices[0].title, c.title);
    std::string bytes;
    const Error read = testfs::Read(run.real, up + "/Film-Day-1.xml", &bytes);
    EXPECT_EQ(read ? std::string("(none)") : bytes, c.older ? c.older : "(none)");
    EXPECT_EQ(run.Exists("renders/PALVO4-UPLOAD/Day-1/A001.mov"), c.moved);
    ASSERT_EQ(run.fake.asides.size(), 1u);
    EXPECT_FALSE(pathExists(run.fake, run.fake.asides[0])) << "no set-aside file is left";
  }
}

TEST_F(ConvertRun, SecondRunOfTheSameExportKeepsTheFirstImportFile) {
  const std::string exportPath = WriteExport("Film", "Day 1");
  ASSERT_EQ(Run(exportPath), -1);
  const std::string importPath = tmp_.Sub("renders/PALVO4-UPLOAD/Day-1/Film-Day-1.xml");
  std::string first, second;
  ASSERT_OK(testfs::Read(real_, importPath, &first));

  FakePlatform again;
  again.windows_paths = false;
  EXPECT_EQ(ExitCodeOf(again, [&] { return convertXML(again, {"torvane2palvo", exportPath}); }), 1);
  ASSERT_EQ(again.notices.size(), 1u);
  EXPECT_EQ(again.notices[0].title, "Validation Error") << "its media have moved already";
  ASSERT_OK(testfs::Read(real_, importPath, &second));
  EXPECT_EQ(second, first);
}

TEST_F(ConvertRun, ImportFolderAtTheImportPath) {
  const std::string exportPath = WriteExport("Film", "Day 1");
  const std::string importPath = tmp_.Sub("renders/PALVO4-UPLOAD/Day-1/Film-Day-1.xml");
  // An empty folder is cleared like a file; one with content is refused.
  ASSERT_OK(testfs::MakeDirs(real_, importPath + "/inner"));
  EXPECT_EQ(Run(exportPath), 1);
  ASSERT_EQ(fake_.notices.size(), 1u);
  EXPECT_EQ(fake_.notices[0].title, "");
  EXPECT_EQ(fake_.notices[0].body.rfind("remove ", 0), 0u) << fake_.notices[0].body;
  EXPECT_NE(fake_.notices[0].body.find("Film-Day-1.xml: "), std::string::npos)
      << fake_.notices[0].body;
  EXPECT_TRUE(Exists("renders/PALVO4-UPLOAD/Day-1/Film-Day-1.xml/inner"));
  EXPECT_TRUE(Exists("out/A001.mov"));

  ASSERT_OK(testfs::Remove(real_, importPath + "/inner"));
  FakePlatform again;
  again.windows_paths = false;
  EXPECT_OK(convertXML(again, {"torvane2palvo", exportPath}));
  std::string bytes;
  ASSERT_OK(testfs::Read(real_, importPath, &bytes));
  EXPECT_NE(bytes.find("A001.mov"), std::string::npos) << bytes;
}

// A request to stop at every call of a run that sets files aside: before the
// first move the run just ends; from then on, until the import file is in
// place, every file goes back and the older files get their names again;
// after that the run completes. The notice goes to standard error only,
// never to a box.
TEST(ConvertCases, RequestToStopAtEveryCall) {
  bool moved_back_seen = false, after_write_seen = false, done_seen = false;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("stop at call " + std::to_string(k));
    RunFolder run;
    const std::string exportPath = run.WithFilesToSetAside();
    const std::map<std::string, std::string> before = FilesIn(run.tmp.path());
    run.fake.InterruptAtCall(k);
    const int code = run.Run(exportPath);
    EXPECT_TRUE(run.fake.notices.empty()) << "no box for a stop the operator asked for";
    if (code == -1) {
      EXPECT_TRUE(PrintedNotices(run.fake).empty());
      done_seen = true;
      break;
    }
    ASSERT_EQ(code, 1);
    const std::vector<Notice> printed = PrintedNotices(run.fake);
    ASSERT_EQ(printed.size(), 1u);
    const Notice& notice = printed[0];
    EXPECT_EQ(notice.title, "Error");
    EXPECT_TRUE(LeftoversIn(run.tmp.path()).empty());
    EXPECT_EQ(FilesIn(run.tmp.path()), before) << notice.body;
    if (notice.body == "Interrupted: the media files were moved back.") {
      moved_back_seen = true;
      after_write_seen = after_write_seen || !run.fake.Calls("write ").empty();
    } else {
      EXPECT_EQ(notice.body, "Interrupted.");
      EXPECT_FALSE(moved_back_seen) << "nothing can be moved before a move";
    }
  }
  EXPECT_TRUE(moved_back_seen);
  EXPECT_TRUE(after_write_seen);
  EXPECT_TRUE(done_seen);
}

// Memory running out at any move or set-aside: the moves made so far are
// undone and the operator reads "Out of memory." in a box.
TEST(ConvertCases, OutOfMemoryDuringTheMovesPutsEverythingBack) {
  for (FakeOp op : {FakeOp::kRename, FakeOp::kAside}) {
    for (int k = 1; k <= 6; ++k) {
      SCOPED_TRACE(std::string(OpName(op)) + " " + std::to_string(k));
      RunFolder run;
      const std::string exportPath = run.WithFilesToSetAside();
      const std::map<std::string, std::string> before = FilesIn(run.tmp.path());
      run.fake.FailAllocAtCall(op, k);
      const int code = run.Run(exportPath);
      if (run.fake.Calls(std::string(OpName(op)) + " ").size() < static_cast<size_t>(k)) {
        EXPECT_EQ(code, -1);
        break;
      }
      EXPECT_EQ(code, 1);
      EXPECT_EQ(run.fake.notices, (std::vector<Notice>{{"Error", "Out of memory."}}));
      EXPECT_EQ(FilesIn(run.tmp.path()), before);
      EXPECT_TRUE(LeftoversIn(run.tmp.path()).empty());
    }
  }
}

// The tree below a run's folder, its own path written "@" (the export names
// it): what runs in different folders are compared by.
std::map<std::string, std::string> TreeOf(const RunFolder& run) {
  std::map<std::string, std::string> files;
  for (auto [rel, bytes] : FilesIn(run.tmp.path()))
    files[rel] = Replace(bytes, run.tmp.path(), "@");
  return files;
}

// The tree an uninterrupted run leaves in a folder with files to set aside.
std::map<std::string, std::string> TreeOfAnUninterruptedRun() {
  RunFolder run;
  EXPECT_EQ(run.Run(run.WithFilesToSetAside()), -1);
  return TreeOf(run);
}

// Runs the export again on a fresh platform: it succeeds, or, where the run
// before it had finished, it is refused as a second run is, its media having
// moved.
void RunAgainToTheEnd(const std::string& exportPath) {
  FakePlatform next;
  next.windows_paths = false;
  const int code = ExitCodeOf(next, [&] {
    return convertXML(next, {"torvane2palvo", exportPath});
  });
  EXPECT_TRUE(code == -1 || (code == 1 && next.notices.size() == 1 &&
                             next.notices[0].title == "Validation Error"))
      << (next.notices.empty() ? "" : next.notices[0].body);
}

// A run killed at any call is put right by the next run, which then ends as
// a run that was never stopped does, or, where the killed run had finished,
// as a second run does. Among the calls: the set-aside of the earlier copy,
// tried first under the name the older import file has taken.
TEST(ConvertCases, KillAtEveryCallIsPutRightByTheNextRun) {
  const std::map<std::string, std::string> done = TreeOfAnUninterruptedRun();
  for (int k = 1;; ++k) {
    SCOPED_TRACE("killed at call " + std::to_string(k));
    RunFolder run;
    const std::string exportPath = run.WithFilesToSetAside();
    run.fake.KillAtCall(k);
    try {
      ASSERT_EQ(run.Run(exportPath), -1);
      EXPECT_EQ(TreeOf(run), done);
      // The entry k is no call, or the run has ended before it.
      if (k > static_cast<int>(run.fake.log.size())) break;
      continue;
    } catch (const FakeKill&) {
    }
    RunAgainToTheEnd(exportPath);
    EXPECT_EQ(TreeOf(run), done);
  }
}

// A run killed after its moves, and the next one killed at any call after
// it has begun to put them back, with the power cut so that nothing since
// the last flush stays: the run after them still finds what to put right.
TEST(ConvertCases, RecoveryCutShortAtEveryCallIsPutRightByTheRunAfter) {
  const std::map<std::string, std::string> done = TreeOfAnUninterruptedRun();
  // The first run is killed as it writes the import file, after its moves.
  int writeCall = 0;
  {
    RunFolder dry;
    ASSERT_EQ(dry.Run(dry.WithFilesToSetAside()), -1);
    const std::vector<std::string>& log = dry.fake.log;
    writeCall = static_cast<int>(std::find_if(log.begin(), log.end(),
                                              [](const std::string& call) {
                                                return call.starts_with("write ");
                                              }) -
                                 log.begin()) +
                1;
    ASSERT_LE(writeCall, static_cast<int>(log.size()));
  }
  for (int k = 1;; ++k) {
    SCOPED_TRACE("recovery killed at call " + std::to_string(k));
    RunFolder run;
    const std::string exportPath = run.WithFilesToSetAside();
    run.fake.KillAtCall(writeCall);
    EXPECT_THROW(run.Run(exportPath), FakeKill);
    FakePlatform recovering;
    recovering.windows_paths = false;
    recovering.KillAtCall(k);
    try {
      EXPECT_OK(convertXML(recovering, {"torvane2palvo", exportPath}));
      // The entry k is no call (a line on standard error), or the run has
      // ended before it.
      EXPECT_EQ(TreeOf(run), done);
      if (k > static_cast<int>(recovering.log.size())) break;
      continue;
    } catch (const FakeKill&) {
      recovering.CutPower(0);
    }
    RunAgainToTheEnd(exportPath);
    EXPECT_EQ(TreeOf(run), done);
  }
}

}  // namespace

namespace {

// Any one call failing, or memory running out at it, anywhere in a run that
// sets files aside: a run that fails gives everything back, also after its
// last move; a run that gets through leaves what an untroubled one does.
TEST(ConvertCases, NothingLostWhicheverCallFails) {
  std::map<std::string, std::string> done;
  {
    RunFolder run;
    ASSERT_EQ(run.Run(run.WithFilesToSetAside()), -1);
    done = TreeOf(run);
  }
  const FakeOp ops[] = {FakeOp::kStat, FakeOp::kLock,     FakeOp::kJournal, FakeOp::kAside,
                        FakeOp::kList, FakeOp::kIdentify, FakeOp::kRename,  FakeOp::kWrite,
                        FakeOp::kSync, FakeOp::kPlace,    FakeOp::kRemove,  FakeOp::kOpen};
  for (FakeOp op : ops) {
    for (bool memory : {false, true}) {
      for (int k = 1;; ++k) {
        SCOPED_TRACE(std::string(memory ? "memory at " : "failing ") + OpName(op) + " " +
                     std::to_string(k));
        RunFolder run;
        const std::string exportPath = run.WithFilesToSetAside();
        const std::map<std::string, std::string> before = TreeOf(run);
        if (memory) {
          run.fake.FailAllocAtCall(op, k);
        } else {
          run.fake.FailCall(op, k);
        }
        int code;
        try {
          code = run.Run(exportPath);
        } catch (const std::bad_alloc&) {
          code = 1;  // main tells the operator; the run had changed nothing yet
          std::erase_if(run.fake.log, [](const std::string& e) { return e.starts_with("lock"); });
        }
        const std::string said = run.fake.notices.empty() ? "" : run.fake.notices[0].body;
        if (code == -1) {
          std::map<std::string, std::string> tree = TreeOf(run);
          // A set-aside file or the journal that could not be removed at
          // the end stays, under its own name.
          if (op == FakeOp::kRemove || op == FakeOp::kJournal) {
            std::erase_if(tree, [](const auto& file) {
              return file.first.find("t2p-") != std::string::npos;
            });
          }
          EXPECT_EQ(tree, done);
        } else {
          ASSERT_EQ(code, 1);
          std::map<std::string, std::string> tree = TreeOf(run);
          // Out of memory before the run's own work, an empty journal may
          // stay: it holds nothing to put right.
          std::erase_if(tree, [](const auto& file) {
            return file.first.ends_with("t2p-journal") && file.second.empty();
          });
          if (said.find("Could not move back:") == std::string::npos) {
            EXPECT_EQ(tree, before) << said << ::testing::PrintToString(run.fake.log);
          }
        }
        if (run.fake.Calls(std::string(OpName(op)) + " ").size() < static_cast<size_t>(k)) break;
      }
    }
  }
}

}  // namespace

// Someone who can write in the render path swaps a folder of the run for a
// link to a folder of theirs, at any call of the run, or plants the link
// before it. Whichever folder and whenever: no media file reaches their
// folder, none is lost or duplicated, and a swap the run could not tell
// from its own work is told at its end.
TEST(ConvertCases, AFolderSwappedForALinkAtAnyCallSendsNothingThere) {
  namespace fs = std::filesystem;
  struct Row {
    const char* folder;  // relative to the run's temporary folder
    // The notice of a run whose folder was swapped after its first move,
    // with "@" for the temporary folder, when the second move fails.
    const char* after_first_move;
  } rows[] = {
      {"renders/PALVO4-UPLOAD",
       "The upload folder @/renders/PALVO4-UPLOAD/Day-1 was moved away or replaced during the run. "
       "The media files and the import file are in the folder the run worked in, which that path "
       "no longer names: find where that folder went before you use them."},
      {"renders/PALVO4-UPLOAD/Day-1",
       "The upload folder @/renders/PALVO4-UPLOAD/Day-1 was moved away or replaced during the run. "
       "The media files and the import file are in the folder the run worked in, which that path "
       "no longer names: find where that folder went before you use them."},
      {"out",
       "rename @/out/B002.mov @/renders/PALVO4-UPLOAD/Day-1/B002.mov: injected failure\n\n"
       "The folder @/out was moved away or replaced during the run: the media files moved back "
       "are in the folder they came from, which that path no longer names."},
  };
  int calls = 0;
  {
    RunFolder run;
    ASSERT_EQ(run.Run(run.WriteExport("Film", "Day 1")), -1);
    calls = static_cast<int>(run.fake.log.size());
  }
  for (const Row& row : rows) {
    for (int k = 0; k <= calls; ++k) {
      SCOPED_TRACE(std::string(row.folder) +
                   (k == 0 ? " planted before the run" : " swapped at call " + std::to_string(k)));
      RunFolder run;
      const std::string exportPath = run.WriteExport("Film", "Day 1");
      const std::string theirs = run.tmp.Sub("theirs");
      ASSERT_OK(testfs::MakeDirs(run.real, theirs));
      const std::string swapped = run.tmp.Sub(row.folder);
      bool linked = false;
      const auto swap = [&] {
        std::error_code ec;
        if (fs::exists(FsPath(swapped), ec))
          fs::rename(FsPath(swapped), FsPath(swapped + ".moved"));
        fs::create_directories(FsPath(swapped).parent_path(), ec);
        fs::create_directory_symlink(FsPath(theirs), FsPath(swapped), ec);
        linked = !ec;
      };
      const std::multiset<std::string> before = MediaContents(run.tmp.path());
      if (k == 0) {
        swap();
        if (!linked) GTEST_SKIP() << "this system makes no link to a folder here";
      } else {
        run.fake.AtCall(k, swap);
      }
      const int code = run.Run(exportPath);
      EXPECT_EQ(FilesIn(theirs), (std::map<std::string, std::string>{}));
      EXPECT_EQ(MediaContents(run.tmp.path()), before);
      if (k == 0 && std::string(row.folder) != "out") {
        ASSERT_EQ(code, 1);
        ASSERT_EQ(run.fake.notices.size(), 1u);
        EXPECT_EQ(Replace(run.fake.notices[0].body, run.tmp.path(), "@"),
                  "@/" + std::string(row.folder) +
                      " is a link (a symbolic link, junction or mount point). The upload folder "
                      "and the folders on its way below the render path must be real folders: "
                      "the tool does not follow a link there. Nothing was moved.");
      }
    }
    // The swap right after the first move, with the second move failing
    // for the render folder's row: the exact notice.
    {
      RunFolder run;
      const std::string exportPath = run.WriteExport("Film", "Day 1");
      const std::string theirs = run.tmp.Sub("theirs");
      ASSERT_OK(testfs::MakeDirs(run.real, theirs));
      const std::string swapped = run.tmp.Sub(row.folder);
      const bool render = std::string(row.folder) == "out";
      int first_move = 0;
      {
        RunFolder probe;
        ASSERT_EQ(probe.Run(probe.WriteExport("Film", "Day 1")), -1);
        for (size_t i = 0; i < probe.fake.log.size(); ++i) {
          if (probe.fake.log[i].starts_with("rename ")) {
            first_move = static_cast<int>(i) + 2;
            break;
          }
        }
      }
      ASSERT_GT(first_move, 0);
      bool linked = false;
      run.fake.AtCall(first_move, [&] {
        std::error_code ec;
        fs::rename(FsPath(swapped), FsPath(swapped + ".moved"), ec);
        fs::create_directory_symlink(FsPath(theirs), FsPath(swapped), ec);
        linked = !ec;
      });
      if (render) run.fake.FailCall(FakeOp::kRename, 2);
      const std::multiset<std::string> before = MediaContents(run.tmp.path());
      EXPECT_EQ(run.Run(exportPath), 1);
      if (!linked) GTEST_SKIP() << "this system makes no link to a folder here";
      EXPECT_EQ(FilesIn(theirs), (std::map<std::string, std::string>{}));
      EXPECT_EQ(MediaContents(run.tmp.path()), before);
      ASSERT_EQ(run.fake.notices.size(), 1u);
      EXPECT_EQ(Replace(run.fake.notices[0].body, run.tmp.path(), "@"), row.after_first_move);
      if (render) {
        // Both media files are back in the render folder the run checked.
        EXPECT_EQ(FilesIn(swapped + ".moved"),
                  (std::map<std::string, std::string>{{"A001.mov", "a"}, {"B002.mov", "b"}}));
      }
    }
  }
}
