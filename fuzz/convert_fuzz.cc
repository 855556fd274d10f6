// Fuzz target for the whole conversion run on the fake platform, over the
// real file system in a folder of its own. The fuzzer's bytes choose a small
// export (a few shots, names from a small alphabet with letter case, dots,
// slashes and letters beyond ASCII), files already in the upload folder, an
// older import file, and one fault: a failing call, a request to stop,
// memory running out, or a kill (with or without a power cut) followed by
// the next run, which may be killed in turn.
//
// What must hold: no file is ever lost. A run that succeeds replaces only
// what the rule lets it replace (an earlier copy of a media file's name in
// the upload folder, the older import file); a run that does not succeed
// leaves the tree exactly as it found it, or, where it says that it could
// not move something back, with every file still there under some name.
// After a kill, the next run puts things right and ends as an uninterrupted
// run of the same export would have, or, where the killed run had finished,
// as a second run after a success does.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/unicode_lower.h"
#include "convert.h"
#include "notice.h"
#include "platform/paths.h"
#include "sanitize.h"
#include "testing/fake_platform.h"
#include "testing/media_tree.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

using Tree = std::map<std::string, std::string>;  // relative path, contents

// --- The scenario the fuzzer's bytes choose ----------------------------------

// Pieces of names: letters that fold into each other by the tool's rule
// (and the Kelvin sign, which folds into "k" though the file system keeps it
// apart), dots, slashes, blanks and what the sanitiser turns into "-".
constexpr std::string_view kPieces[] = {
    "a", "A", "b", "\xC3\xA9", "\xC3\x89", "k", "\xE2\x84\xAA", ".", "/", " ", "_", "&", ".mov",
};

enum class Fault { kNone, kFail, kStop, kMemory, kKill };

struct Kill {
  int at = 0;  // the call the process dies at
  bool cut = false;
  size_t keep = 0;  // of the changes no flush covers yet, as a share of 255
};

struct Scenario {
  std::string project;
  std::string timeline;
  std::vector<std::string> shots;    // output files, below the render folder
  std::vector<bool> present;         // whether each one's file is there
  std::vector<std::string> earlier;  // files in the upload folder before the run
  bool olderImport = false;
  Fault fault = Fault::kNone;
  FakeOp op = FakeOp::kStat;
  int nth = 0;
  Kill kill;
  bool killAgain = false;  // the run after the kill is killed too
  Kill again;
};

std::string Name(FuzzedDataProvider& in) {
  std::string name;
  const int n = in.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < n; ++i) {
    name += kPieces[in.ConsumeIntegralInRange<size_t>(0, std::size(kPieces) - 1)];
  }
  return name;
}

Kill ReadKill(FuzzedDataProvider& in) {
  Kill kill;
  kill.at = in.ConsumeIntegralInRange(1, 80);
  kill.cut = in.ConsumeBool();
  kill.keep = in.ConsumeIntegral<uint8_t>();
  return kill;
}

Scenario Read(FuzzedDataProvider& in) {
  Scenario s;
  s.project = in.ConsumeBool() ? "Film" : Name(in);
  s.timeline = in.ConsumeBool() ? "Day 1" : in.ConsumeBool() ? "" : Name(in);
  const int shots = in.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < shots; ++i) {
    s.shots.push_back(Name(in));
    s.present.push_back(in.ConsumeIntegralInRange(0, 7) != 0);
  }
  const int earlier = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < earlier; ++i) {
    // A shot's name, or any: among them the names that differ from a
    // shot's only where the tool folds letters that the file system keeps
    // apart.
    s.earlier.push_back(in.ConsumeBool() ? s.shots[in.ConsumeIntegralInRange(0, shots - 1)]
                                         : Name(in));
  }
  s.olderImport = in.ConsumeBool();
  s.fault = static_cast<Fault>(in.ConsumeIntegralInRange(0, 4));
  s.op = static_cast<FakeOp>(in.ConsumeIntegralInRange(0, static_cast<int>(FakeOp::kOpen)));
  s.nth = in.ConsumeIntegralInRange(1, 8);
  s.kill = ReadKill(in);
  s.killAgain = in.ConsumeBool();
  s.again = ReadKill(in);
  return s;
}

// --- The tree ----------------------------------------------------------------

// The folder every input runs in, emptied before each, on the memory file
// system where there is one: every run flushes files and folders. Removed
// when the fuzzer ends by itself; after a finding it stays, to be looked at.
const std::string& Root() {
  static const bool inMemory = [] {
    if (std::getenv("TMPDIR") != nullptr || !fs::is_directory("/dev/shm")) return false;
    return setenv("TMPDIR", "/dev/shm", 0) == 0;
  }();
  (void)inMemory;
  static const TempDir dir;
  return dir.path();
}

std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Where the names of the scenario lead, relative to the root, as the run
// works them out.
struct Places {
  std::string upload;  // the upload folder
  std::string importFile;
  std::vector<std::string> sources;  // each shot's output file
  std::vector<std::string> targets;  // where each one is moved
};

Places PlacesOf(const Scenario& s) {
  Places p;
  const std::string folderName = s.timeline.empty() ? SanitizePath(dateTimeName(FakePlatform().now))
                                                    : TimelineFolderName(s.timeline);
  p.upload = posixpath::Join("renders/PALVO4-UPLOAD", folderName);
  p.importFile = posixpath::Join(p.upload, ImportFileName(s.project, folderName));
  for (const std::string& shot : s.shots) {
    p.sources.push_back(posixpath::Clean("renders/" + shot));
    std::string dir, base;
    posixpath::Split(shot, &dir, &base);
    p.targets.push_back(posixpath::Join(p.upload, base));
  }
  return p;
}

// A file at the relative path, unless the path leaves the root or names a
// folder; a file or folder in the way is left as it is.
void Put(const std::string& relative, const std::string& contents) {
  std::string dir, base;
  posixpath::Split(relative, &dir, &base);
  const std::string clean = posixpath::Clean(relative);
  if (base.empty() || base == "." || base == ".." || clean.starts_with("..")) return;
  const fs::path path = fs::path(Root()) / clean;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (fs::exists(path, ec)) return;
  std::ofstream(path, std::ios::binary) << contents;
}

// Makes the scenario's tree in the emptied root; returns the export's path.
std::string Build(const Scenario& s, const Places& places) {
  std::error_code ec;
  fs::remove_all(Root(), ec);
  fs::create_directories(Root());
  std::string shots;
  for (size_t i = 0; i < s.shots.size(); ++i) {
    if (s.present[i]) Put(places.sources[i], "shot " + std::to_string(i));
    shots += "<source_shot output_file=\"" + Escaped(Root() + "/renders/" + s.shots[i]) + "\"/>\n";
  }
  for (size_t i = 0; i < s.earlier.size(); ++i) {
    Put(posixpath::Join(places.upload, s.earlier[i]), "earlier " + std::to_string(i));
  }
  if (s.olderImport) Put(places.importFile, "older import file");
  const std::string exportPath = Root() + "/export.xml";
  std::ofstream(exportPath, std::ios::binary)
      << "<torvane version=\"19.1\" project=\"" << Escaped(s.project) << "\" render_path=\""
      << Escaped(Root() + "/renders") << "\">\n<render><shot timeline=\"" << Escaped(s.timeline)
      << "\"><fps>25</fps><source_shots>\n"
      << shots << "</source_shots></shot></render>\n</torvane>\n";
  return exportPath;
}

// --- What happened, for a finding ---------------------------------------------

// With CONVERT_FUZZ_SHOW set in the environment (for a single input, run as
// "convert_fuzz <file>"), every run's calls, notices and the tree after it go
// to standard error: what a finding needs to be understood.
bool Showing() {
  static const bool showing = std::getenv("CONVERT_FUZZ_SHOW") != nullptr;
  return showing;
}

void Show(const std::string& text) {
  if (Showing()) std::fprintf(stderr, "%s\n", text.c_str());
}

void ShowTree(const std::string& title, const Tree& tree) {
  if (!Showing()) return;
  Show("  " + title + ":");
  for (const auto& [path, bytes] : tree) Show("    " + path + " = " + bytes.substr(0, 40));
}

void ShowRun(const std::string& title, const FakePlatform& fake) {
  if (!Showing()) return;
  Show(title + ":");
  for (const std::string& entry : fake.log) Show("  " + entry);
  ShowTree("tree after it", FilesIn(Root()));
}

void ShowScenario(const Scenario& s) {
  if (!Showing()) return;
  Show("project \"" + s.project + "\", timeline \"" + s.timeline + "\"");
  for (size_t i = 0; i < s.shots.size(); ++i) {
    Show("shot \"" + s.shots[i] + "\"" + (s.present[i] ? "" : " (missing)"));
  }
  for (const std::string& name : s.earlier) Show("earlier \"" + name + "\"");
  static const char* const kFaults[] = {"none", "failing call", "stop", "out of memory", "kill"};
  Show(
      std::string("older import file: ") + (s.olderImport ? "yes" : "no") +
      "; fault: " + kFaults[static_cast<int>(s.fault)] + " (" + OpName(s.op) + " " +
      std::to_string(s.nth) + ", call " + std::to_string(s.kill.at) +
      (s.kill.cut ? ", power cut keeping " + std::to_string(s.kill.keep) + "/255" : "") + ")" +
      (s.killAgain
           ? "; next run killed at " + std::to_string(s.again.at) +
                 (s.again.cut ? ", power cut keeping " + std::to_string(s.again.keep) + "/255" : "")
           : ""));
}

// --- One run -----------------------------------------------------------------

enum class Outcome { kSucceeded, kFailed, kKilled };

Outcome Run(FakePlatform& fake, const std::string& exportPath) {
  fake.windows_paths = false;
  try {
    const Error outcome = convertXML(fake, {"torvane2palvo", exportPath});
    if (!outcome) return Outcome::kSucceeded;
    Require(tellOutcome(fake, outcome) == 1);
    // A failure is always told: in a box, or printed for a stop.
    Require(!fake.notices.empty() || !fake.err_lines.empty());
    return Outcome::kFailed;
  } catch (const FakeKill&) {
    return Outcome::kKilled;
  } catch (const std::bad_alloc&) {
    // Beyond the run's own handling: main tells the operator and the
    // process ends there, as after a kill.
    (void)tellOutcome(fake, OutOfMemory());
    return Outcome::kKilled;
  }
}

// Whether the run said that it left something where it could not put it
// back.
bool ToldOfLeftSteps(const FakePlatform& fake) {
  const auto tells = [](const std::string& text) {
    return text.find("Could not move back:") != std::string::npos ||
           text.find("Could not finish an earlier run") != std::string::npos;
  };
  for (const Notice& notice : fake.notices) {
    if (tells(notice.body)) return true;
  }
  // A notice printed for a stop: its title, a line feed, its body.
  for (const std::string& printed : fake.err_lines) {
    if (tells(printed)) return true;
  }
  return false;
}

bool Own(const std::string& path) {
  std::string dir, base;
  posixpath::Split(path, &dir, &base);
  return base.starts_with(".t2p-");
}

// The contents of the files, as a multiset, leaving out the program's own
// bookkeeping (its journal and the import file's temporary file): what an
// operator must find again somewhere.
std::multiset<std::string> Contents(const Tree& tree) {
  std::multiset<std::string> contents;
  for (const auto& [path, bytes] : tree) {
    if (path.ends_with(".t2p-journal") || path.ends_with(".t2p-import.tmp")) continue;
    contents.insert(bytes);
  }
  return contents;
}

// A successful run: every shot's file at its target, the import file in
// place, and every other file where it was, but for those the rule lets
// the run replace.
void CheckSuccess(const Tree& before, const Tree& after, const Places& places) {
  std::set<std::string> targetKeys;
  std::set<std::string> made = {places.importFile};
  std::map<std::string, std::string> moved;  // source, target
  for (size_t i = 0; i < places.sources.size(); ++i) {
    moved[places.sources[i]] = places.targets[i];
    made.insert(places.targets[i]);
    std::string dir, base;
    posixpath::Split(places.targets[i], &dir, &base);
    targetKeys.insert(LowerUnicode(base));
  }
  for (const auto& [path, bytes] : before) {
    auto move = moved.find(path);
    if (move != moved.end()) {
      Require(after.count(path) == 0);
      auto it = after.find(move->second);
      Require(it != after.end() && it->second == bytes);
      continue;
    }
    auto it = after.find(path);
    if (it != after.end() && it->second == bytes) continue;
    // Replaced: an earlier copy of a shot's name, or the older import file.
    std::string dir, base;
    posixpath::Split(path, &dir, &base);
    Require(posixpath::Clean(dir) == places.upload);
    Require(path == places.importFile || targetKeys.count(LowerUnicode(base)) != 0);
  }
  for (const auto& [path, bytes] : after) {
    Require(made.count(path) != 0 || before.count(path) != 0);
  }
  auto import = after.find(places.importFile);
  Require(import != after.end() && import->second.starts_with("<palvoimport"));
}

// A run that did not succeed: the tree as it was, or, where the run said
// what it could not put back, every file still there. Returns false when it
// is not the tree as it was.
bool CheckFailure(const Tree& before, const Tree& after, const FakePlatform& fake) {
  if (after == before) return true;
  Require(ToldOfLeftSteps(fake));
  Require(Contents(after) == Contents(before));
  return false;
}

// A run that succeeded though a call failed: the tree the run without the
// fault left, but for the program's own files that it could not remove
// (the removal of a set-aside file or of the journal is not worth failing a
// finished run for): its journal, or an earlier file under its set-aside
// name.
void CheckSuccessDespite(const Tree& before, const Tree& done, const Tree& after) {
  const std::multiset<std::string> earlier = Contents(before);
  Tree rest = after;
  for (const auto& [path, bytes] : after) {
    if (!Own(path) || done.count(path) != 0) continue;
    Require(path.ends_with(".t2p-journal") || earlier.count(bytes) != 0);
    rest.erase(path);
  }
  Require(rest == done);
}

void Inject(FakePlatform& fake, const Scenario& s) {
  switch (s.fault) {
    case Fault::kNone:
      break;
    case Fault::kFail:
      fake.FailCall(s.op, s.nth);
      break;
    case Fault::kStop:
      fake.InterruptAtCall(s.kill.at);
      break;
    case Fault::kMemory:
      fake.FailAllocAtCall(s.op, s.nth);
      break;
    case Fault::kKill:
      fake.KillAtCall(s.kill.at);
      break;
  }
}

void CutPower(FakePlatform& fake, const Kill& kill) {
  if (kill.cut) fake.CutPower(fake.Unflushed() * kill.keep / 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Scenario s = Read(in);
  const Places places = PlacesOf(s);

  // The run without a fault: what the rule says of it.
  const std::string exportPath = Build(s, places);
  const Tree before = FilesIn(Root());
  // An output file that names a folder is moved whole, as the export says;
  // where a shot's file lies in another shot's folder, the run's own move
  // out of it changes the folder, which then cannot be told again by its
  // identity, and putting it back is refused (safely, and said). Such an
  // export, of no media file, is not what the faults are tried on.
  bool folderShot = false;
  for (const std::string& source : places.sources) {
    std::error_code ec;
    folderShot = folderShot || fs::is_directory(fs::path(Root()) / source, ec);
  }
  Outcome reference;
  Tree done;
  {
    FakePlatform fake;
    reference = Run(fake, exportPath);
    ShowScenario(s);
    ShowTree("tree before", before);
    ShowRun("run without the fault", fake);
    Require(reference != Outcome::kKilled);
    done = FilesIn(Root());
    if (reference == Outcome::kSucceeded) {
      CheckSuccess(before, done, places);
    } else if (!CheckFailure(before, done, fake)) {
      // Only a folder moved whole can be left so.
      Require(folderShot);
    }
  }
  if (s.fault == Fault::kNone || folderShot) return 0;

  // The same export with the fault, from the same tree.
  Build(s, places);
  Require(FilesIn(Root()) == before);
  FakePlatform fake;
  Inject(fake, s);
  const Outcome outcome = Run(fake, exportPath);
  ShowRun("run with the fault", fake);
  Tree after = FilesIn(Root());
  if (outcome == Outcome::kSucceeded) {
    Require(reference == Outcome::kSucceeded);
    CheckSuccessDespite(before, done, after);
    if (after == done) return 0;
    // What the run could not remove of its own must not mislead the next.
    FakePlatform next;
    Require(Run(next, exportPath) == Outcome::kFailed);
    ShowRun("next run", next);
    CheckSuccessDespite(before, done, FilesIn(Root()));
    return 0;
  }
  if (outcome == Outcome::kFailed) {
    // A journal that could not be removed stays, to be read by the next
    // run, which must not be misled by it.
    const std::string journal = places.upload + "/.t2p-journal";
    const bool journalLeft = s.fault == Fault::kFail && s.op == FakeOp::kJournal &&
                             before.count(journal) == 0 && after.erase(journal) != 0;
    if (!CheckFailure(before, after, fake) || !journalLeft) return 0;
    FakePlatform next;
    const Outcome end = Run(next, exportPath);
    ShowRun("next run", next);
    Require(end == reference && FilesIn(Root()) == done);
    return 0;
  }

  // Killed: the next run puts things right, even when it is killed too and
  // the one after it has to.
  CutPower(fake, s.kill);
  ShowTree("tree after the kill", FilesIn(Root()));
  if (s.killAgain) {
    FakePlatform next;
    next.KillAtCall(s.again.at);
    if (Run(next, exportPath) == Outcome::kKilled) CutPower(next, s.again);
    ShowRun("next run, killed", next);
  }
  FakePlatform last;
  const Outcome end = Run(last, exportPath);
  ShowRun("next run", last);
  after = FilesIn(Root());
  if (reference == Outcome::kFailed) {
    Require(end == Outcome::kFailed && after == before);
  } else {
    // Done, by this run or by putting the killed one's work in place (this
    // run is then refused, its media having moved).
    Require(after == done);
    Require(end == Outcome::kSucceeded ||
            (last.notices.size() == 1 && last.notices[0].title == "Validation Error"));
  }
  return 0;
}
