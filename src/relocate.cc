// Media relocation with rollback.
#include "relocate.h"

#include <cstdlib>
#include <unordered_set>
#include <utility>

#include "base/unicode_lower.h"
#include "notice.h"
#include "platform/paths.h"
#include "progress.h"

std::string execute(Platform& platform, const UndoList& undo) {
  std::string failed;
  Progress progress(platform, "Moving media files back", undo.size());
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    if (Error err = platform.RenameNoReplace(it->newPath, it->oldPath)) {
      failed.append("\n").append(err.text());
    }
    progress.Tick(static_cast<uint64_t>(it - undo.rbegin()) + 1);
  }
  if (failed.empty()) return failed;
  return "\n\nCould not move back:" + failed;
}

void failRun(Platform& platform, const UndoList& undo, std::string_view title, std::string body) {
  body += execute(platform, undo);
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
      : platform_(platform), folder_(folder), undo_(undo) {}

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
      if (source.OutputFile == JoinPath(platform_, folder_, stored)) in_place_.insert(stored);
      shots.push_back(TorvaneShot{std::move(stored), std::move(source)});
    }
    return shots;
  }

  void MoveAll(const std::vector<TorvaneShot>& shots) {
    // Undoing must not need memory that may no longer be there: room for a
    // move and a set-aside per shot is taken before the first move.
    undo_.reserve(undo_.size() + 2 * shots.size());
    shots_ = &shots;
    Progress progress(platform_, "Moving media files", shots.size());
    for (moved_ = 0; moved_ < shots.size(); ++moved_) {
      Move(shots[moved_]);
      progress.Tick(moved_ + 1);
    }
  }

 private:
  static constexpr const char* kDuplicate = "Found duplicate filenames (%s). This is unsupported.";

  [[noreturn]] void Refuse(const char* format, const std::string& name) {
    failRun(platform_, undo_, "Error", formatNotice(format, {name}));
  }

  void Move(const TorvaneShot& shot) {
    // Made before the move, so that nothing needs memory between a move and
    // its undo action being listed; it holds both paths of the move.
    UndoAction action{JoinPath(platform_, folder_, shot.Filename),
                      std::string(shot.SourceShot.OutputFile)};
    const std::string& from = action.oldPath;
    const std::string& to = action.newPath;
    if (from == to) return;
    // A request to stop is taken between two moves, never inside one.
    if (platform_.Interrupted()) interruptRun(platform_, undo_);
    // A no-replace rename costs nothing extra when the target is free; only
    // an occupied target needs a closer look.
    Error err = platform_.RenameNoReplace(from, to);
    if (err.exists()) {
      if (!MakeRoom(shot, from, to, &err)) return;
      if (!err) err = platform_.RenameNoReplace(from, to);
    }
    checkRollback(platform_, err, undo_);
    undo_.push_back(std::move(action));
  }

  // Something is at the target. Returns false when the shot is in place
  // (nothing to move). Otherwise clears the target (an earlier copy is set
  // aside) or ends the run; *err then holds the outcome of a move the
  // target's kind decided already (a folder), or nothing.
  bool MakeRoom(const TorvaneShot& shot, const std::string& from, const std::string& to,
                Error* err) {
    FileIdentity target;
    const bool known = !platform_.Identify(to, &target);
    if (known) {
      FileIdentity source;
      // The source itself under another spelling (letter case, a short
      // name, a path written differently).
      if (!platform_.Identify(from, &source) && source == target) return false;
      if (target.folder) {
        // A folder is never set aside: the rename says why it cannot go
        // there, as a plain move would.
        *err = platform_.RenameFile(from, to);
        return true;
      }
    }
    ListFolder();
    std::string earlier;
    if (earlier_.count(shot.Filename) != 0) {
      earlier = to;
      earlier_.erase(shot.Filename);
    } else {
      // The file system took the name for another one (a short name, a
      // letter pair it folds). Refuse rather than replace when it cannot be
      // told which file is there.
      if (!known || MovedHere(target)) Refuse(kDuplicate, BaseName(from));
      std::string name = ListedWith(target);
      if (name.empty()) Refuse(kDuplicate, BaseName(from));
      earlier = JoinPath(platform_, folder_, name);
      earlier_.erase(name);
    }
    UndoAction action{std::string(), std::move(earlier), true};
    checkRollback(platform_, platform_.SetAside(action.oldPath, "rename", &action.newPath), undo_);
    undo_.push_back(std::move(action));
    *err = Error();
    return true;
  }

  std::string BaseName(const std::string& path) const { return SplitPath(platform_, path).base; }

  // True when target is a file this run has already moved into the folder.
  bool MovedHere(const FileIdentity& target) {
    for (size_t i = 0; i < moved_; ++i) {
      FileIdentity id;
      const std::string path = JoinPath(platform_, folder_, (*shots_)[i].Filename);
      if (!platform_.Identify(path, &id) && id == target) return true;
    }
    return false;
  }

  // The name of the entry that was in the folder before the run and is the
  // file target, or empty. A file of a shot that stays in place is no
  // earlier copy.
  std::string ListedWith(const FileIdentity& target) {
    for (const std::string& name : earlier_) {
      FileIdentity id;
      if (platform_.Identify(JoinPath(platform_, folder_, name), &id) || !(id == target)) continue;
      return in_place_.count(name) ? std::string() : name;
    }
    return std::string();
  }

  // The exact names that were in the folder before the run, learned when the
  // first occupied target is met: what is there then, less what this run
  // put there.
  void ListFolder() {
    if (listed_) return;
    std::vector<std::string> names;
    checkRollback(platform_, platform_.ListFolder(folder_, &names), undo_);
    std::unordered_set<std::string> ours;
    for (size_t i = 0; i < moved_; ++i) ours.insert((*shots_)[i].Filename);
    for (const UndoAction& action : undo_) {
      if (action.setAside) ours.insert(BaseName(action.newPath));
    }
    for (std::string& name : names) {
      if (ours.count(name) == 0) earlier_.insert(std::move(name));
    }
    listed_ = true;
  }

  Platform& platform_;
  const std::string& folder_;
  UndoList& undo_;
  // The shots being moved; each one's target is its Filename in the folder.
  const std::vector<TorvaneShot>* shots_ = nullptr;
  std::unordered_set<std::string> in_place_;  // names of the shots already at their target
  size_t moved_ = 0;                          // shots handled so far
  bool listed_ = false;
  std::unordered_set<std::string> earlier_;
};

}  // namespace

std::vector<TorvaneShot> relocateShots(Platform& platform, std::vector<torvane::SourceShot> sources,
                                       const std::string& folder, const std::string& reservedName,
                                       UndoList* undo) {
  UndoList own;
  UndoList& steps = undo != nullptr ? *undo : own;
  Relocation relocation(platform, folder, steps);
  std::vector<TorvaneShot> shots = relocation.Plan(sources, reservedName);
  relocation.MoveAll(shots);
  // The shots hold the sources now. Their emptied array goes after the
  // moves, and the memory freed so far goes back to the system: the takes
  // of the import record, built next, are larger than the source shots and
  // would not fit where they were, which would stay a hole in the process.
  std::vector<torvane::SourceShot>().swap(sources);
  platform.ReleaseFreedMemory();
  // Every media file is in place: what was set aside is no longer needed.
  settle(platform, &steps);
  return shots;
}
