#include "args.h"

#include <gtest/gtest.h>

#include <functional>

#include "progress.h"
#include "testing/expect_ok.h"
#include "testing/fake_platform.h"
#include "testing/files.h"
#include "testing/strings.h"
#include "testing/temp_dir.h"

namespace {

const char kExport[] = R"(<torvane version="19.1" project="Film" render_path="@DIR@/renders">
  <render><shot timeline="@DAY@"><fps>25</fps><source_shots>
    <source_shot output_file="@DIR@/@DAY@/A001.mov"/>
  </source_shots></shot></render>
</torvane>)";

// An operator at a terminal who asks to stop as soon as the first export
// has said it is done: between two exports.
class FakeAtATerminal : public FakePlatform {
 public:
  FakeAtATerminal() {
    windows_paths = false;  // the paths below are written with slashes
    terminal = true;
  }
  // The closing line of a run: the operator asks to stop once it is read.
  void Write(Stream stream, std::string_view bytes) override {
    FakePlatform::Write(stream, bytes);
    if (stop_after_first_ && stream == Stream::kErr && bytes.starts_with("Done: ")) {
      InterruptAtCall(static_cast<int>(log.size()));
    }
  }
  bool stop_after_first_ = false;
};

// What the operator sees of a start, and when each run takes its folder:
// the log without the calls that do the work.
std::vector<std::string> Told(const FakePlatform& fake) {
  std::vector<std::string> told;
  for (const std::string& entry : fake.log) {
    for (const char* prefix : {"notice ", "stderr ", "start ", "lock ", "exit "}) {
      if (entry.starts_with(prefix)) told.push_back(entry);
    }
  }
  return told;
}

// Several exports are several runs, each told as it ends; one file manager
// window and the outcome come last. One export keeps the order of a run
// alone: its window before its closing line, and no outcome line.
TEST(ParseArgsTest, SeveralExportsAreSeveralRunsEachToldAsItEnds) {
  // Paths below {dir}, a fresh folder for each case.
  const std::string up = "{dir}/renders/PALVO4-UPLOAD/";
  const std::string nothing = "{dir}/missing.xml", day1 = "{dir}/Day 1.xml";
  const std::string lock1 = "lock " + up + "Day-1", lock2 = "lock " + up + "Day-2";
  const std::string done1 = "stderr " + ClosingLine(1, up + "Day-1", "Film-Day-1.xml");
  const std::string done2 = "stderr " + ClosingLine(1, up + "Day-2", "Film-Day-2.xml");
  // The file manager showing that import file, in whatever form the
  // system's command takes.
  const std::string show1 = "show " + up + "Day-1/Film-Day-1.xml";
  const std::string show2 = "show " + up + "Day-2/Film-Day-2.xml";
  const std::string missing = "notice Error|Could not find TORVANE XML path in arguments.\n\n";
  // Among several, a failure's notice names its export on its first line.
  const auto named = [](const std::string& argument, const std::string& notice) {
    const size_t bar = notice.find('|') + 1;
    return notice.substr(0, bar) + argument + ":\n" + notice.substr(bar);
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void(FakeAtATerminal&)> fault;
    int code;  // -1: returned no failure
    std::vector<std::string> told;
  } cases[] = {
      {"one export", {day1}, nullptr, -1, {lock1, show1, done1}},
      {"two exports",
       {day1, "{dir}/Day 2.xml"},
       nullptr,
       -1,
       {lock1, done1, lock2, done2, "stderr Converted 2 of 2 exports.", show2}},
      {"a failure told before the next run takes its folder",
       {nothing, day1},
       nullptr,
       1,
       {named(nothing, missing + nothing), lock1, done1,
        "notice Error|Converted 1 of 2 exports.\nNot converted: " + nothing, show1, "exit 1"}},
      {"the window on the last import file written, not the last argument",
       {day1, nothing},
       nullptr,
       1,
       {lock1, done1, named(nothing, missing + nothing),
        "notice Error|Converted 1 of 2 exports.\nNot converted: " + nothing, show1, "exit 1"}},
      {"out of memory in one export, the next converted",
       {day1, "{dir}/Day 2.xml"},
       [](FakeAtATerminal& fake) { fake.FailAllocAtCall(FakeOp::kRead, 1); },
       1,
       {named(day1, "notice Error|Out of memory."), lock2, done2,
        "notice Error|Converted 1 of 2 exports.\nNot converted: " + day1, show2, "exit 1"}},
      // An option the tool does not have: the operator meant something
      // else than a conversion, so none is made.
      {"an unknown option among several converts none",
       {day1, "--dry-run"},
       nullptr,
       1,
       {"notice Error|Unknown option: --dry-run\n\nusage: torvane2palvo.exe "
        "<torvane-xml-path>\nAn export whose name starts with \"-\" is named as "
        "./--dry-run.\n\nNo export was converted.",
        "exit 1"}},
      {"a lone unknown option is a path that names nothing",
       {"--dry-run"},
       nullptr,
       1,
       {missing + "--dry-run", "exit 1"}},
      // Nothing more is tried, not even an argument that names nothing.
      {"a stop between two exports ends the start",
       {day1, nothing, "{dir}/Day 2.xml"},
       [](FakeAtATerminal& fake) { fake.stop_after_first_ = true; },
       1,
       {lock1, done1, "stderr Error\nInterrupted.", "exit 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Platform& real = SystemPlatform();
    for (const std::string day : {"Day 1", "Day 2"}) {
      ASSERT_OK(testfs::MakeDirs(real, tmp.Sub(day)));
      ASSERT_OK(testfs::Write(real, tmp.Sub(day + "/A001.mov"), day));
      ASSERT_OK(testfs::Write(real, tmp.Sub(day + ".xml"),
                              Replace(Replace(kExport, "@DIR@", tmp.path()), "@DAY@", day)));
    }
    FakeAtATerminal fake;
    if (c.fault) c.fault(fake);
    std::vector<std::string> args = {"torvane2palvo"};
    for (const std::string& a : c.args) args.push_back(Replace(a, "{dir}", tmp.path()));
    std::vector<std::string> told;
    for (const std::string& t : c.told) {
      told.push_back(Replace(t, "{dir}", tmp.path()));
      if (!told.back().starts_with("show ")) continue;
      const Command show = RevealCommand(fake.windows_paths, told.back().substr(5));
      told.back() = "start " + show.program;
      for (const std::string& arg : show.args) told.back() += " " + arg;
    }
    EXPECT_EQ(ExitCodeOf(fake, [&] { return parseArgs(fake, args); }), c.code);
    EXPECT_EQ(Told(fake), told);
  }
}

}  // namespace
