#include "transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "convert.h"
#include "journal.h"
#include "testing/expect_ok.h"
#include "testing/fake_platform.h"
#include "testing/files.h"
#include "testing/media_tree.h"
#include "testing/printed_notices.h"
#include "testing/strings.h"
#include "testing/temp_dir.h"
#include "testing/users.h"

namespace {

// A render folder of shots and an upload folder that already holds an older
// import file and an earlier copy of the second shot, as a re-delivery
// finds it; runs of the conversion on it, each through a fake of its own,
// as each run is a process of its own.
class Delivery {
 public:
  explicit Delivery(int shots = 3) {
    Export("export.xml", "out", "Day 1", shots);
    Write("renders/PALVO4-UPLOAD/Day-1/Film-Day-1.xml", "older import file");
    Write("renders/PALVO4-UPLOAD/Day-1/S001.mov", "earlier copy of shot 1");
  }

  // An export of its own render folder, whose shots hold "<out> <n>".
  void Export(const std::string& file, const std::string& out, const std::string& timeline,
              int shots) {
    std::string list;
    for (int i = 0; i < shots; ++i) {
      const std::string name = "S00" + std::to_string(i) + ".mov";
      Write(out + "/" + name, (out == "out" ? "shot " : out + " ") + std::to_string(i));
      list += "<source_shot output_file=\"" + tmp_.Sub(out + "/" + name) + "\"/>";
    }
    Write(file, "<torvane version=\"19.1\" project=\"Film\" render_path=\"" + tmp_.Sub("renders") +
                    "\"><render><shot timeline=\"" + timeline + "\"><fps>25</fps><source_shots>" +
                    list + "</source_shots></shot></render></torvane>");
  }

  void Write(const std::string& rel, const std::string& bytes) {
    const std::string path = tmp_.Sub(rel);
    EXPECT_OK(testfs::MakeDirs(real_, SplitPath(real_, path).dir));
    EXPECT_OK(testfs::Write(real_, path, bytes));
  }

  // Runs the conversion through fake: the exit code, -1 when it returned,
  // -9 when the fake killed it.
  int Run(FakePlatform& fake, const std::string& file = "export.xml") {
    fake.windows_paths = real_.WindowsPaths();
    try {
      return ExitCodeOf(fake, [&] { return convertXML(fake, {"torvane2palvo", tmp_.Sub(file)}); });
    } catch (const FakeKill&) {
      return -9;
    }
  }

  // Every file of the tree with its contents, the folder's own path left
  // out, so that two deliveries compare.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> files;
    for (auto [rel, bytes] : FilesIn(tmp_.path())) files[rel] = Replace(bytes, tmp_.path(), "@");
    return files;
  }

  std::string Upload() const { return JoinPath(real_, tmp_.path(), "renders/PALVO4-UPLOAD/Day-1"); }
  const std::string& Root() const { return tmp_.path(); }
  std::string Sub(const std::string& rel) const { return tmp_.Sub(rel); }

 private:
  TempDir tmp_;
  Platform& real_ = SystemPlatform();
};

// The first two records of a journal a fake's run on this machine writes.
std::string Head(const JournalFolder& f) {
  return JournalRecord(f.Header()) + JournalRecord(JournalFolder::Writer("workstation", "fake-0"));
}

// Writes bytes as the file at path, in place (no temporary file).
void Put(const std::string& path, const std::string& bytes) {
  std::ofstream out(FsPath(path), std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The path of rel under the delivery's folder as the platform writes it
// (with backslashes under Windows rules), as the journal records it.
std::string Native(const Delivery& d, const std::string& rel) {
  return JoinPath(SystemPlatform(), d.Root(), rel);
}

// The path under the delivery's folder, relative to it.
std::string Rel(const Delivery& d, const std::string& path) {
  return Replace(path.substr(d.Root().size() + 1), "\\", "/");
}

// What an uninterrupted run leaves, and the log of its calls.
struct Reference {
  explicit Reference(int shots) {
    Delivery d(shots);
    FakePlatform fake;
    EXPECT_EQ(d.Run(fake), -1);
    tree = d.Tree();
    calls = static_cast<int>(fake.log.size());
    for (size_t i = 0; i < fake.log.size(); ++i) {
      if (fake.log[i].starts_with("place ")) commit_call = static_cast<int>(i) + 1;
      if (fake.log[i].starts_with("write ")) write_call = static_cast<int>(i) + 1;
    }
  }
  std::map<std::string, std::string> tree;
  int calls = 0;
  int commit_call = 0;  // the call that puts the import file in place
  int write_call = 0;   // the call that writes it, after the last move
};

// After a run that could not end by itself: the next run puts things right
// and does its own work. Before the commit point that is the whole
// conversion; after it the earlier run is finished and this one is refused
// by validation, as a second run after a success is, its media having
// moved. Either way the tree ends as an uninterrupted run leaves it.
void RunAgainAndCheck(Delivery& d, const Reference& ref, const std::string& trace) {
  SCOPED_TRACE(trace);
  FakePlatform again;
  const int code = d.Run(again);
  const std::string said = again.notices.empty() ? "" : again.notices[0].body;
  EXPECT_EQ(d.Tree(), ref.tree) << said;
  if (code == 1) {
    ASSERT_EQ(again.notices.size(), 1u);
    EXPECT_EQ(again.notices[0].title, "Validation Error") << said;
    // Killed after its journal was gone, the earlier run had nothing left.
    for (const std::string& line : again.err_lines) {
      EXPECT_EQ(line, "An earlier run in " + d.Upload() +
                          " was stopped after it had finished: its import file was put in "
                          "place.");
    }
  } else {
    EXPECT_EQ(code, -1) << said;
    EXPECT_TRUE(again.notices.empty()) << said;
    for (const std::string& line : again.err_lines) {
      EXPECT_TRUE(line.starts_with("An earlier run in " + d.Upload() +
                                   " was stopped before it finished: its "))
          << line;
    }
  }
}

TEST(RecoverTest, KillAtEveryCallThenRunAgain) {
  const Reference ref(3);
  ASSERT_GT(ref.commit_call, 0);
  for (int k = 1; k <= ref.calls; ++k) {
    Delivery d;
    FakePlatform fake;
    fake.KillAtCall(k);
    ASSERT_EQ(d.Run(fake), -9) << k;
    RunAgainAndCheck(d, ref, "killed at call " + std::to_string(k) + ": " + fake.log.back());
  }
}

// A power cut loses what no flush covers yet; what survives is a prefix of
// it in order. Every prefix on three shots.
TEST(RecoverTest, PowerCutAtEveryCallKeepingAnyPrefixThenRunAgain) {
  const Reference ref(3);
  for (int k = 1; k <= ref.calls; ++k) {
    for (size_t keep = 0;; ++keep) {
      Delivery d;
      FakePlatform fake;
      fake.KillAtCall(k);
      ASSERT_EQ(d.Run(fake), -9);
      const size_t unflushed = fake.Unflushed();
      fake.CutPower(keep);
      RunAgainAndCheck(d, ref,
                       "power cut at call " + std::to_string(k) + " (" + fake.log.back() +
                           "), keeping " + std::to_string(keep) + " of " +
                           std::to_string(unflushed));
      if (keep >= unflushed) break;
    }
  }
}

// A longer run: the shortest and the longest surviving prefix.
TEST(RecoverTest, PowerCutOnALongerRun) {
  const Reference ref(12);
  for (int k = 1; k <= ref.calls; ++k) {
    for (bool longest : {false, true}) {
      Delivery d(12);
      FakePlatform fake;
      fake.KillAtCall(k);
      ASSERT_EQ(d.Run(fake), -9);
      fake.CutPower(longest ? fake.Unflushed() : 0);
      RunAgainAndCheck(
          d, ref,
          "power cut at call " + std::to_string(k) + (longest ? ", all" : ", none") + " kept");
    }
  }
}

// The import file cannot be put in place after the journal said the run
// was finished, and the run is killed at any call of its rollback: the next
// run undoes it rather than finishing it, and loses nothing.
TEST(RecoverTest, FailedPlacingKilledInItsRollbackIsUndoneNotFinished) {
  const Reference ref(3);
  for (int j = 1;; ++j) {
    Delivery d;
    FakePlatform first;
    first.FailCall(FakeOp::kPlace, 1);
    first.KillAtCall(ref.commit_call + j);
    const int code = d.Run(first);
    if (code != -9) break;  // the rollback got through: every call of it was tried
    RunAgainAndCheck(d, ref, "killed at " + first.log.back());
  }
}

// The recovery itself cut short, at every call, and then run once more.
TEST(RecoverTest, RecoveryKilledAtEveryCallThenRunAgain) {
  const Reference ref(3);
  // Killed in the middle of the moves, just before the commit, and just
  // after it.
  for (int k : {ref.commit_call - 8, ref.commit_call - 4, ref.commit_call + 1}) {
    for (int j = 1;; ++j) {
      Delivery d;
      FakePlatform first;
      first.KillAtCall(k);
      ASSERT_EQ(d.Run(first), -9);
      FakePlatform second;
      second.KillAtCall(j);
      const int code = d.Run(second);
      if (code != -9) break;  // got through: every call of it was tried
      second.CutPower(0);
      RunAgainAndCheck(
          d, ref, "first killed at " + first.log.back() + ", its recovery at " + second.log.back());
    }
  }
}

// A request to stop is heard at once in every stage that takes calls per
// media file, on a share where each call is a round trip: the stage makes
// no call after the one under way, and the run ends as a stop ends it, with
// nothing lost. A recovery that is stopped keeps its journal, and the run
// after it finishes the work.
TEST(StopTest, HeardAtOnceInEveryStage) {
  const int shots = 12;
  const Reference ref(shots);
  const auto upload_first = [](const std::string& call, const Delivery& d) {
    return call.find("PALVO4-UPLOAD") < call.find(d.Sub("out"));
  };
  struct Stage {
    const char* name;
    bool recovery;  // in the run after one killed once every move was made
    std::function<bool(const std::string& call, const Delivery& d)> of;
  };
  const Stage stages[] = {
      {"checking media files", false,
       [](const std::string& call, const Delivery& d) {
         return call.starts_with("stat " + d.Sub("out"));
       }},
      {"moving media files", false,
       [](const std::string& call, const Delivery& d) {
         return call.starts_with("rename " + d.Sub("out"));
       }},
      {"looking at an earlier run's moves", true,
       [&](const std::string& call, const Delivery& d) {
         return call.starts_with("identify ") && upload_first(call, d) && call.ends_with(".mov");
       }},
      {"moving an earlier run's files back", true,
       [&](const std::string& call, const Delivery& d) {
         return call.starts_with("rename ") && upload_first(call, d);
       }},
  };
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    // The stop comes at the stage's middle call, found on a run without one.
    const auto setUp = [&](Delivery& d) {
      if (!stage.recovery) return;
      FakePlatform first;
      first.KillAtCall(ref.write_call);
      ASSERT_EQ(d.Run(first), -9);
    };
    int k = 0;
    {
      Delivery d(shots);
      setUp(d);
      FakePlatform probe;
      d.Run(probe);
      std::vector<int> at;
      for (size_t i = 0; i < probe.log.size(); ++i) {
        if (stage.of(probe.log[i], d)) at.push_back(static_cast<int>(i) + 1);
      }
      ASSERT_GE(at.size(), static_cast<size_t>(shots));
      k = at[at.size() / 2];
    }
    Delivery d(shots);
    setUp(d);
    const std::map<std::string, std::string> before = d.Tree();
    FakePlatform fake;
    fake.InterruptAtCall(k);
    EXPECT_EQ(d.Run(fake), 1);
    int after = 0;
    for (size_t i = static_cast<size_t>(k) - 1; i < fake.log.size(); ++i) {
      if (stage.of(fake.log[i], d)) ++after;
    }
    EXPECT_EQ(after, 1) << "calls of the stage once the stop came, the one under way included\n"
                        << fake.log[static_cast<size_t>(k) - 1] << "\n"
                        << fake.log[static_cast<size_t>(k)];
    const std::vector<Notice> printed = PrintedNotices(fake);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].title, "Error");
    EXPECT_TRUE(printed[0].body.starts_with("Interrupted")) << printed[0].body;
    if (!stage.recovery) {
      EXPECT_EQ(d.Tree(), before) << "every file back where it was";
    }
    RunAgainAndCheck(d, ref, "the run after the stopped one");
  }
}

// A journal that no longer matches the tree: a render folder refilled
// since. What cannot be put back stops the run before it touches anything,
// and the journal keeps every step for the run after.
TEST(RecoverTest, StaleJournalIsReportedAndKept) {
  const Reference ref(3);
  Delivery d;
  FakePlatform first;
  first.KillAtCall(ref.write_call);
  ASSERT_EQ(d.Run(first), -9);
  // Someone rendered the first shot again meanwhile.
  d.Write("out/S000.mov", "a new render");
  const std::map<std::string, std::string> before = d.Tree();

  FakePlatform again;
  EXPECT_EQ(d.Run(again), 1);
  EXPECT_EQ(d.Tree(), before) << "nothing moved";
  const std::string journal =
      JoinPath(again, d.Upload(), OwnNames(again.WindowsPaths()).prefix + "journal");
  ASSERT_EQ(again.notices.size(), 1u);
  EXPECT_EQ(again.notices[0].title, "Error");
  EXPECT_EQ(again.notices[0].body, "Could not finish an earlier run in " + d.Upload() +
                                       ":\nrename " + JoinPath(again, d.Upload(), "S000.mov") +
                                       " " + JoinPath(again, d.Root(), "out/S000.mov") +
                                       ": a file is there already");
  EXPECT_TRUE(pathExists(again, journal));
}

// However many steps cannot be put right, the notice lists twenty and says
// how many more: a screen's worth, not the whole journal.
TEST(RecoverTest, ManyStepsLeftAreCountedNotAllListed) {
  const int shots = 25;
  const Reference ref(shots);
  Delivery d(shots);
  FakePlatform first;
  first.KillAtCall(ref.write_call);
  ASSERT_EQ(d.Run(first), -9);
  for (int i = 0; i < shots; ++i) {
    d.Write("out/S00" + std::to_string(i) + ".mov", "rendered again");
  }
  FakePlatform again;
  EXPECT_EQ(d.Run(again), 1);
  ASSERT_EQ(again.notices.size(), 1u);
  const std::string& body = again.notices[0].body;
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 21) << body;
  // 25 moves, and the earlier copy set aside, whose name the shot that
  // cannot go back still holds.
  EXPECT_TRUE(body.ends_with("\n\u2026 and 6 more")) << body;
}

// Two runs into one upload folder, the second started at every call of the
// first: while the first holds the lock the second stops and touches
// nothing; otherwise one runs after the other. Nothing is lost but what a
// later run replaces by the rule.
TEST(RecoverTest, TwoRunsOfOneExportIntoOneUploadFolder) {
  const Reference ref(3);
  bool locked_out = false;
  for (int k = 1; k <= ref.calls; ++k) {
    SCOPED_TRACE("second run at call " + std::to_string(k));
    Delivery d;
    FakePlatform first, second;
    int second_code = 0;
    first.AtCall(k, [&] { second_code = d.Run(second); });
    const int first_code = d.Run(first);
    EXPECT_EQ(d.Tree(), ref.tree);
    EXPECT_TRUE(LeftoversIn(d.Root()).empty());
    if (second.notices.size() == 1 && second.notices[0].body.starts_with("Another")) {
      locked_out = true;
      EXPECT_EQ(second_code, 1);
      EXPECT_EQ(second.notices[0],
                (Notice{"Error", "Another conversion is running in " + d.Upload() + "."}));
      EXPECT_EQ(first_code, -1);
    } else {
      // One after the other: whichever came second was refused by
      // validation, its media having moved.
      EXPECT_TRUE(first_code == 1 || second_code == 1) << first_code << " " << second_code;
    }
  }
  EXPECT_TRUE(locked_out);
}

// Through a client that passes neither the lock nor the exclusive creation
// to the server (a share through FUSE), a journal another run is writing
// shows no lock: its records decide. Held: one that is being begun, one
// of a process of this machine that still runs (reached through another
// mount: its folder path differs), and one that this run made or took at
// the same moment as another, whose records are in it. One that stays
// empty was left so, and holds nothing. Where the lock does reach every
// client, the same journals are judged as before.
TEST(RecoverTest, JournalOfARunThatAShareHidesIsHeld) {
  const Reference ref(3);
  // The first records of a run of process other-run on this machine, for
  // the folder at path.
  const auto other_run = [](const JournalFolder& f, const std::string& path) {
    JournalFolder other = f;
    other.path = path;
    return JournalRecord(other.Header()) +
           JournalRecord(JournalFolder::Writer("workstation", "other-run"));
  };
  struct Case {
    const char* name;
    // The journal planted before the run (when planted), and what another
    // run writes there while this one waits (meanwhile, when given).
    bool planted;
    std::function<std::string(const JournalFolder&)> bytes, meanwhile;
    bool held_where_local;           // else converted, as without a journal
    bool refused_where_locks_reach;  // else converted
  } cases[] = {
      {"left empty by a run that could not remove it", true,
       [](const JournalFolder&) { return std::string(); }, nullptr, false, false},
      {"empty, being begun: its first records come meanwhile", true,
       [](const JournalFolder&) { return std::string(); },
       [&](const JournalFolder& f) { return other_run(f, f.path); }, true, false},
      {"a running process of this machine, through another mount", true,
       [&](const JournalFolder& f) { return other_run(f, f.path + "-mounted-elsewhere"); }, nullptr,
       true, true},
      {"made at the same moment by another run, whose records stand", false, nullptr,
       [&](const JournalFolder& f) { return other_run(f, f.path); }, true, false},
  };
  Platform& real = SystemPlatform();
  for (const Case& c : cases) {
    // Windows holds the journal unshared: no other run can write it at all.
    if (c.meanwhile && real.WindowsPaths()) continue;
    for (const bool local : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (local ? ", lock stays local" : ", lock reaches all"));
      Delivery d;
      const JournalFolder folder{d.Upload(), real.WindowsPaths()};
      const std::string journal = folder.Join(OwnNames(real.WindowsPaths()).prefix + "journal");
      if (c.planted) Put(journal, c.bytes(folder));
      std::map<std::string, std::string> before = d.Tree();
      FakePlatform fake;
      fake.locks_stay_local = local;
      fake.running = {"other-run"};
      const std::string other = c.meanwhile ? c.meanwhile(folder) : "";
      if (c.meanwhile) fake.meanwhile = [&] { Put(journal, other); };
      const int code = d.Run(fake);
      if (local && c.held_where_local) {
        EXPECT_EQ(code, 1);
        EXPECT_EQ(fake.notices, (std::vector<Notice>{{"Error", "Another conversion is running in " +
                                                                   d.Upload() + "."}}));
        EXPECT_TRUE(fake.Calls("rename ").empty() && fake.Calls("remove ").empty());
        // Nothing touched, and the other run's journal left as it is.
        if (c.meanwhile) before[Rel(d, journal)] = Replace(other, d.Root(), "@");
        EXPECT_EQ(d.Tree(), before);
      } else if (!local && c.refused_where_locks_reach) {
        EXPECT_EQ(code, 1);
        ASSERT_EQ(fake.notices.size(), 1u);
        EXPECT_TRUE(fake.notices[0].body.find("cannot use") != std::string::npos);
      } else {
        EXPECT_EQ(code, -1);
        EXPECT_EQ(d.Tree(), ref.tree);
      }
    }
  }
}

// Two exports whose timelines give one upload folder ("Day 1", "Day_1")
// and whose shots have the same names.
TEST(RecoverTest, TwoExportsWithTheSameShotNamesIntoOneUploadFolder) {
  const Reference ref(3);
  for (int k = 1; k <= ref.calls; ++k) {
    SCOPED_TRACE("second run at call " + std::to_string(k));
    Delivery d;
    d.Export("other.xml", "out2", "Day_1", 3);
    FakePlatform first, second;
    int second_code = 0;
    first.AtCall(k, [&] { second_code = d.Run(second, "other.xml"); });
    const int first_code = d.Run(first);
    EXPECT_TRUE(LeftoversIn(d.Root()).empty());
    const std::map<std::string, std::string> tree = d.Tree();
    // Whose shots stand in the upload folder: that run succeeded, and last.
    const std::string there = tree.at("renders/PALVO4-UPLOAD/Day-1/S002.mov");
    const bool first_there = there == "shot 2";
    EXPECT_EQ(first_there ? first_code : second_code, -1) << there;
    const int other_code = first_there ? second_code : first_code;
    const std::string other_out = first_there ? "out2/" : "out/";
    for (int i = 0; i < 3; ++i) {
      const std::string name = "S00" + std::to_string(i) + ".mov";
      EXPECT_EQ(tree.at("renders/PALVO4-UPLOAD/Day-1/" + name),
                (first_there ? "shot " : "out2 ") + std::to_string(i));
      // The other run was refused and kept its shots, or converted before
      // and had them replaced by the rule.
      EXPECT_EQ(tree.count(other_out + name), other_code == 1 ? 1u : 0u) << name;
    }
  }
}

// One playback for a failed run's own steps and a killed run's plan: each
// row a tree, the steps as they were recorded, and where every file is
// afterwards. Nothing is ever lost, whatever stands where.
TEST(PlayBackTest, EachStepGoesBackOnlyWhereThingsStandAsItLeftThem) {
  Platform& real = SystemPlatform();
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // before, relative to a temporary folder
    std::vector<std::pair<std::string, std::string>> moves;  // from, to: the file now at to
    std::function<void(const TempDir&)> meanwhile;
    Playback mode;
    std::map<std::string, std::string> after;
    std::vector<std::string> failed;  // with "@" for the folder
    size_t moved;
    // Recorded as a look on Windows records it: no file number, only the
    // size and time.
    bool without_number = false;
  } cases[] = {
      {"moved back",
       {{"up/a", "a"}, {"up/b", "b"}},
       {{"r/a", "up/a"}, {"r/b", "up/b"}},
       nullptr,
       Playback::kRollback,
       {{"r/a", "a"}, {"r/b", "b"}},
       {},
       2},
      {"replaced at its target: left, and told",
       {{"up/a", "a"}},
       {{"r/a", "up/a"}},
       [&real](const TempDir& t) {
         ASSERT_OK(testfs::Remove(real, t.Sub("up/a")));
         ASSERT_OK(testfs::Write(real, t.Sub("up/a"), "someone else's"));
       },
       Playback::kRollback,
       {{"up/a", "someone else's"}},
       {"rename @/up/a @/r/a: the file there is not the one the run put there"},
       0},
      {"its source taken again: left, and told",
       {{"up/a", "a"}, {"up/b", "b"}},
       {{"r/a", "up/a"}, {"r/b", "up/b"}},
       [&real](const TempDir& t) {
         ASSERT_OK(testfs::Write(real, t.Sub("r/a"), "rendered again"));
       },
       Playback::kRollback,
       {{"up/a", "a"}, {"r/a", "rendered again"}, {"r/b", "b"}},
       {"rename @/up/a @/r/a: a file is there already"},
       1},
      {"the same, all or nothing: nothing moves",
       {{"up/a", "a"}, {"up/b", "b"}},
       {{"r/a", "up/a"}, {"r/b", "up/b"}},
       [&real](const TempDir& t) {
         ASSERT_OK(testfs::Write(real, t.Sub("r/a"), "rendered again"));
       },
       Playback::kRecovery,
       {{"up/a", "a"}, {"up/b", "b"}, {"r/a", "rendered again"}},
       {"rename @/up/a @/r/a: a file is there already"},
       0},
      {"a planned move never made",
       {{"up/a", "a"}, {"r/b", "b"}},
       {{"r/a", "up/a"}, {"r/b", "up/b"}},
       nullptr,
       Playback::kRecovery,
       {{"r/a", "a"}, {"r/b", "b"}},
       {},
       1},
      {"a move onto itself under another spelling: the file stays",
       {{"up/a", "a"}},
       {{"up/./a", "up/a"}},
       nullptr,
       Playback::kRollback,
       {{"up/a", "a"}},
       {},
       0},
      {"the same in a killed run's plan recorded without a file number",
       {{"up/a", "a"}},
       {{"up/./a", "up/a"}},
       nullptr,
       Playback::kRecovery,
       {{"up/a", "a"}},
       {},
       0,
       true},
      {"a killed run's plan recorded without a file number: moved back",
       {{"up/a", "a"}, {"up/b", "b"}},
       {{"r/a", "up/a"}, {"r/b", "up/b"}},
       nullptr,
       Playback::kRecovery,
       {{"r/a", "a"}, {"r/b", "b"}},
       {},
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_OK(testfs::MakeDirs(real, tmp.Sub("r")));
    ASSERT_OK(testfs::MakeDirs(real, tmp.Sub("up")));
    for (const auto& [rel, bytes] : c.files) ASSERT_OK(testfs::Write(real, tmp.Sub(rel), bytes));
    std::vector<JournalStep> steps;
    for (const auto& [from, to] : c.moves) {
      JournalStep step{JournalStep::kMove, tmp.Sub(from), tmp.Sub(to), {}};
      if (pathExists(real, step.to)) {
        ASSERT_OK(testfs::Identify(real, step.to, &step.id));
        if (c.without_number) step.id.volume = step.id.high = step.id.low = 0;
      }
      steps.push_back(step);
    }
    if (c.meanwhile) c.meanwhile(tmp);
    std::vector<std::string> failed;
    std::unique_ptr<Folder> upload;
    ASSERT_OK(testfs::Open(real, tmp.Sub("up"), &upload));
    Folders sources(real);
    EXPECT_EQ(PlayBack(real, *upload, sources, steps, c.mode, nullptr, &failed), c.moved);
    for (std::string& line : failed) line = Replace(Replace(line, tmp.path(), "@"), "\\", "/");
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(FilesIn(tmp.path()), c.after);
  }
}

// A journal planted in the upload folder by someone who can write there,
// one row per way of planting it: the run refuses it before it touches
// anything, says why, and keeps it as it is; the files outside the tree,
// and the tree itself, stay byte for byte.
TEST(RecoverTest, PlantedJournalIsRefusedWithNothingTouched) {
  namespace fs = std::filesystem;
  Platform& real = SystemPlatform();
  struct Case {
    const char* name;
    // Plants the journal at path for the folder; false when this system
    // cannot plant it so.
    std::function<bool(Delivery&, const std::string& path, const JournalFolder& folder,
                       const std::string& outside)>
        plant;
    std::string reason;  // with "@" for the temporary folder
  } cases[] = {
      {"a commit of a planted file onto a file outside",
       [](Delivery& d, const std::string& path, const JournalFolder& f, const std::string& out) {
         d.Write(Rel(d, f.Join("payload.sh")), "payload");
         Put(path, Head(f) + JournalRecord({JournalStep::kCommit, f.Join("payload.sh"), out, {}}));
         return true;
       },
       "it names a file the tool does not make there: @/renders/PALVO4-UPLOAD/Day-1/payload.sh"},
      {"a commit onto a file outside",
       [](Delivery&, const std::string& path, const JournalFolder& f, const std::string& out) {
         Put(path, Head(f) + JournalRecord({JournalStep::kCommit,
                                            f.Join(OwnNames(f.windows).prefix + "import.tmp"),
                                            out,
                                            {}}));
         return true;
       },
       "it names a path outside the upload folder: @/elsewhere/important.txt"},
      {"a file outside set aside, and a commit",
       [](Delivery&, const std::string& path, const JournalFolder& f, const std::string& out) {
         Put(path,
             Head(f) +
                 JournalRecord(
                     {JournalStep::kAside, out, f.Join(OwnNames(f.windows).prefix + "0.old"), {}}) +
                 JournalRecord({JournalStep::kCommit,
                                f.Join(OwnNames(f.windows).prefix + "import.tmp"),
                                f.Join("Film-Day-1.xml"),
                                {}}));
         return true;
       },
       "it names a path outside the upload folder: @/elsewhere/important.txt"},
      {"a link to a file outside",
       [](Delivery&, const std::string& path, const JournalFolder&, const std::string& out) {
         std::error_code ec;
         fs::create_symlink(FsPath(out), FsPath(path), ec);
         return !ec;
       },
       "it is a link"},
      {"a hard link to a file outside",
       [](Delivery&, const std::string& path, const JournalFolder&, const std::string& out) {
         std::error_code ec;
         fs::create_hard_link(FsPath(out), FsPath(path), ec);
         return !ec;
       },
       "it has another name (a hard link)"},
      {"a folder",
       [](Delivery&, const std::string& path, const JournalFolder&, const std::string&) {
         return fs::create_directory(FsPath(path));
       },
       "it is not a file"},
      {"written for another folder",
       [](Delivery&, const std::string& path, const JournalFolder& f, const std::string&) {
         JournalFolder other = f;
         other.path = f.path + "-original";
         Put(path, JournalRecord(other.Header()));
         return true;
       },
       "it was written for @/renders/PALVO4-UPLOAD/Day-1-original"},
      {"larger than any run writes",
       [](Delivery&, const std::string& path, const JournalFolder& f, const std::string&) {
         Put(path, Head(f));
         std::error_code ec;
         fs::resize_file(FsPath(path), kMaxJournalBytes + 1, ec);
         return !ec;
       },
       "it is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delivery d;
    d.Write("elsewhere/important.txt", "important");
    const std::string outside = JoinPath(real, d.Root(), "elsewhere/important.txt");
    JournalFolder folder{d.Upload(), real.WindowsPaths()};
    const std::string journal = folder.Join(OwnNames(real.WindowsPaths()).prefix + "journal");
    if (!c.plant(d, journal, folder, outside)) {
      std::printf("[ SKIPPED  ] %s: not on this system\n", c.name);
      continue;
    }
    const std::map<std::string, std::string> before = d.Tree();
    const auto planted = fs::status(FsPath(journal)).type() == fs::file_type::directory
                             ? std::uintmax_t{0}
                             : fs::file_size(FsPath(journal));

    FakePlatform fake;
    EXPECT_EQ(d.Run(fake), 1);
    const std::string notice =
        "The upload folder " + d.Upload() +
        " holds a journal that this tool cannot use: " + Replace(c.reason, "@", d.Root()) +
        ". Nothing was changed.";
    ASSERT_EQ(fake.notices.size(), 1u);
    EXPECT_EQ(fake.notices[0].title, "Error");
    EXPECT_EQ(fake.notices[0].body, Replace(notice, "/", real.WindowsPaths() ? "\\" : "/"));
    EXPECT_EQ(d.Tree(), before);
    EXPECT_TRUE(fake.Calls("rename ").empty() && fake.Calls("remove ").empty());
    if (fs::status(FsPath(journal)).type() != fs::file_type::directory) {
      EXPECT_EQ(fs::file_size(FsPath(journal)), planted) << "the journal kept as it is";
    }
  }
}

// A journal of another user's (as root: given to another id) is refused
// too, root included, as a version-control tool refuses a repository
// someone else owns.
TEST(RecoverTest, AnotherUsersJournalIsRefused) {
  if (SystemPlatform().WindowsPaths() || !RunningAsRoot()) {
    GTEST_SKIP() << "needs root on POSIX to give a file away";
  }
  const Reference ref(3);
  Delivery d;
  FakePlatform first;
  first.KillAtCall(ref.write_call);
  ASSERT_EQ(d.Run(first), -9);
  const std::string journal =
      JoinPath(first, d.Upload(), OwnNames(first.WindowsPaths()).prefix + "journal");
  ASSERT_TRUE(GiveAway(journal, 54321));
  const std::map<std::string, std::string> before = d.Tree();

  FakePlatform again;
  EXPECT_EQ(d.Run(again), 1);
  ASSERT_EQ(again.notices.size(), 1u);
  EXPECT_EQ(again.notices[0].body,
            "The upload folder " + d.Upload() +
                " holds a journal that this tool cannot use: it belongs to another user, uid "
                "54321. Nothing was changed.");
  EXPECT_EQ(d.Tree(), before);
}

// A render folder copied with the journal of a killed run, and converted
// there: the journal is the original's, and neither tree is touched.
TEST(RecoverTest, CopiedFolderLeavesTheOriginalAlone) {
  namespace fs = std::filesystem;
  const Reference ref(3);
  Delivery original;
  FakePlatform first;
  first.KillAtCall(ref.write_call);
  ASSERT_EQ(original.Run(first), -9);
  Delivery copy;
  fs::remove_all(FsPath(copy.Sub("renders")));
  fs::remove_all(FsPath(copy.Sub("out")));
  fs::copy(FsPath(original.Sub("renders")), FsPath(copy.Sub("renders")),
           fs::copy_options::recursive);
  fs::copy(FsPath(original.Sub("out")), FsPath(copy.Sub("out")), fs::copy_options::recursive);
  const std::map<std::string, std::string> original_before = original.Tree();
  const std::map<std::string, std::string> copy_before = copy.Tree();

  FakePlatform again;
  EXPECT_EQ(copy.Run(again), 1);
  ASSERT_EQ(again.notices.size(), 1u);
  EXPECT_EQ(again.notices[0].body, "The upload folder " + copy.Upload() +
                                       " holds a journal that this tool cannot use: it was "
                                       "written for " +
                                       original.Upload() + ". Nothing was changed.");
  EXPECT_EQ(original.Tree(), original_before);
  EXPECT_EQ(copy.Tree(), copy_before);
}

// One changed byte in a record that others follow is damage, not a power
// cut: refused, and the journal is not emptied.
TEST(RecoverTest, DamagedJournalIsRefusedNotEmptied) {
  const Reference ref(3);
  Delivery d;
  FakePlatform first;
  first.KillAtCall(ref.write_call);
  ASSERT_EQ(d.Run(first), -9);
  const std::string journal =
      JoinPath(first, d.Upload(), OwnNames(first.WindowsPaths()).prefix + "journal");
  std::string bytes;
  ASSERT_OK(testfs::Read(SystemPlatform(), journal, &bytes));
  // The third record: a planned move, after the header and the writer.
  const size_t third = bytes.find('\n', bytes.find('\n') + 1) + 1;
  ASSERT_LT(third + 10, bytes.size());
  bytes[third + 8] ^= 1;
  Put(journal, bytes);
  const std::map<std::string, std::string> before = d.Tree();

  FakePlatform again;
  EXPECT_EQ(d.Run(again), 1);
  ASSERT_EQ(again.notices.size(), 1u);
  EXPECT_EQ(again.notices[0].body, "The upload folder " + d.Upload() +
                                       " holds a journal that this tool cannot use: it is "
                                       "damaged at record 3. Nothing was changed.");
  EXPECT_EQ(d.Tree(), before);
}

// A journal that the tool did not write for the export at hand: planted,
// copied in with a folder, written on another workstation of a share, or
// held by a run that still goes on. Its moves would take media out of the
// upload folder to wherever it says; none is taken: nothing outside the
// upload folder is touched, the notice says what the journal says was
// moved here and how to get it back, and the journal stays as it is.
TEST(RecoverTest, JournalNotOfThisExportIsRefused) {
  namespace fs = std::filesystem;
  Platform& real = SystemPlatform();
  const Reference ref(3);
  struct Case {
    const char* name;
    // Leaves a journal in the delivery's upload folder f: planted, or by a
    // first run killed through first.
    std::function<void(Delivery&, FakePlatform& first, const JournalFolder& f)> leave;
    // Sets up the next run's fake.
    std::function<void(FakePlatform& again, const FakePlatform& first)> next;
    std::string body;  // "@" for the temporary folder, "<up>" for the upload folder
  } cases[] = {
      {"a move from a file the export does not name (a login script)",
       [](Delivery& d, FakePlatform&, const JournalFolder& f) {
         d.Write(Rel(d, f.Join("S000.mov")), "planted");
         Put(f.Join(OwnNames(f.windows).prefix + "journal"),
             Head(f) + JournalRecord({JournalStep::kMove,
                                      Native(d, "home/.bash_profile"),
                                      f.Join("S000.mov"),
                                      {0, 0, 0, false, 7, 0}}));
       },
       nullptr,
       "The upload folder <up> holds a journal that this tool cannot use: it names media files "
       "that this export does not, such as @/home/.bash_profile. Nothing was changed.\n\nIt says "
       "that an earlier run moved 1 media file here from:\n@/home/.bash_profile\n\nConvert the "
       "export they came from again to put them back."},
      {"well-formed moves out to a free folder of someone else's",
       [](Delivery& d, FakePlatform& first, const JournalFolder& f) {
         ASSERT_EQ(d.Run(first), -9);
         const std::string journal = f.Join(OwnNames(f.windows).prefix + "journal");
         std::string bytes;
         ASSERT_OK(testfs::Read(SystemPlatform(), journal, &bytes));
         // Written anew, as a copier would, so that every checksum holds.
         JournalReader reader(f);
         ASSERT_OK(reader.Feed(bytes));
         std::string planted = Head(f);
         for (JournalStep step : reader.steps()) {
           if (step.from == Native(d, "out/S002.mov")) step.from = Native(d, "shared/S002.mov");
           planted += JournalRecord(step);
         }
         Put(journal, planted);
       },
       nullptr,
       "The upload folder <up> holds a journal that this tool cannot use: it names media files "
       "that this export does not, such as @/shared/S002.mov. Nothing was changed.\n\nIt says "
       "that an earlier run moved 3 media files here from:\n@/out/S000.mov\n@/out/S001.mov\n"
       "@/shared/S002.mov\n\nConvert the export they came from again to put them back."},
      {"another export's, whose timeline gives the same folder",
       [](Delivery& d, FakePlatform& first, const JournalFolder&) {
         d.Export("other.xml", "b-cam", "Day 1", 3);
         ASSERT_EQ(d.Run(first, "other.xml"), -9);
       },
       nullptr,
       "The upload folder <up> holds a journal that this tool cannot use: it names media files "
       "that this export does not, such as @/b-cam/S000.mov. Nothing was changed.\n\nIt says "
       "that an earlier run moved 3 media files here from:\n@/b-cam/S000.mov\n@/b-cam/S001.mov\n"
       "@/b-cam/S002.mov\n\nConvert the export they came from again to put them back."},
      {"written on another workstation of a share",
       [](Delivery& d, FakePlatform& first, const JournalFolder&) { ASSERT_EQ(d.Run(first), -9); },
       [](FakePlatform& again, const FakePlatform&) { again.machine = "edit-bay-2"; },
       "The upload folder <up> holds a journal that this tool cannot use: it was written on "
       "another machine, workstation. Nothing was changed.\n\nIt says that an earlier run moved 3 "
       "media files here from:\n@/out/S000.mov\n@/out/S001.mov\n@/out/S002.mov\n\nConvert the "
       "export again on workstation: it puts right what was left there."},
      {"written by 1.1.0",
       [](Delivery& d, FakePlatform&, const JournalFolder& f) {
         JournalStep header = f.Header();
         header.id.size = 2;
         Put(f.Join(OwnNames(f.windows).prefix + "journal"),
             JournalRecord(header) +
                 JournalRecord(
                     {JournalStep::kMove, Native(d, "out/S000.mov"), f.Join("S000.mov"), {}}));
       },
       nullptr,
       "The upload folder <up> holds a journal that this tool cannot use: it was written by "
       "another version of this tool. Nothing was changed.\n\nIt says that an earlier run moved 1 "
       "media file here from:\n@/out/S000.mov\n\nConvert the export they came from again with the "
       "earlier version of this tool that wrote the journal to put them back."},
      {"held by a run of this machine that still goes on",
       [](Delivery& d, FakePlatform& first, const JournalFolder&) { ASSERT_EQ(d.Run(first), -9); },
       [](FakePlatform& again, const FakePlatform& first) {
         again.running.insert(first.process_tag);
       },
       "Another conversion is running in <up>."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delivery d;
    JournalFolder folder{d.Upload(), real.WindowsPaths()};
    const std::string journal = folder.Join(OwnNames(real.WindowsPaths()).prefix + "journal");
    FakePlatform first;
    first.KillAtCall(ref.write_call);
    c.leave(d, first, folder);
    const std::map<std::string, std::string> before = d.Tree();
    const auto planted = fs::file_size(FsPath(journal));

    FakePlatform again;
    if (c.next) c.next(again, first);
    EXPECT_EQ(d.Run(again), 1);
    ASSERT_EQ(again.notices.size(), 1u);
    EXPECT_EQ(again.notices[0].title, "Error");
    std::string body = Replace(Replace(c.body, "<up>", d.Upload()), "@", d.Root());
    if (real.WindowsPaths()) body = Replace(body, "/", "\\");
    EXPECT_EQ(again.notices[0].body, body);
    EXPECT_EQ(d.Tree(), before);
    EXPECT_TRUE(again.Calls("rename ").empty() && again.Calls("remove ").empty());
    EXPECT_EQ(fs::file_size(FsPath(journal)), planted) << "the journal kept as it is";
  }
}

// A journal whose identities are unknown (all zero, as a copier writes
// them) is judged by size and modification time like any other: a file at
// a target that is not the one the step names stays where it is.
TEST(RecoverTest, JournalWithUnknownIdentitiesIsJudgedByTheSameRules) {
  Platform& real = SystemPlatform();
  Delivery d;
  JournalFolder f{d.Upload(), real.WindowsPaths()};
  // S000.mov "moved" to the upload folder, where a file of other bytes is.
  ASSERT_OK(testfs::Rename(real, Native(d, "out/S000.mov"), f.Join("S000.mov")));
  Put(f.Join(OwnNames(f.windows).prefix + "journal"),
      Head(f) +
          JournalRecord({JournalStep::kMove, Native(d, "out/S000.mov"), f.Join("S000.mov"), {}}));
  const std::map<std::string, std::string> before = d.Tree();
  FakePlatform again;
  EXPECT_EQ(d.Run(again), 1);
  ASSERT_EQ(again.notices.size(), 1u);
  EXPECT_EQ(again.notices[0].body, "Could not finish an earlier run in " + d.Upload() +
                                       ":\nrename " + f.Join("S000.mov") + " " +
                                       Native(d, "out/S000.mov") +
                                       ": the file there is not the one the run put there");
  EXPECT_EQ(d.Tree(), before);
}

// On a file system that refuses to remove a file while it is open (a
// share), the journal still goes: after a run that succeeded and after one
// that rolled every step back, none is left, and the next run says nothing
// of an earlier one.
TEST(RecoverTest, NoJournalIsLeftWhereOpenFilesCannotBeRemoved) {
  const Reference ref(3);
  struct Case {
    const char* name;
    int rename_fails;  // 0: none
    int code;
  } cases[] = {
      {"a run that succeeds", 0, -1},
      {"a run rolled back in full", 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Delivery d;
    FakePlatform fake;
    fake.removes_open_files = false;
    if (c.rename_fails > 0) fake.FailCall(FakeOp::kRename, c.rename_fails);
    EXPECT_EQ(d.Run(fake), c.code);
    EXPECT_FALSE(pathExists(
        fake, JoinPath(fake, d.Upload(), OwnNames(fake.WindowsPaths()).prefix + "journal")));
    FakePlatform next;
    next.removes_open_files = false;
    (void)d.Run(next);
    for (const std::string& line : next.err_lines) {
      EXPECT_EQ(line.find("An earlier run"), std::string::npos) << line;
    }
  }
  (void)ref;
}

// The test platform's power cut undoes a folder's removal that had not
// reached the disk as a file system does: the folder is back as itself.
TEST(FakePowerCutTest, FolderRemovedAndBroughtBackKeepsItsIdentity) {
  TempDir tmp;
  FakePlatform fake;
  const std::string folder = tmp.Sub("made");
  ASSERT_OK(testfs::MakeDirs(fake, folder));
  FileIdentity was, now;
  ASSERT_OK(testfs::Identify(fake, folder, &was));
  ASSERT_OK(testfs::Remove(fake, folder));
  fake.CutPower(0);
  ASSERT_OK(testfs::Identify(fake, folder, &now));
  EXPECT_TRUE(SameEntry(was, now));
}

}  // namespace

namespace {

// A recovery at a terminal counts the media files it moves back, not the
// records it reads: a run of five shots killed at its third rename shows
// how many had left their render folder, and says the same number.
TEST(RecoverTest, MovingBackCountsTheFilesMoved) {
  int third_rename = 0;
  {
    Delivery d(5);
    FakePlatform fake;
    ASSERT_EQ(d.Run(fake), -1);
    for (size_t i = 0, renames = 0; i < fake.log.size(); ++i) {
      if (fake.log[i].starts_with("rename ") && ++renames == 3) {
        third_rename = static_cast<int>(i) + 1;
        break;
      }
    }
    ASSERT_GT(third_rename, 0);
  }
  Delivery d(5);
  FakePlatform first;
  first.KillAtCall(third_rename);
  ASSERT_EQ(d.Run(first), -9);
  int gone = 0;
  for (int i = 0; i < 5; ++i) {
    if (!pathExists(first, d.Sub("out/S00" + std::to_string(i) + ".mov"))) ++gone;
  }
  ASSERT_GT(gone, 0);
  ASSERT_LT(gone, 5);
  FakePlatform again;
  again.terminal = true;
  again.ms_per_call = 2000;  // every call past the first second of its stage
  EXPECT_EQ(d.Run(again), -1);
  std::vector<std::string> back;
  for (const std::string& line : again.progress) {
    if (line.starts_with("Moving media files back ")) back.push_back(line);
  }
  const std::string n = std::to_string(gone);
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.back(), "Moving media files back " + n + "/" + n);
  ASSERT_FALSE(again.err_lines.empty());
  EXPECT_EQ(again.err_lines[0], "An earlier run in " + d.Upload() +
                                    " was stopped before it finished: its " + n +
                                    " media files were moved back.");
}

// A run whose rollback was blocked (a file held open by another program)
// failed; it was not stopped. The next run moves back what it left and
// says so in those words.
TEST(RecoverTest, RunWhoseUndoWasBlockedIsCalledFailed) {
  Delivery d;
  FakePlatform first;
  // The second media file's move fails, and so does the first one's undo
  // (the earlier copy the second one's move had set aside goes back before).
  first.FailCall(FakeOp::kRename, 2);
  first.FailCall(FakeOp::kRename, 4);
  ASSERT_EQ(d.Run(first), 1);
  ASSERT_EQ(first.notices.size(), 1u);
  ASSERT_NE(first.notices[0].body.find("Could not move back:"), std::string::npos);
  FakePlatform again;
  EXPECT_EQ(d.Run(again), -1);
  ASSERT_FALSE(again.err_lines.empty());
  EXPECT_EQ(again.err_lines[0], "An earlier run in " + d.Upload() +
                                    " failed before it finished: its 1 media files were moved "
                                    "back.");
}

}  // namespace

namespace {

// A colourist's second pass: the upload folder holds an earlier copy of
// every shot. Each is set aside with the moves' plan, in its one flush, and
// its target then takes one rename, whatever is in the way meanwhile.
TEST(RerenderTest, EarlierCopiesAreSetAsideInThePlansOneFlush) {
  const auto rerender = [](int shots) {
    auto d = std::make_unique<Delivery>(shots);
    for (int i = 0; i < shots; ++i) {
      d->Write("renders/PALVO4-UPLOAD/Day-1/S00" + std::to_string(i) + ".mov",
               "earlier copy " + std::to_string(i));
    }
    return d;
  };
  const auto count = [](const FakePlatform& fake, const std::string& prefix) {
    return fake.Calls(prefix).size();
  };
  // As many flushes for five shots as for two, and no rename that fails.
  {
    std::unique_ptr<Delivery> two = rerender(2), five = rerender(5);
    FakePlatform a, b;
    ASSERT_EQ(two->Run(a), -1);
    ASSERT_EQ(five->Run(b), -1);
    EXPECT_EQ(count(a, "journal sync"), count(b, "journal sync"));
    EXPECT_EQ(count(b, "rename ") - count(a, "rename "), 3u);
    EXPECT_EQ(count(b, "aside ") - count(a, "aside "), 3u);
  }
  const std::string earlier = "renders/PALVO4-UPLOAD/Day-1/S001.mov";
  // The older import file takes the first aside name, the first earlier
  // copy the next.
  const std::string aside = OwnNames(SystemPlatform().WindowsPaths()).Aside(1);
  const std::string by_hand = "renders/PALVO4-UPLOAD/Day-1/" + aside;
  struct Case {
    const char* label;
    bool left_by_hand;  // that name there before the run
    bool came;          // that name made just before the first set-aside
    bool removed;       // S001's earlier copy removed just before then
  } cases[] = {
      {"an aside name the folder held", true, false, false},
      {"an aside name taken meanwhile", false, true, false},
      {"an earlier copy removed meanwhile", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Delivery> d = rerender(3);
    if (c.left_by_hand) d->Write(by_hand, "by hand");
    FakePlatform fake;
    int at = 0;
    {
      FakePlatform probe;
      std::unique_ptr<Delivery> ref = rerender(3);
      if (c.left_by_hand) ref->Write(by_hand, "by hand");
      ASSERT_EQ(ref->Run(probe), -1);
      for (size_t i = 0; i < probe.log.size() && at == 0; ++i) {
        if (probe.log[i].starts_with("aside ") && probe.log[i].ends_with(".mov")) {
          at = static_cast<int>(i) + 1;
        }
      }
      ASSERT_NE(at, 0);
    }
    fake.AtCall(at, [&] {
      if (c.came) d->Write(by_hand, "by hand");
      if (c.removed) {
        EXPECT_TRUE(std::filesystem::remove(FsPath(d->Sub(earlier))));
      }
    });
    ASSERT_EQ(d->Run(fake), -1) << (fake.notices.empty() ? "" : fake.notices[0].body);
    std::map<std::string, std::string> want;
    for (int i = 0; i < 3; ++i) {
      want["renders/PALVO4-UPLOAD/Day-1/S00" + std::to_string(i) + ".mov"] =
          "shot " + std::to_string(i);
    }
    if (c.left_by_hand || c.came) want[aside] = "by hand";
    std::map<std::string, std::string> got;
    for (const auto& [rel, bytes] : d->Tree()) {
      if (rel.ends_with(".mov") || rel.ends_with(".old")) {
        got[rel.ends_with(".old") ? rel.substr(rel.rfind('/') + 1) : rel] = bytes;
      }
    }
    EXPECT_EQ(got, want);
  }
}

// What the plan recorded of an earlier copy may not hold by the time its
// turn comes, nor after a kill: a copy rewritten meanwhile goes back on a
// rollback, one removed after a kill does not hold up the recovery, and a
// folder that holds it under two spellings loses neither.
TEST(RerenderTest, EarlierCopiesChangedOrGoneMeanwhileAreNeverLost) {
  const std::string up = "renders/PALVO4-UPLOAD/Day-1/";
  const auto rerender = [&] {
    auto d = std::make_unique<Delivery>(3);
    for (int i = 0; i < 3; ++i) {
      d->Write(up + "S00" + std::to_string(i) + ".mov", "earlier copy " + std::to_string(i));
    }
    return d;
  };
  // The nth log entry that starts with prefix, counted from 1.
  const auto call_of = [](const std::string& prefix, int nth) {
    std::unique_ptr<Delivery> ref = std::make_unique<Delivery>(3);
    for (int i = 0; i < 3; ++i)
      ref->Write("renders/PALVO4-UPLOAD/Day-1/S00" + std::to_string(i) + ".mov", "earlier copy");
    FakePlatform probe;
    EXPECT_EQ(ref->Run(probe), -1);
    for (size_t i = 0; i < probe.log.size(); ++i) {
      if (probe.log[i].starts_with(prefix) && --nth == 0) return static_cast<int>(i) + 1;
    }
    ADD_FAILURE() << "no call " << prefix;
    return 0;
  };
  {
    SCOPED_TRACE("rewritten before its set-aside, then a later move fails");
    std::unique_ptr<Delivery> d = rerender();
    FakePlatform fake;
    fake.AtCall(call_of("aside ", 2), [&] { d->Write(up + "S001.mov", "rewritten meanwhile"); });
    fake.FailCall(FakeOp::kRename, 3);
    ASSERT_EQ(d->Run(fake), 1);
    ASSERT_EQ(fake.notices.size(), 1u);
    EXPECT_EQ(fake.notices[0].body.find("Could not move back"), std::string::npos)
        << fake.notices[0].body;
    std::unique_ptr<Delivery> want = rerender();
    want->Write(up + "S001.mov", "rewritten meanwhile");
    EXPECT_EQ(d->Tree(), want->Tree());
  }
  {
    SCOPED_TRACE("killed before its set-aside, then removed");
    std::unique_ptr<Delivery> d = rerender();
    FakePlatform first;
    first.KillAtCall(call_of("aside ", 3));
    ASSERT_EQ(d->Run(first), -9);
    ASSERT_TRUE(std::filesystem::remove(FsPath(d->Sub(up + "S001.mov"))));
    FakePlatform again;
    EXPECT_EQ(d->Run(again), -1) << (again.notices.empty() ? "" : again.notices[0].body);
    ASSERT_FALSE(again.err_lines.empty());
    EXPECT_EQ(again.err_lines[0], "An earlier run in " + d->Upload() +
                                      " was stopped before it finished: its 1 media files were "
                                      "moved back.");
    std::map<std::string, std::string> media;
    for (const auto& [rel, bytes] : d->Tree()) {
      if (rel.find("t2p-") != std::string::npos || rel.ends_with(".mov")) media[rel] = bytes;
    }
    EXPECT_EQ(media, (std::map<std::string, std::string>{{up + "S000.mov", "shot 0"},
                                                         {up + "S001.mov", "shot 1"},
                                                         {up + "S002.mov", "shot 2"}}));
  }
  Platform& real = SystemPlatform();
  {
    TempDir probe;
    const std::string lower = JoinPath(real, probe.path(), "a");
    ASSERT_OK(testfs::Write(real, lower, ""));
    if (pathExists(real, JoinPath(real, probe.path(), "A"))) return;  // letter case ignored
  }
  {
    SCOPED_TRACE("held under two spellings");
    std::unique_ptr<Delivery> d = rerender();
    d->Write(up + "s001.Mov", "another spelling");
    const auto before = d->Tree();
    FakePlatform fake;
    const int code = d->Run(fake);
    std::map<std::string, std::string> got = d->Tree();
    if (code == 1) {
      // Refused: everything as it was, and nothing left for the next run.
      EXPECT_EQ(got, before) << fake.notices[0].body;
    } else {
      ASSERT_EQ(code, -1);
      EXPECT_EQ(got[up + "s001.Mov"], "another spelling");
      EXPECT_EQ(got[up + "S001.mov"], "shot 1");
    }
    for (const auto& [rel, bytes] : got) EXPECT_EQ(rel.find("t2p-"), std::string::npos) << rel;
  }
}

}  // namespace
