// Media relocation with rollback.
#include "relocate.h"

#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/unicode_lower.h"
#include "journal.h"
#include "notice.h"
#include "platform/paths.h"
#include "progress.h"

Error undoStep(Platform& platform, const UndoAction& action) {
  FileIdentity now;
  if (Error err = platform.Identify(action.newPath, &now)) return err;
  if (!StillTheFile(action.id, now)) {
    return Error::Failure("rename " + action.newPath + " " + action.oldPath +
                          ": the file there is not the one this run put there");
  }
  return platform.RenameNoReplace(action.newPath, action.oldPath);
}

std::string execute(Platform& platform, const UndoList& undo) {
  std::string failed;
  Progress progress(platform, "Moving media files back", undo.size());
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    if (Error err = undoStep(platform, *it)) failed.append("\n").append(err.text());
    progress.Tick(static_cast<uint64_t>(it - undo.rbegin()) + 1);
  }
  if (failed.empty()) return failed;
  return "\n\nCould not move back:" + failed;
}

// Once its steps are undone, a run that fails has nothing left for the next
// one to put right.
namespace {
void DropJournal(const UndoList& undo) {
  if (undo.journal != nullptr) (void)undo.journal->Remove();
}
}  // namespace

void failRun(Platform& platform, const UndoList& undo, std::string_view title, std::string body) {
  body += execute(platform, undo);
  DropJournal(undo);
  message(platform, title, body);
  platform.Exit(1);
  std::abort();  // Exit never returns; this tells the compiler so
}

void checkRollback(Platform& platform, const Error& err, const UndoList& undo) {
  if (err) failRun(platform, undo, "", err.text());
}

void interruptRun(Platform& platform, const UndoList& undo) {
  bool moved = false;
  for (const UndoAction& action : undo) moved = moved || !action.setAside;
  std::string body = moved ? "Interrupted: the media files were moved back." : "Interrupted.";
  body += execute(platform, undo);
  DropJournal(undo);
  platform.PrintNotice("Error", body);
  platform.Exit(1);
  std::abort();  // Exit never returns; this tells the compiler so
}

void settle(Platform& platform, UndoList* undo) {
  for (const UndoAction& action : *undo) {
    if (action.setAside) (void)platform.RemoveFile(action.newPath);
  }
  undo->clear();
}

Error setAsideForRun(Platform& platform, const std::string& path, const char* op, UndoList* undo) {
  Journal* journal = undo->journal;
  UndoAction action{std::string(), path, true, FileIdentity()};
  // What is set aside is told again by its identity when it is given back.
  (void)platform.Identify(path, &action.id);
  if (journal == nullptr) {
    if (Error err = platform.SetAside(path, op, &action.newPath)) return err;
    undo->push_back(std::move(action));
    return Error();
  }
  // The name is settled and on the disk before the file takes it, so that
  // the next run finds it after a power cut. The lock keeps other runs out,
  // so only a file left by hand can hold it.
  const std::string folder = SplitPath(platform, path).dir;
  for (int attempt = 0;; ++attempt) {
    action.newPath =
        JoinPath(platform, folder, platform.OwnPrefix() + std::to_string(undo->asides++) + ".old");
    JournalStep step{JournalStep::kAside, path, action.newPath, action.id};
    if (Error err = journal->Append(JournalRecord(step))) return err;
    if (Error err = journal->Sync()) return err;
    Error err = platform.SetAside(path, op, &action.newPath);
    if (!err) break;
    // Taken: the next record for the same file stands for this one.
    if (!err.exists() || attempt >= 1000) return err;
  }
  undo->push_back(std::move(action));
  return Error();
}

namespace {

// The name a file gets when it is stored under base: Windows drops trailing
// dots and blanks, so "a.mov." lands as "a.mov".
std::string StoredName(const Platform& platform, const std::string& base) {
  if (!platform.WindowsPaths()) return base;
  return std::string(winpath::StoredName(base));
}

// A base name that names no file inside the folder: the move would take a
// whole folder along, or reach outside the upload folder. With Windows rules
// a name of only dots and blanks names the folder itself.
bool IsInvalidBaseName(const std::string& base, const std::string& stored) {
  return base.empty() || base == "." || base == ".." || stored.empty();
}

// One relocation run: the planned targets, the moves made so far and what it
// knows of the upload folder.
class Relocation {
 public:
  Relocation(Platform& platform, const std::string& folder, UndoList& undo)
      : platform_(platform), folder_(folder), undo_(undo), journal_(undo.journal) {}

  // Settles every name before the first move. Refusing a repeated name only
  // when its turn came would be too late: an earlier move may already have
  // replaced the later shot's file at the shared target.
  std::vector<TorvaneShot> Plan(std::vector<torvane::SourceShot>& sources,
                                const std::string& reservedName) {
    std::vector<TorvaneShot> shots;
    shots.reserve(sources.size());
    // Names taken so far, lower-cased: on a file system that ignores letter
    // case two names that differ only in case are one target. The import
    // file will be written into the same folder under reservedName.
    std::unordered_set<std::string> taken;
    if (!reservedName.empty()) taken.insert(LowerUnicode(StoredName(platform_, reservedName)));
    for (torvane::SourceShot& source : sources) {
      const std::string base = SplitPath(platform_, source.OutputFile).base;
      std::string stored = StoredName(platform_, base);
      if (IsInvalidBaseName(base, stored)) {
        Refuse("Found invalid filename (%s). This is unsupported.", std::string(source.OutputFile));
      }
      if (!taken.insert(LowerUnicode(stored)).second) Refuse(kDuplicate, base);
      shots.push_back(TorvaneShot{std::move(stored), std::move(source)});
    }
    return shots;
  }

  // Learns, before anything moves, what the upload folder held before the
  // run and where each file comes from, refuses a target that the file
  // system takes for an entry of another name, and records the plan.
  void Prepare(const std::vector<TorvaneShot>& shots) {
    shots_ = &shots;
    ids_.assign(shots.size(), FileIdentity());
    moving_.assign(shots.size(), true);
    ListFolder();
    for (size_t i = 0; i < shots.size(); ++i) {
      const std::string to = Target(shots[i]);
      const std::string from(shots[i].SourceShot.OutputFile);
      if (from == to) {
        moving_[i] = false;
        continue;
      }
      (void)platform_.Identify(from, &ids_[i]);
      // An entry of the same name is an earlier copy, whatever the system
      // says of identities; only the others need a look at the target.
      if (folder_had_ == 0 || earlier_.count(Key(shots[i].Filename)) != 0) continue;
      FileIdentity target;
      if (Error err = platform_.Identify(to, &target)) {
        if (err.not_found()) continue;  // free
        checkRollback(platform_, err, undo_);
      }
      if (OneFile(ids_[i], target)) {
        moving_[i] = false;  // the source itself under another spelling
        continue;
      }
      if (target.folder) continue;  // the move fails with the system's reason
      std::string held;
      if (platform_.ListedName(to, &held) || held == shots[i].Filename) {
        Refuse(kDuplicate, BaseName(from));
      }
      failRun(platform_, undo_, "Error",
              formatNotice("The upload folder already holds %s, which this file system takes "
                           "for %s. This is unsupported.",
                           {held, shots[i].Filename}));
    }
    if (journal_ != nullptr) Record();
  }

  void MoveAll() {
    // Undoing must not need memory that may no longer be there: room for a
    // move and a set-aside per shot is taken before the first move.
    undo_.reserve(undo_.size() + 2 * shots_->size());
    Progress progress(platform_, "Moving media files", shots_->size());
    for (size_t i = 0; i < shots_->size(); ++i) {
      if (moving_[i]) Move(i);
      progress.Tick(i + 1);
    }
  }

 private:
  static constexpr const char* kDuplicate = "Found duplicate filenames (%s). This is unsupported.";

  [[noreturn]] void Refuse(const char* format, const std::string& name) {
    failRun(platform_, undo_, "Error", formatNotice(format, {name}));
  }

  std::string Target(const TorvaneShot& shot) const {
    return JoinPath(platform_, folder_, shot.Filename);
  }

  // How the tool compares names: lower-cased, as stored.
  std::string Key(const std::string& name) const {
    return LowerUnicode(StoredName(platform_, name));
  }

  std::string BaseName(const std::string& path) const { return SplitPath(platform_, path).base; }

  // Every planned move, durably, before the first one is made: one flush.
  void Record() {
    std::string records;
    bool any = false;
    for (size_t i = 0; i < shots_->size(); ++i) {
      if (!moving_[i]) continue;
      const TorvaneShot& shot = (*shots_)[i];
      records += JournalRecord(
          {JournalStep::kMove, std::string(shot.SourceShot.OutputFile), Target(shot), ids_[i]});
      any = true;
      if (records.size() >= (size_t{1} << 20)) {
        checkRollback(platform_, journal_->Append(records), undo_);
        records.clear();
      }
    }
    if (!any) return;
    checkRollback(platform_, journal_->Append(records), undo_);
    checkRollback(platform_, journal_->Sync(), undo_);
  }

  void Move(size_t i) {
    const TorvaneShot& shot = (*shots_)[i];
    // Made before the move, so that nothing needs memory between a move and
    // its undo action being listed; it holds both paths of the move.
    UndoAction action{Target(shot), std::string(shot.SourceShot.OutputFile), false, ids_[i]};
    const std::string& from = action.oldPath;
    const std::string& to = action.newPath;
    // A request to stop is taken between two moves, never inside one.
    if (platform_.Interrupted()) interruptRun(platform_, undo_);
    // A no-replace rename costs nothing extra when the target is free; only
    // an occupied target needs a closer look.
    Error err = platform_.RenameNoReplace(from, to);
    if (err.exists()) {
      if (!MakeRoom(shot, i, from, to, &err)) return;
      if (!err) err = platform_.RenameNoReplace(from, to);
    }
    checkRollback(platform_, err, undo_);
    // Where the source could not be told before, the file is told where it
    // now stands.
    if (!action.id.known() && action.id.size == 0 && action.id.mtime == 0) {
      (void)platform_.Identify(to, &action.id);
    }
    undo_.push_back(std::move(action));
  }

  // Something is at the target. Returns false when the shot is in place
  // (nothing to move). Otherwise sets an earlier copy aside or ends the run;
  // *err then holds the outcome of a move the target's kind decided already
  // (a folder), or nothing.
  bool MakeRoom(const TorvaneShot& shot, size_t i, const std::string& from, const std::string& to,
                Error* err) {
    FileIdentity target;
    if (!platform_.Identify(to, &target)) {
      // The source itself under another spelling (letter case, a short
      // name, a path written differently).
      if (OneFile(ids_[i], target)) return false;
      if (target.folder) {
        // A folder is never set aside: the rename says why it cannot go
        // there, as a plain move would.
        *err = platform_.RenameFile(from, to);
        return true;
      }
    }
    auto earlier = earlier_.find(Key(shot.Filename));
    // Not there before the run: a file this run moved, or one that came
    // meanwhile. Refused rather than replaced.
    if (earlier == earlier_.end()) Refuse(kDuplicate, BaseName(from));
    const std::string path = JoinPath(platform_, folder_, earlier->second);
    earlier_.erase(earlier);
    checkRollback(platform_, setAsideForRun(platform_, path, "rename", &undo_), undo_);
    *err = Error();
    return true;
  }

  // The names that were in the folder before the run, by the tool's
  // comparison, less the program's own files.
  void ListFolder() {
    std::vector<std::string> names;
    if (Error err = platform_.ListFolder(folder_, &names)) {
      if (err.not_found()) return;  // nothing there yet
      checkRollback(platform_, err, undo_);
    }
    const std::string own = platform_.OwnPrefix();
    for (std::string& name : names) {
      if (name.compare(0, own.size(), own) == 0) continue;
      ++folder_had_;
      std::string key = Key(name);
      earlier_.emplace(std::move(key), std::move(name));
    }
  }

  Platform& platform_;
  const std::string& folder_;
  UndoList& undo_;
  Journal* journal_;
  // The shots being moved; each one's target is its Filename in the folder.
  const std::vector<TorvaneShot>* shots_ = nullptr;
  std::vector<FileIdentity> ids_;  // each shot's file, as told before the moves
  std::vector<bool> moving_;       // false for a shot already at its target
  size_t folder_had_ = 0;
  std::unordered_map<std::string, std::string> earlier_;  // key, name as listed
};

}  // namespace

std::vector<TorvaneShot> relocateShots(Platform& platform, std::vector<torvane::SourceShot> sources,
                                       const std::string& folder, const std::string& reservedName,
                                       UndoList* undo) {
  UndoList own;
  UndoList& steps = undo != nullptr ? *undo : own;
  Relocation relocation(platform, folder, steps);
  std::vector<TorvaneShot> shots = relocation.Plan(sources, reservedName);
  relocation.Prepare(shots);
  relocation.MoveAll();
  // The shots hold the sources now. Their emptied array goes after the
  // moves, and the memory freed so far goes back to the system: the takes
  // of the import record, built next, are larger than the source shots and
  // would not fit where they were, which would stay a hole in the process.
  std::vector<torvane::SourceShot>().swap(sources);
  platform.ReleaseFreedMemory();
  // Without a caller to settle them, the set-aside files go now.
  if (undo == nullptr) settle(platform, &steps);
  return shots;
}
