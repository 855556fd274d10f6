// End-to-end tests: the real executable on fresh temporary folders, checked
// by exit code, standard output, standard error, the import file's bytes and
// where every media file ended up.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strconv.h"
#include "journal.h"
#include "platform/platform.h"
#include "run_process.h"
#include "testing/expect_ok.h"
#include "testing/files.h"
#include "testing/media_tree.h"
#include "testing/strings.h"
#include "testing/temp_dir.h"
#include "testing/users.h"

namespace {

namespace fs = std::filesystem;

// Build paths are host paths; under Wine the host's root is drive Z:.
std::string HostPath(std::string path) {
  if (!SystemPlatform().WindowsPaths()) return path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return "Z:" + path;
}

// Escapes a path for an attribute value of the export.
std::string Attr(const std::string& path) { return Replace(path, "&", "&amp;"); }

const char kExport[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<torvane version="19.1" project="Film" render_path="@RENDER@">
  <render>
    <shot timeline="Day 1">
      <fps>25</fps>
      <source_shots>
        <source_shot output_file="@OUT@A001.mov">
          <scene>12</scene><take>3</take><reel_id>A001</reel_id>
          <size><width>1920</width><height>1080</height></size>
          <notes><note>Boom &amp; mic</note><note/></notes>
          <metadata>
            <dataitem><key>Camera</key><value>A</value></dataitem>
            <dataitem><key>Lens</key><value>50mm</value></dataitem>
          </metadata>
        </source_shot>
        <source_shot output_file="@OUT@B002.mov">
          <size><width>3840</width><height>2160</height></size>
        </source_shot>
        <source_shot output_file="@OUT@C003.mov"/>
      </source_shots>
    </shot>
  </render>
  <metadata>
    <dataitem><key>Producer</key><value>Ann</value></dataitem>
    <dataitem><key>DIT</key><value>Kai</value></dataitem>
    <dataitem><key>Colorist</key><value>Sam</value></dataitem>
  </metadata>
</torvane>
)";

const char kImport[] =
    "<palvoimport xmlversion=\"1.0\">\n"
    "  <project name=\"Film\">\n"
    "    <producer>Ann</producer>\n"
    "    <tasks>\n"
    "      <task name=\"DAILIES\" type=\"1\">\n"
    "        <reels>\n"
    "          <reel name=\"Day 1\">\n"
    "            <takes>\n"
    "              <take scene_name=\"12\" name=\"3\">\n"
    "                <preview_file>A001.mov</preview_file>\n"
    "                <source_width>1920</source_width>\n"
    "                <source_height>1080</source_height>\n"
    "                <camera>A</camera>\n"
    "                <camroll>A001</camroll>\n"
    "                <shot_date></shot_date>\n"
    "                <framerate>25</framerate>\n"
    "                <notes>\n"
    "                  <note qc_number=\"0\">\n"
    "                    <text>Boom &amp; mic</text>\n"
    "                  </note>\n"
    "                  <note qc_number=\"1\"></note>\n"
    "                </notes>\n"
    "                <transfer>\n"
    "                  <system>TORVANE 19.1</system>\n"
    "                  <operator>\n"
    "                    <name>Kai</name>\n"
    "                  </operator>\n"
    "                </transfer>\n"
    "              </take>\n"
    "              <take>\n"
    "                <preview_file>B002.mov</preview_file>\n"
    "                <source_width>3840</source_width>\n"
    "                <source_height>2160</source_height>\n"
    "                <shot_date></shot_date>\n"
    "                <framerate>25</framerate>\n"
    "                <notes></notes>\n"
    "                <transfer>\n"
    "                  <system>TORVANE 19.1</system>\n"
    "                  <operator>\n"
    "                    <name>Kai</name>\n"
    "                  </operator>\n"
    "                </transfer>\n"
    "              </take>\n"
    "              <take>\n"
    "                <preview_file>C003.mov</preview_file>\n"
    "                <source_width>0</source_width>\n"
    "                <source_height>0</source_height>\n"
    "                <shot_date></shot_date>\n"
    "                <framerate>25</framerate>\n"
    "                <notes></notes>\n"
    "                <transfer>\n"
    "                  <system>TORVANE 19.1</system>\n"
    "                  <operator>\n"
    "                    <name>Kai</name>\n"
    "                  </operator>\n"
    "                </transfer>\n"
    "              </take>\n"
    "            </takes>\n"
    "          </reel>\n"
    "        </reels>\n"
    "      </task>\n"
    "    </tasks>\n"
    "  </project>\n"
    "</palvoimport>";

const char* const kMedia[] = {"A001.mov", "B002.mov", "C003.mov"};

// The arguments a stand-in file manager in folder recorded, one a line. It
// is not waited for by whoever started it, so its record may come a moment
// later: with expect_started, waits for it.
std::string FileManagerRecord(const std::string& folder, bool expect_started) {
  Platform& p = SystemPlatform();
  const std::string path = JoinPath(p, folder, "file-manager-args.txt");
  for (int i = 0; expect_started && i < 300 && !pathExists(p, path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string bytes;
  return testfs::Read(p, path, &bytes) ? "<not started>" : bytes;
}

// Copies the stand-in file manager to path.
void PlantFileManager(const std::string& path) {
  fs::copy_file(FsPath(HostPath(T2P_FAKE_FILE_MANAGER)), FsPath(path));
}

// What a stand-in file manager in folder recorded, where the run that has
// ended should not have started it. One started wrongly may still be on its
// way, so first a copy started now is run to its end, twice: the one started
// before the run ended has had twice the time it takes to record, on a
// machine as busy as now.
std::string UnstartedFileManagerRecord(const std::string& folder) {
  for (int i = 0; i < 2; ++i) {
    TempDir other;  // each its own: a record is not written over on Windows
    const std::string copy = other.Sub(SystemPlatform().WindowsPaths() ? "pace.exe" : "pace");
    PlantFileManager(copy);
    const ProcessResult paced = RunProcess(copy, {}, other.path(), "");
    EXPECT_EQ(paced.exit_code, 0) << paced.err;
  }
  return FileManagerRecord(folder, false);
}

// One test folder: the tool (with a stand-in file manager beside it or on
// PATH), a render folder with the media, and the export.
class Workspace {
 public:
  explicit Workspace(const std::string& render_leaf = "renders") {
    Platform& p = SystemPlatform();
    bin_ = Join(tmp_.path(), "bin");
    cwd_ = Join(tmp_.path(), "cwd");
    render_ = Join(tmp_.path(), render_leaf);
    out_ = Join(render_, "out");
    upload_ = Join(Join(render_, "PALVO4-UPLOAD"), "Day-1");
    for (const std::string& dir : {bin_, cwd_, out_}) EXPECT_OK(testfs::MakeDirs(p, dir));
    const bool windows = p.WindowsPaths();
    tool_ = windows ? Join(bin_, "torvane2palvo.exe") : HostPath(T2P_TOOL);
    if (windows) {
      // The tool finds explorer in its own folder before the system's.
      fs::copy_file(FsPath(HostPath(T2P_TOOL)), FsPath(tool_));
    }
    PlantFileManager(Join(bin_, FileManagerName()));
    path_ = bin_;
    for (const char* name : kMedia) Write(Join(out_, name), std::string("media ") + name);
  }

  std::string Join(const std::string& a, const std::string& b) const {
    return JoinPath(SystemPlatform(), a, b);
  }
  // Writes the file, making its folder first when it is missing.
  void Write(const std::string& path, const std::string& bytes) const {
    ASSERT_OK(testfs::MakeDirs(SystemPlatform(), SplitPath(SystemPlatform(), path).dir));
    ASSERT_OK(testfs::Write(SystemPlatform(), path, bytes));
  }
  std::string Read(const std::string& path) const {
    std::string bytes;
    Error err = testfs::Read(SystemPlatform(), path, &bytes);
    return err ? "<" + err.text() + ">" : bytes;
  }
  bool Exists(const std::string& path) const { return pathExists(SystemPlatform(), path); }

  // Writes the export with the render and media folders filled in, beside
  // the render folder as file.
  std::string WriteExport(std::string xml = kExport, const std::string& file = "export.xml") const {
    std::string out_prefix = Join(out_, "x");
    out_prefix.pop_back();
    xml = Replace(Replace(xml, "@RENDER@", Attr(render_)), "@OUT@", Attr(out_prefix));
    const std::string path = Join(tmp_.path(), file);
    Write(path, xml);
    return path;
  }

  ProcessResult Run(const std::vector<std::string>& args,
                    const ProcessOptions& options = {}) const {
    return RunProcess(tool_, args, cwd_, path_, options);
  }
  // As Run, with another build of the tool.
  ProcessResult RunBuild(const std::string& tool, const std::vector<std::string>& args) const {
    return RunProcess(tool, args, cwd_, path_);
  }
  // The tool started, to be acted on while it runs; end it with WaitProcess.
  ChildProcess Start(const std::vector<std::string>& args,
                     const ProcessOptions& options = {}) const {
    return StartProcess(tool_, args, cwd_, bin_, options);
  }

  // With expect_started, waits for the record; else gives a wrongly started
  // file manager the time to make one.
  std::string FileManagerArgs(bool expect_started = true) const {
    return expect_started ? FileManagerRecord(bin_, true) : UnstartedFileManagerRecord(bin_);
  }

  // Plants a file manager, as someone who can write to the folder the tool
  // is started from might: there and in a folder below it. On POSIX, PATH
  // names them ahead of the right one by an empty, a "." and a relative
  // entry. On Windows the tool's own folder wins before any of them in any
  // case (the system's explorer would be next, and Wine's hangs without a
  // display), so there StartProcess.NeverStartsAProgramFromTheCurrentFolder
  // is the test that tells.
  void PlantFileManagerInCurrentFolder() {
    ASSERT_OK(testfs::MakeDirs(SystemPlatform(), Join(cwd_, "sub")));
    PlantFileManager(Join(cwd_, FileManagerName()));
    PlantFileManager(Join(Join(cwd_, "sub"), FileManagerName()));
    path_ = ":.:sub:" + bin_;
  }
  // Each start of the file manager, as a line of its arguments separated by
  // tabs. With expect_started, waits for the first; then gives any other,
  // started later or wrongly, the time to record.
  std::vector<std::string> FileManagerStarts(bool expect_started) const {
    if (expect_started) FileManagerRecord(bin_, true);
    (void)UnstartedFileManagerRecord(bin_);
    std::vector<std::string> starts;
    const std::string bytes = Read(Join(bin_, "file-manager-starts.txt"));
    if (bytes.starts_with("<")) return starts;  // none
    for (size_t from = 0, end; (end = bytes.find('\n', from)) != std::string::npos;
         from = end + 1) {
      starts.push_back(bytes.substr(from, end - from));
    }
    return starts;
  }

  // What the planted file managers recorded, without waiting.
  std::string PlantedFileManagerArgs() const {
    return FileManagerRecord(cwd_, false) + FileManagerRecord(Join(cwd_, "sub"), false);
  }

  const std::string& out() const { return out_; }
  const std::string& render() const { return render_; }
  const std::string& upload() const { return upload_; }
  std::string import_file() const { return Join(upload_, "Film-Day-1.xml"); }

 private:
  static const char* FileManagerName() {
    return SystemPlatform().WindowsPaths() ? "explorer.exe" : "xdg-open";
  }

  TempDir tmp_;
  std::string bin_, cwd_, render_, out_, upload_, tool_, path_;
};

// A render folder whose path holds non-ASCII letters and makes the import
// file's full path longer than 260 characters.
std::string LongRenderLeaf() {
  std::string leaf = "\xC3\x86r\xC3\xB8 \xE6\x97\xA5\xE6\x9C\xAC";
  for (int i = 0; i < 5; ++i)
    leaf += "/renders of a very long shooting day number " + std::to_string(i);
  return leaf;
}

class TypicalRun : public testing::TestWithParam<bool> {};

TEST_P(TypicalRun, ConvertsMovesAndRevealsTheImportFile) {
  Workspace ws(GetParam() ? LongRenderLeaf() : "renders");
  if (GetParam()) {
    ASSERT_GT(ws.import_file().size(), 260u);
  }
  ProcessResult r = ws.Run({ws.WriteExport()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "PROJECT DATA Colorist Sam\nSHOT DATA Lens 50mm\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ws.Read(ws.import_file()), kImport);
  for (const char* name : kMedia) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ws.Exists(ws.Join(ws.out(), name)));
    EXPECT_EQ(ws.Read(ws.Join(ws.upload(), name)), std::string("media ") + name);
  }
  if (SystemPlatform().WindowsPaths()) {
    EXPECT_EQ(ws.FileManagerArgs(), "/select,\n" + ws.import_file() + "\n");
  } else {
    EXPECT_EQ(ws.FileManagerArgs(), ws.upload() + "/\n");
  }
}

INSTANTIATE_TEST_SUITE_P(ShortAndLongPaths, TypicalRun, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("LongNonAscii") : std::string("Short");
                         });

TEST(EndToEnd, RefusedExportMovesNothingAndKeepsTheOlderImportFile) {
  Workspace ws;
  ASSERT_OK(testfs::MakeDirs(SystemPlatform(), ws.upload()));
  ws.Write(ws.import_file(), "older import file");
  ASSERT_OK(testfs::Remove(SystemPlatform(), ws.Join(ws.out(), "B002.mov")));
  ProcessResult r = ws.Run({ws.WriteExport()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Validation Error\nCould not validate TORVANE export, 1 issue(s) occurred:\n"
            "* Could not find file from Source Shots: " +
                ws.Join(ws.out(), "B002.mov") + "\n\n");
  EXPECT_EQ(ws.Read(ws.import_file()), "older import file");
  EXPECT_TRUE(ws.Exists(ws.Join(ws.out(), "A001.mov")));
  EXPECT_TRUE(ws.Exists(ws.Join(ws.out(), "C003.mov")));
}

TEST(EndToEnd, FailedMoveIsRolledBackOnTheRealFileSystem) {
  Workspace ws;
  // A folder in the way makes the second move fail.
  const std::string blocker = ws.Join(ws.upload(), "B002.mov");
  ASSERT_OK(testfs::MakeDirs(SystemPlatform(), blocker));
  ws.Write(ws.Join(blocker, "keep.txt"), "keep");
  ProcessResult r = ws.Run({ws.WriteExport()});
  EXPECT_EQ(r.exit_code, 1);
  const std::string prefix = "\nrename " + ws.Join(ws.out(), "B002.mov") + " " + blocker + ": ";
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix) << r.err;
  for (const char* name : kMedia) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ws.Read(ws.Join(ws.out(), name)), std::string("media ") + name);
  }
  EXPECT_FALSE(ws.Exists(ws.Join(ws.upload(), "A001.mov")));
  EXPECT_EQ(ws.Read(ws.Join(blocker, "keep.txt")), "keep");
  EXPECT_FALSE(ws.Exists(ws.import_file()));
  EXPECT_EQ(ws.FileManagerArgs(false), "<not started>");
}

TEST(EndToEnd, DuplicateBaseNamesAreRefusedBeforeAnythingMoves) {
  Workspace ws;
  ASSERT_OK(testfs::MakeDirs(SystemPlatform(), ws.Join(ws.out(), "other")));
  ws.Write(ws.Join(ws.Join(ws.out(), "other"), "a001.MOV"), "other media");
  std::string xml = Replace(kExport, "@OUT@C003.mov", "@OUT@other/a001.MOV");
  ProcessResult r = ws.Run({ws.WriteExport(xml)});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error\nFound duplicate filenames (a001.MOV). This is unsupported.\n");
  EXPECT_EQ(ws.Read(ws.Join(ws.out(), "A001.mov")), "media A001.mov");
  EXPECT_EQ(ws.Read(ws.Join(ws.Join(ws.out(), "other"), "a001.MOV")), "other media");
  EXPECT_FALSE(ws.Exists(ws.import_file()));
}

TEST(EndToEnd, RefusedSourceResolutionIsShownAndTheRunGoesOn) {
  Workspace ws;
  std::string xml = Replace(kExport, "<dataitem><key>Lens</key><value>50mm</value></dataitem>",
                            "<dataitem><key>Source Resolution</key><value>3840X2160</value>"
                            "</dataitem><dataitem><key>Lens</key><value>50mm</value></dataitem>");
  ProcessResult r = ws.Run({ws.WriteExport(xml)});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            "Invalid Resolution\nSource Resolution has invalid format.\n\n"
            "Required: <width>x<height> (got: 3840X2160)\n");
  EXPECT_EQ(ws.Read(ws.import_file()), kImport) << "the size from <size> stays";
}

// Where standard error and standard output go to one file, the lines printed
// before a notice come before it. (No export makes a run fail after its lines
// any more, now that the import file always stands in the upload folder:
// ConvertCases.LinesPrintedBeforeAFailureComeBeforeItsNotice holds that order
// with the fake, PosixPlatformTest.HeldBackOutputComesBeforeTheNoticeAndAtExit
// the POSIX platform's part of it.)
TEST(EndToEnd, PrintedLinesAndNoticesKeepTheirOrderInOneStream) {
  ProcessOptions both;
  both.errors_with_output = true;
  const std::string metadata = "<dataitem><key>Lens</key><value>50mm</value></dataitem>";
  const std::string refused_resolution =
      "<dataitem><key>Look</key><value>LUT 3</value></dataitem>"
      "<dataitem><key>Source Resolution</key><value>3840X2160</value></dataitem>" +
      metadata;
  {
    SCOPED_TRACE("a notice between the lines");
    Workspace ws;
    ProcessResult r =
        ws.Run({ws.WriteExport(Replace(kExport, metadata, refused_resolution))}, both);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "PROJECT DATA Colorist Sam\nSHOT DATA Look LUT 3\n"
              "Invalid Resolution\nSource Resolution has invalid format.\n\n"
              "Required: <width>x<height> (got: 3840X2160)\n"
              "SHOT DATA Lens 50mm\n");
  }
  {
    SCOPED_TRACE("a failure after the lines");
    Workspace ws;
    // A folder with content where the import file is written first: the
    // write fails once the lines are out, and the media go back.
    ws.Write(ws.Join(ws.Join(ws.upload(), OwnNames(SystemPlatform().WindowsPaths()).Temp()), "x"),
             "x");
    ProcessResult r = ws.Run({ws.WriteExport()}, both);
    EXPECT_EQ(r.exit_code, 1);
    const std::string lines = "PROJECT DATA Colorist Sam\nSHOT DATA Lens 50mm\n";
    EXPECT_EQ(r.out.substr(0, lines.size() + 6), lines + "\nopen ") << r.out;
    for (const char* name : kMedia) EXPECT_TRUE(ws.Exists(ws.Join(ws.out(), name))) << name;
  }
}

// Slashes and trailing dots in the names: the upload folder may nest, but
// the import file always stands in it, next to every media file, and ends
// in ".xml".
TEST(EndToEnd, ImportFileStandsNextToItsMediaWhateverTheNames) {
  struct Case {
    std::string project, timeline;
    std::vector<std::string> folder;  // the upload folder's parts below PALVO4-UPLOAD
    std::string import_file;
    std::string existing;  // a folder in the upload folder before the run, if any
  } cases[] = {
      {"Film", "Day 1/Cam A", {"Day-1", "Cam-A"}, "Film-Day-1-Cam-A.xml", ""},
      {"Nordlicht/S2", "Day 1", {"Day-1"}, "Nordlicht-S2-Day-1.xml", "Nordlicht"},
      {"Film", "Day 1.", {"Day-1."}, "Film-Day-1.xml", ""},
      // Nothing of the name is left: a folder of its own, named by it.
      {"Film", "..", {"timeline-a3d4a70d"}, "Film-timeline-a3d4a70d.xml", ""},
      {"Film", "Вторник", {"timeline-9f2a67b2"}, "Film-timeline-9f2a67b2.xml", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project + "|" + c.timeline);
    Workspace ws;
    std::string upload = ws.Join(ws.render(), "PALVO4-UPLOAD");
    for (const std::string& part : c.folder) upload = ws.Join(upload, part);
    if (!c.existing.empty()) {
      ASSERT_OK(testfs::MakeDirs(SystemPlatform(), ws.Join(upload, c.existing)));
    }
    const std::string xml =
        Replace(Replace(kExport, "project=\"Film\"", "project=\"" + c.project + "\""),
                "timeline=\"Day 1\"", "timeline=\"" + c.timeline + "\"");
    ProcessResult r = ws.Run({ws.WriteExport(xml)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string import_file = ws.Join(upload, c.import_file);
    EXPECT_EQ(
        ws.Read(import_file),
        Replace(Replace(kImport, "<project name=\"Film\">", "<project name=\"" + c.project + "\">"),
                "<reel name=\"Day 1\">", "<reel name=\"" + c.timeline + "\">"));
    for (const char* name : kMedia) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(ws.Exists(ws.Join(ws.out(), name)));
      EXPECT_EQ(ws.Read(ws.Join(upload, name)), std::string("media ") + name);
    }
    if (!c.existing.empty()) {
      std::vector<std::string> names;
      ASSERT_OK(testfs::List(SystemPlatform(), ws.Join(upload, c.existing), &names));
      EXPECT_TRUE(names.empty()) << "the import file went into " << c.existing;
    }
    if (SystemPlatform().WindowsPaths()) {
      EXPECT_EQ(ws.FileManagerArgs(), "/select,\n" + import_file + "\n");
    } else {
      EXPECT_EQ(ws.FileManagerArgs(), upload + "/\n");
    }
  }
}

TEST(EndToEnd, OlderImportFileIsReplaced) {
  Workspace ws;
  ASSERT_OK(testfs::MakeDirs(SystemPlatform(), ws.upload()));
  ws.Write(ws.import_file(), "older import file, longer than nothing");
  ProcessResult r = ws.Run({ws.WriteExport()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ws.Read(ws.import_file()), kImport);
}

// Relocation under faults an operator can meet, on the real file system.
// Each row sets up files and a fault; whatever happens, the render folder
// (upload folder included) holds the same media contents before and after
// the run, and no temporary or set-aside file is left.
TEST(EndToEnd, RelocationFaultsLoseNothing) {
  const bool windows = SystemPlatform().WindowsPaths();
  struct Case {
    const char* name;
    std::function<std::string(Workspace&)> setup;  // returns the export to run
    int code;
    std::function<std::string(const Workspace&)> err;  // what stderr starts with
    std::function<void(const Workspace&)> check;
    bool replaces = false;  // an earlier copy or import file is replaced on success
  } cases[] = {
      {"an earlier copy in the upload folder, then a failing move",
       [](Workspace& ws) {
         EXPECT_OK(testfs::MakeDirs(SystemPlatform(), ws.Join(ws.upload(), "C003.mov")));
         ws.Write(ws.Join(ws.upload(), "A001.mov"), "earlier A001");
         ws.Write(ws.Join(ws.Join(ws.upload(), "C003.mov"), "keep.txt"), "keep");
         return ws.WriteExport();
       },
       1,
       [](const Workspace& ws) {
         return "\nrename " + ws.Join(ws.out(), "C003.mov") + " " +
                ws.Join(ws.upload(), "C003.mov") + ": ";
       },
       [](const Workspace& ws) {
         EXPECT_EQ(ws.Read(ws.Join(ws.upload(), "A001.mov")), "earlier A001");
         EXPECT_EQ(ws.Read(ws.Join(ws.out(), "A001.mov")), "media A001.mov");
       }},
      {"a folder as output file between two files, then a failing move",
       [](Workspace& ws) {
         const std::string seq = ws.Join(ws.out(), "seq");
         ws.Write(ws.Join(seq, "x.mov"), "x");
         ws.Write(ws.Join(seq, "f1.dpx"), "frame 1");
         EXPECT_OK(testfs::MakeDirs(SystemPlatform(), ws.Join(ws.upload(), "C003.mov")));
         ws.Write(ws.Join(ws.Join(ws.upload(), "C003.mov"), "keep.txt"), "keep");
         return ws.WriteExport(Replace(Replace(kExport, "@OUT@A001.mov", "@OUT@seq/x.mov"),
                                       "@OUT@B002.mov", "@OUT@seq"));
       },
       1, [](const Workspace& ws) { return "\nrename " + ws.Join(ws.out(), "C003.mov") + " "; },
       [](const Workspace& ws) {
         EXPECT_EQ(ws.Read(ws.Join(ws.Join(ws.out(), "seq"), "x.mov")), "x");
         EXPECT_EQ(ws.Read(ws.Join(ws.Join(ws.out(), "seq"), "f1.dpx")), "frame 1");
       }},
      {"an older import file, then a refused export",
       [](Workspace& ws) {
         ws.Write(ws.import_file(), "older import file");
         ws.Write(ws.Join(ws.out(), "B002.mov"), "");
         return ws.WriteExport(Replace(kExport, "@OUT@B002.mov", "@OUT@missing.mov"));
       },
       1, [](const Workspace&) { return std::string("Validation Error\n"); },
       [](const Workspace& ws) { EXPECT_EQ(ws.Read(ws.import_file()), "older import file"); }},
      {"the same export converted twice",
       [](Workspace& ws) {
         const std::string xml = ws.WriteExport();
         const ProcessResult first = ws.Run({xml});
         EXPECT_EQ(first.exit_code, 0) << first.err;
         ws.FileManagerArgs();  // the first run's file manager has done its part
         return xml;
       },
       1, [](const Workspace&) { return std::string("Validation Error\n"); },
       [](const Workspace& ws) { EXPECT_EQ(ws.Read(ws.import_file()), kImport); }},
      {"an empty folder at the import file's path",
       [](Workspace& ws) {
         EXPECT_OK(testfs::MakeDirs(SystemPlatform(), ws.import_file()));
         return ws.WriteExport();
       },
       0, [](const Workspace&) { return std::string(); },
       [](const Workspace& ws) { EXPECT_EQ(ws.Read(ws.import_file()), kImport); }},
      {"a folder with content at the import file's path",
       [](Workspace& ws) {
         ws.Write(ws.Join(ws.import_file(), "inner.txt"), "inner");
         return ws.WriteExport();
       },
       1, [](const Workspace& ws) { return "\nremove " + ws.import_file() + ": "; },
       [](const Workspace& ws) {
         EXPECT_EQ(ws.Read(ws.Join(ws.out(), "A001.mov")), "media A001.mov");
       }},
      {"a file named like the short name of a file moved before",
       [windows](Workspace& ws) {
         if (!windows) return std::string();
         ws.Write(ws.Join(ws.Join(ws.out(), "o1"), "averylongfilename.mov"), "long");
         ws.Write(ws.Join(ws.Join(ws.out(), "o2"), "AVER~3U4.MOV"), "short");
         return ws.WriteExport(
             Replace(Replace(kExport, "@OUT@A001.mov", "@OUT@o1\\averylongfilename.mov"),
                     "@OUT@B002.mov", "@OUT@o2\\AVER~3U4.MOV"));
       },
       1,
       [](const Workspace&) {
         return std::string(
             "Error\nFound duplicate filenames (AVER~3U4.MOV). This is unsupported.\n");
       },
       [](const Workspace& ws) {
         EXPECT_EQ(ws.Read(ws.Join(ws.Join(ws.out(), "o1"), "averylongfilename.mov")), "long");
         EXPECT_EQ(ws.Read(ws.Join(ws.Join(ws.out(), "o2"), "AVER~3U4.MOV")), "short");
       }},
      {"a new file named like the short name of an earlier, different clip",
       [windows](Workspace& ws) {
         if (!windows) return std::string();
         ws.Write(ws.Join(ws.upload(), "averylongfilename.mov"), "earlier clip");
         ws.Write(ws.Join(ws.out(), "AVER~3U4.MOV"), "new clip");
         return ws.WriteExport(Replace(kExport, "@OUT@A001.mov", "@OUT@AVER~3U4.MOV"));
       },
       1,
       [](const Workspace&) {
         return std::string(
             "Error\nThe upload folder already holds averylongfilename.mov, which this file "
             "system takes for AVER~3U4.MOV. This is unsupported.\n");
       },
       [](const Workspace& ws) {
         EXPECT_EQ(ws.Read(ws.Join(ws.upload(), "averylongfilename.mov")), "earlier clip");
         EXPECT_EQ(ws.Read(ws.Join(ws.out(), "AVER~3U4.MOV")), "new clip");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    ASSERT_OK(testfs::MakeDirs(SystemPlatform(), ws.upload()));
    const std::string xml = c.setup(ws);
    if (xml.empty()) {
      std::printf("[ SKIPPED  ] %s: Windows only\n", c.name);
      continue;
    }
    const std::multiset<std::string> before = MediaContents(ws.render());
    ProcessResult r = ws.Run({xml});
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    const std::string err = c.err(ws);
    EXPECT_EQ(r.err.substr(0, err.size()), err) << r.err;
    EXPECT_EQ(r.err.find("Could not move back"), std::string::npos) << r.err;
    EXPECT_EQ(MediaContents(ws.render()), before);
    EXPECT_EQ(LeftoversIn(ws.render()), std::set<std::string>());
    c.check(ws);
  }
}

// Shell commands on the host, for the tests that plug drives in and out:
// /bin/sh, also from the Windows build under Wine, which starts a program
// named by its Unix path (CreateProcessW of "/bin/sh") as a Unix process.
// Wine gives no handle to wait on for such a process, so every script
// leaves its exit status in a file, and that file is waited for.
class HostShell {
 public:
  HostShell() {
#ifdef _WIN32
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const FARPROC proc = kernel ? GetProcAddress(kernel, "wine_get_unix_file_name") : nullptr;
    unix_file_name_ = reinterpret_cast<UnixFileName>(reinterpret_cast<void (*)()>(proc));
#endif
  }

  // Whether scripts run here: on POSIX always, on Windows only under Wine.
  bool available() const {
#ifdef _WIN32
    return unix_file_name_ != nullptr;
#else
    return true;
#endif
  }

  // The host's name of a path of the tests: under Wine the Unix path that
  // a Windows path stands for (Z:\tmp\x is /tmp/x).
  std::string PathOf(const std::string& path) const {
#ifdef _WIN32
    if (unix_file_name_ == nullptr) return path;
    char* unix_path = unix_file_name_(Widen(path).c_str());
    if (unix_path == nullptr) return path;
    std::string result = unix_path;
    HeapFree(GetProcessHeap(), 0, unix_path);
    return result;
#else
    return path;
#endif
  }

  // A word of a script: text in single quotes.
  static std::string Quote(const std::string& text) {
    return "'" + Replace(text, "'", "'\\''") + "'";
  }

  // Runs script (sbin on PATH) and returns its exit status, or -1 when it
  // could not be started or has not ended within two minutes; its standard
  // output goes to *out, its standard error to *err.
  int Run(const std::string& script, std::string* out = nullptr, std::string* err = nullptr) {
    if (!available()) return -1;
    Platform& p = SystemPlatform();
    const std::string n = std::to_string(runs_++);
    const std::string body = dir_.Sub("script-" + n), status = dir_.Sub("status-" + n);
    const std::string out_file = dir_.Sub("out-" + n), err_file = dir_.Sub("err-" + n);
    EXPECT_OK(testfs::Write(p, body,
                            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"
                            "export PATH\n" +
                                script + "\n"));
    // Nothing the script leaves running (a FUSE daemon) holds the test's
    // own output open.
    const std::string runner = dir_.Sub("run-" + n);
    EXPECT_OK(testfs::Write(p, runner,
                            "exec </dev/null >/dev/null 2>&1\n/bin/sh " + Quote(PathOf(body)) +
                                " >" + Quote(PathOf(out_file)) + " 2>" + Quote(PathOf(err_file)) +
                                "\necho $? >" + Quote(PathOf(status) + ".part") + "\nmv " +
                                Quote(PathOf(status) + ".part") + " " + Quote(PathOf(status)) +
                                "\n"));
#ifdef _WIN32
    std::wstring command = Widen("/bin/sh \"" + PathOf(runner) + "\"");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
      return -1;
    }
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    if (info.hThread != nullptr) CloseHandle(info.hThread);
#else
    if (std::system(("/bin/sh " + Quote(runner)).c_str()) != 0) return -1;
#endif
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!pathExists(p, status) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string code;
    if (testfs::Read(p, status, &code)) return -1;
    if (out != nullptr) *out = Trimmed(ReadOr(out_file));
    if (err != nullptr) *err = ReadOr(err_file);
    return std::atoi(code.c_str());
  }

 private:
  static std::string ReadOr(const std::string& path) {
    std::string bytes;
    return testfs::Read(SystemPlatform(), path, &bytes) ? std::string() : bytes;
  }
  static std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

#ifdef _WIN32
  static std::wstring Widen(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
    return wide;
  }
  // Wine's own export; the caller frees what it returns from the process heap.
  using UnixFileName = char*(__cdecl*)(const wchar_t*);
  UnixFileName unix_file_name_ = nullptr;
#endif
  TempDir dir_;  // the scripts and what they leave
  int runs_ = 0;
};

// A drive: a file system in an image file, attached to a loop device and
// mounted over the folder that holds the workspace's render folder for as
// long as it lives; exFAT through FUSE, as a shuttle drive is, or ext4, as
// a DIT's RAID is. Needs root and a loop device (FUSE and exfat-fuse for
// exFAT); says so and leaves mounted false without them.
class DriveMount {
 public:
  enum class Format { kExfat, kExt4 };

  DriveMount(const Workspace& ws, Format format) : format_(format) {
    mnt_ = HostShell::Quote(shell_.PathOf(SplitPath(SystemPlatform(), ws.render()).dir));
    img_ = HostShell::Quote(shell_.PathOf(Beside(ws, "drive.img")));
    dummy_ = HostShell::Quote(shell_.PathOf(Beside(ws, "dummy.img")));
    const char* name = format_ == Format::kExfat ? "exFAT" : "ext4";
    if (!shell_.available()) {
      std::printf("[ SKIPPED  ] %s: no POSIX shell to mount it from (Windows without Wine)\n",
                  name);
      return;
    }
    const std::string make =
        format_ == Format::kExfat
            ? "test -e /dev/fuse\ncommand -v mount.exfat-fuse >/dev/null\nmkfs.exfat " + img_ +
                  " >&2\n"
            // Enough inodes for thousands of media files in 64 MiB.
            : "mkfs.ext4 -q -F -N 16384 " + img_ + " >&2\n";
    const std::string script = "set -e\ntruncate -s 64M " + img_ + "\n" + make +
                               "dev=$(losetup -f --show " + img_ + ")\n" + Mount("$dev") +
                               " || { losetup -d \"$dev\"; exit 1; }\necho \"$dev\"";
    mounted = Attached(shell_.Run(script, &out_, &log));
    if (!mounted) {
      std::printf("[ SKIPPED  ] %s: no root, loop device%s here\n", name,
                  format_ == Format::kExfat ? ", FUSE or exfat-fuse" : " or ext4");
    }
  }

  ~DriveMount() {
    if (!mounted) return;
    EXPECT_EQ(Release(), 0) << log;
  }

  // Plugs the drive out and in again, as a DIT does who takes it to another
  // machine: umount, detach the loop device, check the drive (fsck, which
  // must find it clean), attach the image again and mount it at the same
  // path. With another_device it gets another loop device than before, as a
  // drive does on another port: the first free one, when that is the one it
  // had, is held by a dummy image meanwhile. False, and why in log, when a
  // step fails; the drive is then left unmounted.
  bool Replug(bool another_device) {
    const std::string check =
        format_ == Format::kExfat
            ? "if command -v fsck.exfat >/dev/null; then fsck.exfat -y " + img_ + "; fi"
            : "fsck.ext4 -f -y " + img_;
    std::string script =
        "set -e\numount " + mnt_ + "\nlosetup -d " + device_ + "\n" + check + " >&2\nhold=\n";
    if (another_device) {
      script += "truncate -s 1M " + dummy_ + "\nif [ \"$(losetup -f)\" = " + device_ +
                " ]; then hold=$(losetup -f --show " + dummy_ + "); fi\n";
    }
    script += "dev=$(losetup -f --show " + img_ +
              ")\nif [ -n \"$hold\" ]; then losetup -d \"$hold\"; fi\n" + Mount("$dev") +
              " || { losetup -d \"$dev\"; exit 1; }\necho \"$dev\"";
    mounted = Attached(shell_.Run(script, &out_, &log));
    if (!mounted) (void)Release();
    return mounted;
  }

  // The device number the mounted file system's files carry (st_dev).
  std::string DeviceNumber() {
    std::string out;
    return shell_.Run("stat -c %d " + mnt_, &out) == 0 ? out : "<unknown>";
  }

  bool mounted = false;
  std::string log;  // what the last script wrote to standard error

 private:
  std::string Mount(const std::string& dev) const {
    return (format_ == Format::kExfat ? "mount.exfat-fuse -o nonempty \"" : "mount -t ext4 \"") +
           dev + "\" " + mnt_;
  }
  // Whether a script that attached and mounted the image ended well, with
  // the loop device on its last line of output.
  bool Attached(int status) {
    device_ = out_.substr(out_.rfind('\n') + 1);
    return status == 0 && device_.starts_with("/dev/loop");
  }
  // Unmounts the drive where it is mounted and detaches every loop device
  // of its images. Returns 0 when the umount worked or was not needed.
  int Release() {
    return shell_.Run("status=0\n" +
                          std::string(mounted ? "umount " + mnt_ + " || status=1\n"
                                              : "umount " + mnt_ + " 2>/dev/null\n") +
                          "for f in " + img_ + " " + dummy_ +
                          "; do\n  for d in $(losetup -j \"$f\" 2>/dev/null | cut -d: -f1); do\n"
                          "    losetup -d \"$d\"\n  done\ndone\nexit $status",
                      nullptr, &log);
  }
  // A file name beside the mount point, outside the render folder.
  static std::string Beside(const Workspace& ws, const std::string& name) {
    const std::string mnt = SplitPath(SystemPlatform(), ws.render()).dir;
    return ws.Join(SplitPath(SystemPlatform(), mnt).dir, name);
  }

  HostShell shell_;
  Format format_;
  std::string mnt_, img_, dummy_;  // quoted for the shell
  std::string device_, out_;
};

// The exFAT drive of the tests of names that exFAT folds.
struct ExfatMount : DriveMount {
  explicit ExfatMount(const Workspace& ws) : DriveMount(ws, Format::kExfat) {}
};

// exFAT, the usual shuttle-drive format, folds letter pairs that simple
// lower-casing keeps apart (final and medial sigma) and gives one file a new
// inode number under each spelling: the second move must be refused, not
// replace the first file. Needs root, a loop device and FUSE.
TEST(EndToEnd, ExfatFoldedNamesAreRefused) {
  if (SystemPlatform().WindowsPaths()) GTEST_SKIP() << "Linux only";
  Workspace ws("exfat/renders");
  ExfatMount exfat(ws);
  if (!exfat.mounted) return;
  const std::string final_sigma = "\xCF\x82.mov", sigma = "\xCF\x83.mov";
  ws.Write(ws.Join(ws.Join(ws.out(), "o1"), final_sigma), "first");
  ws.Write(ws.Join(ws.Join(ws.out(), "o2"), sigma), "second");
  ws.Write(ws.Join(ws.out(), "C003.mov"), "third");  // the mount hides the one made before
  ASSERT_OK(testfs::MakeDirs(SystemPlatform(), ws.upload()));
  const std::string xml =
      ws.WriteExport(Replace(Replace(kExport, "@OUT@A001.mov", "@OUT@o1/" + final_sigma),
                             "@OUT@B002.mov", "@OUT@o2/" + sigma));
  const std::multiset<std::string> before = MediaContents(ws.render());
  ProcessResult r = ws.Run({xml});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error\nFound duplicate filenames (" + sigma + "). This is unsupported.\n");
  EXPECT_EQ(MediaContents(ws.render()), before);
  EXPECT_EQ(ws.Read(ws.Join(ws.Join(ws.out(), "o1"), final_sigma)), "first");
  EXPECT_EQ(ws.Read(ws.Join(ws.Join(ws.out(), "o2"), sigma)), "second");
}

// On exFAT an earlier copy under another letter case is one name with a
// number of its own per spelling: it is set aside and replaced by name, not
// refused as a duplicate. Needs root, a loop device and FUSE.
TEST(EndToEnd, ExfatEarlierCopyInOtherLetterCaseIsReplaced) {
  if (SystemPlatform().WindowsPaths()) GTEST_SKIP() << "Linux only";
  Workspace ws("exfat/renders");
  ExfatMount exfat(ws);
  if (!exfat.mounted) return;
  for (const char* name : kMedia) ws.Write(ws.Join(ws.out(), name), std::string("media ") + name);
  ws.Write(ws.Join(ws.upload(), "a001.MOV"), "earlier A001");
  ProcessResult r = ws.Run({ws.WriteExport()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ws.Read(ws.Join(ws.upload(), "A001.mov")), "media A001.mov");
  EXPECT_EQ(ws.Read(ws.Join(ws.upload(), "B002.mov")), "media B002.mov");
  EXPECT_EQ(LeftoversIn(ws.render()), std::set<std::string>());
  std::vector<std::string> names;
  ASSERT_OK(testfs::List(SystemPlatform(), ws.upload(), &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"A001.mov", "B002.mov", "C003.mov", "Film-Day-1.xml"}));
}

TEST(EndToEnd, CommandLine) {
  Workspace ws;
  const std::string help =
      "version: 1.1.0 (77352826)\nusage: torvane2palvo.exe <torvane-xml-path>\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"-H"}, 0, help, ""},
      {{"--Version"}, 0, help, ""},
      {{"help"}, 0, help, ""},
      {{}, 1, "", "Error\nNo input file given.\n"},
      // A help word is one only as the one argument.
      {{"help", "x"},
       1,
       "",
       "Error\nhelp:\nCould not find TORVANE XML path in arguments.\n\nhelp\n"
       "Error\nx:\nCould not find TORVANE XML path in arguments.\n\nx\n"
       "Error\nConverted 0 of 2 exports.\nNot converted: help\nNot converted: x\n"},
      {{"/?"}, 0, help, ""},
      {{"-?"}, 1, "", "Error\nCould not find TORVANE XML path in arguments.\n\n-?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    ProcessResult r = ws.Run(c.args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(EndToEnd, FileManagerInTheCurrentFolderIsNeverStarted) {
  Workspace ws;
  ws.PlantFileManagerInCurrentFolder();
  ProcessResult r = ws.Run({ws.WriteExport()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // One file manager is started: once the right one has recorded, no
  // planted one can start any more.
  EXPECT_NE(ws.FileManagerArgs(), "<not started>");
  EXPECT_EQ(ws.PlantedFileManagerArgs(), "<not started><not started>");
}

// The platform's own lookup, with a name the system has not got, so that the
// folder on PATH is the one right place: the current folder is searched
// neither as itself nor through an empty, "." or relative PATH entry.
TEST(StartProcess, NeverStartsAProgramFromTheCurrentFolder) {
  Platform& p = SystemPlatform();
  TempDir tmp;
  const std::string cwd = tmp.Sub("cwd"), sub = JoinPath(p, cwd, "sub"), on_path = tmp.Sub("bin");
  const std::string file = p.WindowsPaths() ? "t2p-planted.exe" : "t2p-planted";
  for (const std::string& dir : {sub, on_path}) ASSERT_OK(testfs::MakeDirs(p, dir));
  for (const std::string& dir : {cwd, sub, on_path}) PlantFileManager(JoinPath(p, dir, file));
  const char separator = p.WindowsPaths() ? ';' : ':';
  const std::string path =
      std::string(1, separator) + "." + separator + "sub" + separator + on_path;
  {
    ScopedSearchSetting setting(cwd, path);
    ASSERT_TRUE(setting.ok());
    EXPECT_OK(p.StartProcess("t2p-planted", {"started"}));
  }
  EXPECT_EQ(FileManagerRecord(on_path, true), "started\n");
  EXPECT_EQ(FileManagerRecord(cwd, false), "<not started>");
  EXPECT_EQ(FileManagerRecord(sub, false), "<not started>");
}

// Words after the export path in its argument are ignored; every further
// argument is an export of its own, here one that names nothing.
TEST(EndToEnd, WordsAfterTheExportPathAreIgnored) {
  Workspace ws;
  ProcessResult r = ws.Run({ws.WriteExport() + " extra words", "more", "args"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ws.Read(ws.import_file()), kImport);
  // Each notice names its argument first, as one of several.
  const auto missing = [](const std::string& argument) {
    return "Error\n" + argument + ":\nCould not find TORVANE XML path in arguments.\n\n" +
           argument + "\n";
  };
  EXPECT_EQ(r.err,
            missing("more") + missing("args") +
                "Error\nConverted 1 of 3 exports.\nNot converted: more\nNot converted: args\n");
}

// --- Requests to stop, exhausted memory, exports that are no file ----------

bool WindowsBuild() { return SystemPlatform().WindowsPaths(); }

// Guards the tests of a run that must not wait for ever; a slow machine is
// far inside it.
constexpr int kHangGuardMs = 20000;

TEST(EndToEnd, ExportThatIsNoRegularFileIsRefusedWithoutWaiting) {
  Workspace ws;
  struct Case {
    std::string name, path, err;
    std::string wine_err = "";  // what Wine answers instead, where it differs
  };
  std::vector<Case> cases;
  const std::string refused = "Could not load TORVANE XML\nopen ";
#ifdef _WIN32
  // A folder keeps the system's own message; a device or a pipe has no end.
  // Wine has no status for a device or pipe name, so the run refuses it as
  // a path it cannot find, before it would be opened.
  cases.push_back({"folder", ws.out(), refused + ws.out() + ": Access is denied.\n",
                   refused + ws.out() + ": Access denied.\n"});
  auto not_found = [](const std::string& path) {
    return "Error\nCould not find TORVANE XML path in arguments.\n\n" + path + "\n";
  };
  cases.push_back({"device", "NUL", refused + "NUL: not a regular file\n", not_found("NUL")});
  const std::string pipe = "\\\\.\\pipe\\t2p-e2e-" + std::to_string(GetCurrentProcessId());
  const std::wstring wide_pipe(pipe.begin(), pipe.end());
  const HANDLE server = CreateNamedPipeW(wide_pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  cases.push_back({"pipe", pipe, refused + pipe + ": not a regular file\n", not_found(pipe)});
#else
  const std::string fifo = ws.Join(ws.out(), "export.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  cases.push_back({"folder", ws.out(), refused + ws.out() + ": not a regular file\n"});
  cases.push_back({"FIFO without a writer", fifo, refused + fifo + ": not a regular file\n"});
  cases.push_back({"endless device", "/dev/zero", refused + "/dev/zero: not a regular file\n"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child = ws.Start({c.path});
    ProcessResult r = WaitProcess(child, kHangGuardMs);
    ASSERT_FALSE(r.hung) << "the run waited for data";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    if (c.wine_err.empty() || r.err != c.wine_err) {
      EXPECT_EQ(r.err, c.err);
    }
  }
  for (const char* name : kMedia) {
    EXPECT_EQ(ws.Read(ws.Join(ws.out(), name)), std::string("media ") + name);
  }
#ifdef _WIN32
  CloseHandle(server);
#endif
}

// Whatever runs out of memory, the operator gets the notice and code 1: no
// runtime message, no abort.
TEST(EndToEnd, OutOfMemoryEndsWithItsNotice) {
  if (WindowsBuild()) GTEST_SKIP() << "no address-space limit for a child on Windows";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit allows";
#endif
  Workspace ws;
  // An export of 1 GiB whose blocks are never written: it costs no disk, and
  // reading it cannot fit.
  const std::string sparse = ws.Join(ws.out(), "sparse.xml");
  ws.Write(sparse, "");
  fs::resize_file(FsPath(sparse), std::uintmax_t{1} << 30);
  // An export that can be read whole while its records cannot be built.
  std::string xml = kExport;
  xml = Replace(xml, "<note>Boom &amp; mic</note>",
                "<note>" + std::string(size_t{48} << 20, 'n') + "</note>");
  const std::string long_note = ws.WriteExport(xml);
  struct Case {
    const char* name;
    std::string path;
    unsigned long long limit;
  } cases[] = {
      {"export larger than memory", sparse, 64ull << 20},
      {"records larger than memory", long_note, 80ull << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.address_space_limit = c.limit;
    ChildProcess child = ws.Start({c.path}, options);
    ProcessResult r = WaitProcess(child, kHangGuardMs);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error\nOut of memory.\n");
    EXPECT_FALSE(ws.Exists(ws.upload()));
  }
}

// An export of n shots out/M<i>.mov, with their media files.
std::string WriteManyShotExport(const Workspace& ws, int n) {
  std::string shots;
  for (int i = 0; i < n; ++i) {
    const std::string name = "M" + std::to_string(i) + ".mov";
    ws.Write(ws.Join(ws.out(), name), "media " + name);
    shots += "        <source_shot output_file=\"@OUT@" + name + "\"/>\n";
  }
  const std::string three = kExport;
  const size_t from = three.find("        <source_shot output_file=\"@OUT@A001.mov\">");
  const size_t to = three.find("      </source_shots>");
  return ws.WriteExport(three.substr(0, from) + shots + three.substr(to));
}

// A stop request in the middle of the moves: every file goes back, nothing
// is left in the upload folder, and the notice says so on standard error.
TEST(EndToEnd, RequestToStopPutsTheMediaBack) {
  struct Case {
    const char* name;
    int sig;
  };
  std::vector<Case> cases;
  if (WindowsBuild()) {
    // Wine 8.0 refuses to send Ctrl+Break, but it delivers Ctrl+C to a
    // process group of its own, which the tool takes back.
    cases.push_back({"Ctrl+C", 0});
  } else {
#ifndef _WIN32
    cases = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};
#endif
  }
  // Enough moves that the request arrives while most are still to come.
  const int n = WindowsBuild() ? 2000 : 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    const std::string xml = WriteManyShotExport(ws, n);
    ProcessOptions options;
    options.interruptible = true;
    ChildProcess child = ws.Start({xml}, options);
    // Signalled once the first file has arrived: the run is then surely
    // past its start and in the middle of its moves.
    const std::string first = ws.Join(ws.upload(), "M0.mov");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ws.Exists(first) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ws.Exists(first)) << "the first move never came";
    ASSERT_TRUE(InterruptProcess(child, c.sig));
    ProcessResult r = WaitProcess(child, kHangGuardMs);
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error\nInterrupted: the media files were moved back.\n");
    int misplaced = 0;
    for (int i = 0; i < n; ++i) {
      const std::string name = "M" + std::to_string(i) + ".mov";
      if (ws.Read(ws.Join(ws.out(), name)) != "media " + name) ++misplaced;
    }
    EXPECT_EQ(misplaced, 0);
    // The upload folder was the run's own: it goes with everything in it.
    std::vector<std::string> left;
    if (ws.Exists(ws.upload())) {
      for (auto it = fs::directory_iterator(FsPath(ws.upload())); it != fs::directory_iterator();
           ++it) {
        left.push_back(it->path().filename().string());
      }
    }
    EXPECT_TRUE(left.empty()) << left.size() << " left in the upload folder, e.g. " << left[0];
    EXPECT_FALSE(ws.Exists(ws.upload())) << "the upload folder the run made stays";
  }
}

// The shots' names and what each holds, for a many-shot export.
std::map<std::string, std::string> ManyShots(int n) {
  std::map<std::string, std::string> shots;
  for (int i = 0; i < n; ++i) {
    const std::string name = "M" + std::to_string(i) + ".mov";
    shots[name] = "media " + name;
  }
  return shots;
}

// How many of the n shots are not once at their target in the upload folder
// with their bytes, or are still in the render folder too.
int MisplacedShots(const Workspace& ws, int n) {
  int misplaced = 0;
  for (const auto& [name, bytes] : ManyShots(n)) {
    if (ws.Read(ws.Join(ws.upload(), name)) != bytes || ws.Exists(ws.Join(ws.out(), name))) {
      ++misplaced;
    }
  }
  return misplaced;
}

// Killed at a random moment of its moves (kill -9, "End task"), a run is put
// right by the next one, which then does its own work: every media file once
// at its target, the import file an uninterrupted run writes, the earlier
// copies replaced, nothing of the program's own left.
TEST(EndToEnd, KilledRunIsPutRightByTheNext) {
  const int n = WindowsBuild() ? 2000 : 5000;
  const int trials = WindowsBuild() ? 1 : 4;
  std::string want_import;
  {
    Workspace ws;
    ASSERT_EQ(ws.Run({WriteManyShotExport(ws, n)}).exit_code, 0);
    want_import = ws.Read(ws.import_file());
  }
  std::mt19937 random(20261214);
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Workspace ws;
    const std::string xml = WriteManyShotExport(ws, n);
    ws.Write(ws.import_file(), "older import file");
    for (int i = 0; i < n; i += 50) {
      ws.Write(ws.Join(ws.upload(), "M" + std::to_string(i) + ".mov"), "earlier copy");
    }
    ChildProcess child = ws.Start({xml});
    const std::string first = ws.Join(ws.upload(), "M1.mov");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ws.Exists(first) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % (WindowsBuild() ? 400 : 40)));
    ASSERT_TRUE(KillProcess(child));
    ProcessResult killed = WaitProcess(child, kHangGuardMs);
    ASSERT_FALSE(killed.hung);
    ASSERT_NE(killed.exit_code, 0) << "the run ended before the kill; try a larger export";

    ProcessResult r = ws.Run({xml});
    ASSERT_FALSE(r.hung);
    if (r.exit_code == 1) {
      // Killed past its commit point: the earlier run was finished, and
      // this one, whose media have moved, is refused like any second run.
      EXPECT_NE(r.err.find("was stopped after it had finished"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err.rfind("An earlier run in " + ws.upload() + " was stopped", 0), 0u) << r.err;
    }
    EXPECT_EQ(ws.Read(ws.import_file()), want_import);
    EXPECT_EQ(MisplacedShots(ws, n), 0);
    EXPECT_EQ(LeftoversIn(ws.render()), std::set<std::string>());
  }
}

// The media files of a many-shot export and the earlier copies, wherever
// each stands in the tree (in its render folder, moved, set aside): equal
// before and after a kill that loses and duplicates none of them.
std::multiset<std::string> MediaOf(const std::string& root) {
  std::multiset<std::string> media;
  for (const auto& [path, bytes] : FilesIn(root)) {
    if (bytes.starts_with("media ") || bytes == "earlier copy") media.insert(bytes);
  }
  return media;
}

// An option the tool does not have, among exports: nothing is converted,
// every media file stays where it was, and the notice says why.
TEST(EndToEnd, UnknownOptionConvertsNoExport) {
  Workspace ws;
  const std::string xml = WriteManyShotExport(ws, 3);
  const std::multiset<std::string> before = MediaOf(ws.render());
  ProcessResult r = ws.Run({"--dry-run", xml});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error\nUnknown option: --dry-run\n\nusage: torvane2palvo.exe <torvane-xml-path>\nAn "
            "export whose name starts with \"-\" is named as ./--dry-run.\n\nNo export was "
            "converted.\n");
  EXPECT_EQ(MediaOf(ws.render()), before);
  EXPECT_FALSE(ws.Exists(ws.upload()));
}

// What the tree holds once the earlier copies have been replaced.
std::multiset<std::string> Replaced(std::multiset<std::string> media) {
  media.erase("earlier copy");
  return media;
}

// The import file an uninterrupted run of a many-shot export writes.
const std::string& UninterruptedImport(int n) {
  static std::map<int, std::string> imports;
  if (!imports.contains(n)) {
    Workspace ws;
    const ProcessResult r = ws.Run({WriteManyShotExport(ws, n)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    imports[n] = ws.Read(ws.import_file());
  }
  return imports[n];
}

// A run killed in the middle of its moves on a drive that is then plugged
// out and in again (umount, loop device detached, fsck, attached and
// mounted at the same path), or attached again under another device
// number: the next run takes the journal for its own, though FUSE exFAT
// numbers its files anew at every mount and the device number has changed,
// puts everything right and converts.
TEST(EndToEnd, KilledRunIsPutRightAfterTheDriveIsReplugged) {
  struct Case {
    const char* name;
    DriveMount::Format format;
    bool another_device;
    int shots;  // enough that a kill soon after the first move comes mid-move
    // Why the Windows build cannot be tried under Wine; empty where it can.
    const char* not_under_wine;
  } cases[] = {
      // Wine names this mount NTFS, with access lists: the Windows build
      // then records FUSE's file numbers, which are new after every mount,
      // and takes exFAT's 0777 for "Everyone: write", refusing the journal.
      // A Windows exFAT volume says what it is and keeps neither.
      {"exFAT through FUSE", DriveMount::Format::kExfat, false, 1000,
       "Wine takes a FUSE exFAT mount for NTFS"},
      {"ext4 on another loop device", DriveMount::Format::kExt4, true, WindowsBuild() ? 2000 : 5000,
       ""},
  };
  const int trials = WindowsBuild() ? 1 : 2;
  std::mt19937 random(20261215);
  for (const Case& c : cases) {
    if (WindowsBuild() && *c.not_under_wine != '\0') {
      std::printf("[ SKIPPED  ] %s: %s\n", c.name, c.not_under_wine);
      continue;
    }
    const std::string& want_import = UninterruptedImport(c.shots);
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE(std::string(c.name) + ", trial " + std::to_string(trial));
      Workspace ws("drive/renders");
      DriveMount drive(ws, c.format);
      if (!drive.mounted) break;
      const std::string xml = WriteManyShotExport(ws, c.shots);
      ws.Write(ws.import_file(), "older import file");
      for (int i = 0; i < c.shots; i += 50) {
        ws.Write(ws.Join(ws.upload(), "M" + std::to_string(i) + ".mov"), "earlier copy");
      }
      const std::multiset<std::string> before = MediaOf(ws.render());
      const std::string device = drive.DeviceNumber();

      ChildProcess child = ws.Start({xml});
      const std::string first = ws.Join(ws.upload(), "M1.mov");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!ws.Exists(first) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(
          std::chrono::milliseconds(random() % (WindowsBuild() ? 400 : 40)));
      ASSERT_TRUE(KillProcess(child));
      ProcessResult killed = WaitProcess(child, kHangGuardMs);
      ASSERT_FALSE(killed.hung);
      ASSERT_NE(killed.exit_code, 0) << "the run ended before the kill; try a larger export";
      int moved = 0;
      for (const auto& [name, bytes] : ManyShots(c.shots)) {
        moved += ws.Read(ws.Join(ws.upload(), name)) == bytes;
      }

      ASSERT_TRUE(drive.Replug(c.another_device)) << drive.log;
      if (c.another_device) {
        EXPECT_NE(drive.DeviceNumber(), device) << "the drive came back under its device number";
      }
      EXPECT_EQ(MediaOf(ws.render()), before) << "lost or duplicated by the kill";

      ProcessResult r = ws.Run({xml});
      ASSERT_FALSE(r.hung);
      if (r.exit_code == 1) {
        // Killed past its commit point: the earlier run was finished, and
        // this one, whose media have moved, is refused like any second run.
        EXPECT_EQ(r.err.rfind("An earlier run in " + ws.upload() +
                                  " was stopped after it had finished: its import file was put "
                                  "in place.\nValidation Error\n",
                              0),
                  0u)
            << r.err;
      } else {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string count;  // as the tool writes it: 1,071
        AppendUintGrouped(&count, moved);
        EXPECT_EQ(r.err, "An earlier run in " + ws.upload() +
                             " was stopped before it finished: its " + count +
                             " media files were moved back.\n");
      }
      EXPECT_EQ(ws.Read(ws.import_file()), want_import);
      EXPECT_EQ(MisplacedShots(ws, c.shots), 0);
      EXPECT_EQ(MediaOf(ws.render()), Replaced(before));
      EXPECT_EQ(LeftoversIn(ws.render()), std::set<std::string>());
    }
  }
}

#ifndef _WIN32
// For as long as it lives, the programs this process starts see the
// environment variables set to the values given; they come back after.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      old_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, old] : old_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};
#endif

// Killed after its commit record is on the disk and before the import file
// is renamed into place (a library preloaded into the tool kills it at that
// rename): the next run rolls forward, whether the folder stayed where it
// was or its drive was plugged out and in again, puts the import file in
// place, removes the earlier copies set aside and the journal, and then
// finds the export's media moved already.
TEST(EndToEnd, KilledAtTheCommitPointIsRolledForward) {
  if (WindowsBuild()) GTEST_SKIP() << "the kill comes from a library preloaded on Linux";
#ifndef _WIN32
  struct Case {
    const char* name;
    const char* leaf;
    std::optional<DriveMount::Format> drive;  // none: a folder that stays where it is
    bool another_device;
  } cases[] = {
      {"a folder that stays", "renders", std::nullopt, false},
      {"exFAT through FUSE, plugged out and in", "drive/renders", DriveMount::Format::kExfat,
       false},
      {"ext4, attached again on another loop device", "drive/renders", DriveMount::Format::kExt4,
       true},
  };
  const int n = 20;
  const std::string& want_import = UninterruptedImport(n);
  const char* asan = std::getenv("ASAN_OPTIONS");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws(c.leaf);
    std::unique_ptr<DriveMount> drive;
    if (c.drive) {
      drive = std::make_unique<DriveMount>(ws, *c.drive);
      if (!drive->mounted) continue;
    }
    const std::string xml = WriteManyShotExport(ws, n);
    ws.Write(ws.import_file(), "older import file");
    for (int i : {0, 7, n - 1}) {
      ws.Write(ws.Join(ws.upload(), "M" + std::to_string(i) + ".mov"), "earlier copy");
    }
    const std::multiset<std::string> before = MediaOf(ws.render());
    const std::string temporary =
        ws.Join(ws.upload(), OwnNames(SystemPlatform().WindowsPaths()).Temp());
    const std::string device = drive ? drive->DeviceNumber() : "";
    ProcessResult killed;
    {
      // A sanitized tool wants its runtime first; the preloaded library is
      // not instrumented.
      ScopedEnvironment env(
          {{"LD_PRELOAD", T2P_KILL_AT_RENAME},
           {"T2P_KILL_AT_RENAME_OF", OwnNames(SystemPlatform().WindowsPaths()).Temp()},
           {"ASAN_OPTIONS",
            std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}});
      killed = ws.RunBuild(T2P_PRELOADABLE_TOOL, {xml});
    }
    ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
    // Killed with the complete import file beside its name, the earlier
    // copies and the older import file set aside.
    EXPECT_EQ(ws.Read(temporary), want_import);
    EXPECT_FALSE(ws.Exists(ws.import_file()));
    EXPECT_EQ(LeftoversIn(ws.upload()).size(), 6u) << "journal, import file, four set aside";
    EXPECT_EQ(MediaOf(ws.render()), before) << "lost or duplicated by the kill";
    if (drive) {
      ASSERT_TRUE(drive->Replug(c.another_device)) << drive->log;
      if (c.another_device) {
        EXPECT_NE(drive->DeviceNumber(), device) << "the drive came back under its device number";
      }
    }

    ProcessResult r = ws.Run({xml});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("An earlier run in " + ws.upload() +
                              " was stopped after it had finished: its import file was put in "
                              "place.\nValidation Error\n",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(ws.Read(ws.import_file()), want_import);
    EXPECT_EQ(MisplacedShots(ws, n), 0);
    EXPECT_EQ(MediaOf(ws.render()), Replaced(before)) << "the earlier copies stay";
    EXPECT_EQ(LeftoversIn(ws.render()), std::set<std::string>());
  }
#endif
}

// A journal that no longer matches the tree (a shot rendered again since
// the kill): the next run says what it cannot put back, moves nothing and
// keeps the journal for a later try.
TEST(EndToEnd, StaleJournalIsReportedAndKept) {
  const int n = WindowsBuild() ? 2000 : 5000;
  Workspace ws;
  const std::string xml = WriteManyShotExport(ws, n);
  ChildProcess child = ws.Start({xml});
  const std::string first = ws.Join(ws.upload(), "M1.mov");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ws.Exists(first) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(KillProcess(child));
  ASSERT_NE(WaitProcess(child, kHangGuardMs).exit_code, 0);
  ASSERT_TRUE(ws.Exists(ws.Join(ws.upload(), "M0.mov")));
  ws.Write(ws.Join(ws.out(), "M0.mov"), "rendered again");
  const std::map<std::string, std::string> before = FilesIn(ws.render());

  ProcessResult r = ws.Run({xml});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error\nCould not finish an earlier run in " + ws.upload() + ":\nrename " +
                       ws.Join(ws.upload(), "M0.mov") + " " + ws.Join(ws.out(), "M0.mov") +
                       ": a file is there already\n");
  EXPECT_EQ(FilesIn(ws.render()), before) << "nothing moved, the journal kept";
}

// Two runs started together into one upload folder, of one export and of
// two exports whose timelines give one folder and whose shots share their
// names: one holds the folder, the other stops at once or runs after it.
// Nothing is lost but what a later run replaces by the rule.
TEST(EndToEnd, TwoRunsRaceForOneUploadFolder) {
  const int n = 300;
  const int trials = WindowsBuild() ? 2 : 12;
  for (bool same_export : {true, false}) {
    for (int trial = 0; trial < trials; ++trial) {
      SCOPED_TRACE(std::string(same_export ? "one export" : "two exports") + ", trial " +
                   std::to_string(trial));
      Workspace ws;
      const std::string a = WriteManyShotExport(ws, n);
      std::string b = a;
      if (!same_export) {
        std::string xml = ws.Read(a);
        for (int i = 0; i < n; ++i) {
          const std::string name = "M" + std::to_string(i) + ".mov";
          ws.Write(ws.Join(ws.Join(ws.render(), "out2"), name), "second " + name);
        }
        xml = Replace(xml, "timeline=\"Day 1\"", "timeline=\"Day_1\"");
        xml = Replace(xml, ws.Join(ws.out(), "M"), ws.Join(ws.Join(ws.render(), "out2"), "M"));
        b = ws.Join(ws.render(), "other.xml");
        ws.Write(b, xml);
      }
      ChildProcess one = ws.Start({a});
      ChildProcess two = ws.Start({b});
      ProcessResult ra = WaitProcess(one, kHangGuardMs);
      ProcessResult rb = WaitProcess(two, kHangGuardMs);
      ASSERT_FALSE(ra.hung || rb.hung);
      for (const ProcessResult* r : {&ra, &rb}) {
        if (r->exit_code == 0) continue;
        EXPECT_EQ(r->exit_code, 1);
        const bool locked_out =
            r->err == "Error\nAnother conversion is running in " + ws.upload() + ".\n";
        const bool moved_already = r->err.starts_with("Validation Error\n");
        // Run after the other one, another timeline that gives the same
        // folder is refused before it touches anything.
        const bool other_timeline =
            !same_export && r->err.starts_with("Error\nThe upload folder " + ws.upload() +
                                               " holds the import file of the timeline ");
        EXPECT_TRUE(locked_out || moved_already || other_timeline) << r->err;
      }
      EXPECT_TRUE(ra.exit_code == 0 || rb.exit_code == 0);
      EXPECT_EQ(LeftoversIn(ws.render()), std::set<std::string>());
      // Whose shots stand in the upload folder: all of one run's.
      const std::string there = ws.Read(ws.Join(ws.upload(), "M0.mov"));
      const bool first_there = there == "media M0.mov";
      for (int i = 0; i < n; ++i) {
        const std::string name = "M" + std::to_string(i) + ".mov";
        EXPECT_EQ(ws.Read(ws.Join(ws.upload(), name)), (first_there ? "media " : "second ") + name);
      }
      if (!same_export) {
        // The other run kept its shots when it was refused (locked out, or
        // as another timeline); when it converted first and the second was
        // locked out, they stay where the first put them.
        const ProcessResult& other = first_there ? rb : ra;
        const std::string other_out = first_there ? ws.Join(ws.render(), "out2") : ws.out();
        EXPECT_EQ(ws.Exists(ws.Join(other_out, "M7.mov")), other.exit_code == 1);
      }
    }
  }
}

// A disk that fills up while the import file is written, after every move:
// the media go back to their render folders and the older import file gets
// its name back. Needs root for a small tmpfs.
TEST(EndToEnd, FullDiskAfterTheMovesGivesEverythingBack) {
  if (WindowsBuild()) GTEST_SKIP() << "Linux only";
  Workspace ws("small/renders");
  const std::string mnt = SplitPath(SystemPlatform(), ws.render()).dir;
  if (std::system(("mount -t tmpfs -o size=256k tmpfs '" + mnt + "' >/dev/null 2>&1").c_str()) !=
      0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  // A note that makes the import file larger than the disk.
  const std::string big(400000, 'x');
  for (const char* name : kMedia) ws.Write(ws.Join(ws.out(), name), std::string("media ") + name);
  ws.Write(ws.import_file(), "older import file");
  const std::string xml = ws.WriteExport(Replace(kExport, "Boom &amp; mic", big));
  const std::map<std::string, std::string> before = FilesIn(ws.render());
  ProcessResult r = ws.Run({xml});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("\nwrite " + ws.import_file() + ": No space left on device\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(FilesIn(ws.render()), before);
  EXPECT_EQ(std::system(("umount '" + mnt + "'").c_str()), 0);
}

// --- Several exports in one start -------------------------------------------

// The exports a start with several arguments is given, by name: each with a
// timeline of its own (or one that gives the folder of another) and its
// media files in a render folder of their own, each holding "<timeline>
// <name>".
struct SeveralExport {
  std::string timeline;
  std::string folder;             // the upload folder below PALVO4-UPLOAD
  int shots = 0;                  // 0: the three of kMedia, else M0.mov and on
  const char* missing = nullptr;  // a media file not rendered
};
const SeveralExport& Several(const std::string& name) {
  static const std::map<std::string, SeveralExport> exports = {
      {"day1", {"Day 1", "Day-1"}},
      {"day2", {"Day 2", "Day-2"}},
      {"day3", {"Day 3", "Day-3"}},
      {"again", {"Day_1", "Day-1"}},  // into the upload folder of day1
      {"refused", {"Day 4", "Day-4", 0, "B002.mov"}},
      // Long enough that a request to stop arrives while most moves are
      // still to come.
      {"long", {"Day 5", "Day-5", WindowsBuild() ? 2000 : 5000}},
  };
  return exports.at(name);
}

// Writes the export called name (and its media), with the first shot's note
// when one is given; returns the argument.
std::string WriteSeveralExport(const Workspace& ws, const std::string& name,
                               const std::string& note = "") {
  if (name == "nothing") return ws.Join(ws.render(), "missing.xml");
  const SeveralExport& e = Several(name);
  const std::string media = ws.Join(ws.render(), name);
  std::string xml = Replace(kExport, "timeline=\"Day 1\"", "timeline=\"" + e.timeline + "\"");
  if (!note.empty()) xml = Replace(xml, "Boom &amp; mic", note);
  if (e.shots > 0) {
    std::string shots;
    for (int i = 0; i < e.shots; ++i) {
      shots += "<source_shot output_file=\"@OUT@M" + std::to_string(i) + ".mov\"/>\n";
    }
    const size_t from = xml.find("        <source_shot output_file=\"@OUT@A001.mov\">");
    xml = xml.substr(0, from) + shots + xml.substr(xml.find("      </source_shots>"));
  }
  for (int i = 0; i < (e.shots > 0 ? e.shots : 3); ++i) {
    const std::string file = e.shots > 0 ? "M" + std::to_string(i) + ".mov" : kMedia[i];
    if (e.missing == nullptr || file != e.missing) {
      ws.Write(ws.Join(media, file), e.timeline + " " + file);
    }
  }
  std::string media_prefix = ws.Join(media, "x");
  media_prefix.pop_back();
  xml = Replace(xml, "@OUT@", Attr(media_prefix));
  return ws.WriteExport(xml, name + ".xml");
}

// Every argument is an export of its own, converted in the order given as a
// run alone would convert it: its notice when it fails, then the next one.
// The file manager opens once, on the last import file written; the outcome
// is said after several, and a request to stop ends the start.
TEST(SeveralExports, EachIsConvertedAsItsOwnRun) {
  const std::string lines = "PROJECT DATA Colorist Sam\nSHOT DATA Lens 50mm\n";
  // Among several, a failure's notice names its export on its first line.
  const std::string nothing =
      "Error\n{nothing}:\nCould not find TORVANE XML path in arguments.\n\n{nothing}\n";
  const std::string refused =
      "Validation Error\n{refused}:\nCould not validate TORVANE export, 1 issue(s) occurred:\n"
      "* Could not find file from Source Shots: {refused/B002.mov}\n\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // names of Several(), or "nothing"
    std::string converted;          // per argument: 'y' or 'n'
    int code;
    std::string err;       // {name}: its argument; {name/file}: that media file
    std::string revealed;  // whose import file the file manager shows
    bool stop_in_second = false;
  } cases[] = {
      {"one", {"day1"}, "y", 0, "", "day1"},
      {"two", {"day1", "day2"}, "yy", 0, "Converted 2 of 2 exports.\n", "day2"},
      {"three", {"day1", "day2", "day3"}, "yyy", 0, "Converted 3 of 3 exports.\n", "day3"},
      {"naming nothing in the middle",
       {"day1", "nothing", "day2"},
       "yny",
       1,
       nothing + "Error\nConverted 2 of 3 exports.\nNot converted: {nothing}\n",
       "day2"},
      {"failing first",
       {"refused", "day1", "day2"},
       "nyy",
       1,
       refused + "Error\nConverted 2 of 3 exports.\nNot converted: {refused}\n",
       "day2"},
      {"failing last",
       {"day1", "refused"},
       "yn",
       1,
       refused + "Error\nConverted 1 of 2 exports.\nNot converted: {refused}\n",
       "day1"},
      // Another timeline whose name gives the same folder ("Day_1" after
      // "Day 1") would replace the first one's import file: refused, with
      // both names, and the first one's media and import file stay.
      {"one upload folder for two timelines",
       {"day1", "again"},
       "yn",
       1,
       "Error\n{again}:\nThe upload folder {up}Day-1 holds the import file of the timeline \"Day "
       "1\", "
       "and this export's timeline \"Day_1\" gives the same folder. Nothing was changed. Rename "
       "one of the timelines in TORVANE and export again, or move the files of that folder away "
       "first.\nError\nConverted 1 of 2 "
       "exports.\nNot converted: {again}\n",
       "day1"},
      {"a stop during the second",
       {"day1", "long", "day2"},
       "ynn",
       1,
       "Error\nInterrupted: the media files were moved back.\n",
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace ws;
    std::vector<std::string> args;
    for (const std::string& name : c.args) args.push_back(WriteSeveralExport(ws, name));
    // What the render folder holds once each export converted has moved its
    // media and written its import file, one after the other.
    std::map<std::string, std::string> want = FilesIn(ws.render());
    std::string want_out;
    for (size_t i = 0; i < c.args.size(); ++i) {
      if (c.converted[i] != 'y') continue;
      const SeveralExport& e = Several(c.args[i]);
      const std::string upload = "PALVO4-UPLOAD/" + e.folder + "/";
      for (const char* file : kMedia) {
        want.erase(c.args[i] + "/" + file);
        want[upload + file] = e.timeline + " " + file;
      }
      want[upload + "Film-" + e.folder + ".xml"] =
          Replace(kImport, "<reel name=\"Day 1\">", "<reel name=\"" + e.timeline + "\">");
      want_out += lines;
    }

    ProcessResult r;
    if (c.stop_in_second) {
      ProcessOptions options;
      options.interruptible = true;
      ChildProcess child = ws.Start(args, options);
      const std::string first = ws.Join(
          ws.Join(ws.Join(ws.render(), "PALVO4-UPLOAD"), Several(c.args[1]).folder), "M0.mov");
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!ws.Exists(first) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(ws.Exists(first)) << "the second export's moves never came";
      int sig = 0;  // Windows: Ctrl+C
#ifndef _WIN32
      sig = SIGINT;
#endif
      ASSERT_TRUE(InterruptProcess(child, sig));
      r = WaitProcess(child, kHangGuardMs);
      ASSERT_FALSE(r.hung);
      EXPECT_EQ(r.out.substr(0, want_out.size()), want_out);
    } else {
      r = ws.Run(args);
      EXPECT_EQ(r.out, want_out);
    }
    EXPECT_EQ(r.exit_code, c.code);
    std::string err =
        Replace(c.err, "{up}Day-1", ws.Join(ws.Join(ws.render(), "PALVO4-UPLOAD"), "Day-1"));
    for (size_t i = 0; i < c.args.size(); ++i) {
      err = Replace(err, "{" + c.args[i] + "}", args[i]);
      err = Replace(err, "{" + c.args[i] + "/B002.mov}",
                    ws.Join(ws.Join(ws.render(), c.args[i]), "B002.mov"));
    }
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(FilesIn(ws.render()), want);
    std::vector<std::string> starts;
    if (!c.revealed.empty()) {
      const std::string folder = Several(c.revealed).folder;
      const std::string upload = ws.Join(ws.Join(ws.render(), "PALVO4-UPLOAD"), folder);
      starts.push_back(WindowsBuild() ? "/select,\t" + ws.Join(upload, "Film-" + folder + ".xml")
                                      : upload + "/");
    }
    EXPECT_EQ(ws.FileManagerStarts(!starts.empty()), starts);
  }
}

// Each export's data is given back before the next one is read: two large
// exports in one start take no more memory than one of them alone.
TEST(SeveralExports, TakeTheMemoryOfOneAlone) {
  if (WindowsBuild()) GTEST_SKIP() << "a child's peak memory is read on POSIX only";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer holds freed memory back";
#endif
  const std::string note(size_t{64} << 20, 'n');
  Workspace alone;
  const ProcessResult one = alone.Run({WriteSeveralExport(alone, "day1", note)});
  Workspace both;
  const ProcessResult two =
      both.Run({WriteSeveralExport(both, "day1", note), WriteSeveralExport(both, "day2", note)});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  ASSERT_EQ(two.exit_code, 0) << two.err;
  ASSERT_GT(one.peak_memory_kb, 0);
  // Half a note of room: the records of the first export kept would be a
  // whole note more, its bytes more again.
  EXPECT_LT(two.peak_memory_kb, one.peak_memory_kb + long{32 << 10})
      << "one export alone: " << one.peak_memory_kb << " kB";
}

}  // namespace

#ifndef _WIN32
namespace links {

// Someone else who can write in a shared render path (0777, as facilities
// and shares set them up): nobody's account where the tests run as root.
constexpr unsigned kOtherUser = 65534;

// Makes path a link to target, as the other user would.
void PlantLink(const std::string& target, const std::string& path) {
  std::error_code ec;
  fs::create_directory_symlink(FsPath(target), FsPath(path), ec);
  ASSERT_FALSE(ec) << ec.message();
  if (RunningAsRoot()) (void)GiveAway(path, kOtherUser);
}

// The other user's folder in the render path.
std::string TheirFolder(const Workspace& ws) {
  const std::string theirs = ws.Join(ws.render(), "theirs");
  EXPECT_OK(testfs::MakeDirs(SystemPlatform(), theirs));
  if (RunningAsRoot()) (void)GiveAway(theirs, kOtherUser);
  fs::permissions(FsPath(theirs), fs::perms::all);
  return theirs;
}

}  // namespace links

// A link planted where the run's own folders go below the render path: the
// run stops before anything moves and names it; nothing reaches the other
// user's folder. A render path that is itself a link is used as it is.
TEST(EndToEnd, LinkBelowTheRenderPathIsRefusedBeforeAnythingMoves) {
  for (const char* planted : {"PALVO4-UPLOAD", "PALVO4-UPLOAD/Day-1"}) {
    SCOPED_TRACE(planted);
    Workspace ws;
    fs::permissions(FsPath(ws.render()), fs::perms::all);
    const std::string theirs = links::TheirFolder(ws);
    const std::string link = ws.Join(ws.render(), planted);
    ASSERT_OK(testfs::MakeDirs(SystemPlatform(), SplitPath(SystemPlatform(), link).dir));
    links::PlantLink(theirs, link);
    const std::string xml = WriteManyShotExport(ws, 30);
    const std::multiset<std::string> before = MediaOf(ws.render());
    const ProcessResult r = ws.Run({xml});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Could not create target directory\n" + link +
                         " is a link (a symbolic link, junction or mount point). The upload folder "
                         "and the folders on its way below the render path must be real folders: "
                         "the tool does not follow a link there. Nothing was moved.\n");
    EXPECT_EQ(FilesIn(theirs), (std::map<std::string, std::string>{}));
    EXPECT_EQ(MediaOf(ws.render()), before);
    EXPECT_EQ(MisplacedShots(ws, 30), 30) << "every shot still in its render folder";
  }
  {
    SCOPED_TRACE("the render path reached through a link");
    Workspace ws;
    const std::string xml = WriteManyShotExport(ws, 3);
    const std::string via = ws.Join(ws.Join(ws.render(), ".."), "via-link");
    links::PlantLink(ws.render(), via);
    std::string text = ws.Read(xml);
    text = Replace(text, "render_path=\"" + ws.render() + "\"", "render_path=\"" + via + "\"");
    ws.Write(xml, text);
    EXPECT_EQ(ws.Run({xml}).exit_code, 0);
    EXPECT_EQ(MisplacedShots(ws, 3), 0);
  }
}

// Another user's process swaps a folder of the run for a link to a folder
// of theirs once the first file has moved (renames slowed down as on a
// share, so that the race is won every time): the moves go on into the
// folder that was checked, the moves back after a failure go into the very
// folder each file came from, and the run says which path no longer names
// its folder. Nothing reaches the other user's folder.
TEST(EndToEnd, FolderSwappedForALinkDuringTheRunSendsNoMediaThere) {
  constexpr int n = 200;
  struct Row {
    const char* swapped;  // below the render path
    bool fails;           // the last shot's target is a folder: the run rolls back
    const char* told;     // how standard error goes on after its title
  } rows[] = {
      {"PALVO4-UPLOAD", false, "The upload folder @UP@ was moved away or replaced during the run."},
      {"PALVO4-UPLOAD/Day-1", false,
       "The upload folder @UP@ was moved away or replaced during the run."},
      {"out", true,
       "The folder @OUT@ was moved away or replaced during the run: the media files moved back "
       "are in the folder they came from, which that path no longer names."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.swapped);
    Workspace ws;
    // The other user reaches the render path.
    fs::permissions(FsPath(ws.Join(ws.render(), "..")),
                    fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::permissions(FsPath(ws.render()), fs::perms::all);
    fs::permissions(FsPath(ws.out()), fs::perms::all);
    const std::string theirs = links::TheirFolder(ws);
    const std::string xml = WriteManyShotExport(ws, n);
    if (row.fails) {
      ws.Write(ws.Join(ws.Join(ws.upload(), "M" + std::to_string(n - 1) + ".mov"), "kept"), "x");
    }
    // A timeline folder can be swapped by someone who may write in the
    // folder that holds it: here its maker, as a colleague made it first.
    const std::string upload_folders = ws.Join(ws.render(), "PALVO4-UPLOAD");
    if (std::string(row.swapped) == "PALVO4-UPLOAD/Day-1") {
      ASSERT_OK(testfs::MakeDirs(SystemPlatform(), upload_folders));
      if (RunningAsRoot()) (void)GiveAway(upload_folders, links::kOtherUser);
      fs::permissions(FsPath(upload_folders), fs::perms::all);
    }
    const std::multiset<std::string> before = MediaOf(ws.render());
    const std::string swapped = ws.Join(ws.render(), row.swapped);
    const std::string first = ws.Join(ws.out(), "M0.mov");
    const pid_t racer = fork();
    ASSERT_GE(racer, 0);
    if (racer == 0) {
      if (RunningAsRoot() && setuid(links::kOtherUser) != 0) _exit(2);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      struct stat st;
      while (::lstat(first.c_str(), &st) == 0) {
        if (std::chrono::steady_clock::now() > until) _exit(3);
      }
      if (::rename(swapped.c_str(), (swapped + ".moved").c_str()) != 0) _exit(4);
      _exit(::symlink(theirs.c_str(), swapped.c_str()) == 0 ? 0 : 5);
    }
    // A sanitized build takes the preloaded library after its own runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ScopedEnvironment slow(
        {{"LD_PRELOAD", T2P_SLOW_RENAME},
         {"T2P_SLOW_RENAME_US", "3000"},
         {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}});
    const ProcessResult r = ws.RunBuild(T2P_PRELOADABLE_TOOL, {xml});
    int status = 0;
    ASSERT_EQ(waitpid(racer, &status, 0), racer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the swap was not made: " << status;
    EXPECT_EQ(r.exit_code, 1);
    const std::string told = Replace(Replace(row.told, "@UP@", ws.upload()), "@OUT@", ws.out());
    EXPECT_NE(r.err.find(told), std::string::npos) << r.err;
    EXPECT_EQ(FilesIn(theirs), (std::map<std::string, std::string>{}));
    EXPECT_EQ(MediaOf(ws.render()), before);
    if (row.fails) {
      // Every media file is back in the render folder the run checked.
      EXPECT_EQ(MediaOf(swapped + ".moved"), before);
    }
  }
}
#endif  // !_WIN32
