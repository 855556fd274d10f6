// Media relocation with rollback.
#include "relocate.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/unicode_lower.h"
#include "notice.h"
#include "progress.h"

namespace {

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
  Relocation(Platform& platform, Transaction& txn)
      : platform_(platform),
        folder_(txn.folder()),
        prefix_(JoinedPrefix(platform, folder_)),
        txn_(txn) {}

  // Settles every name before the first move. Refusing a repeated name only
  // when its turn came would be too late: an earlier move may already have
  // replaced the later shot's file at the shared target.
  Error Plan(std::vector<torvane::SourceShot>& sources, const std::string& reservedName,
             std::vector<TorvaneShot>* shots) {
    shots->reserve(sources.size());
    // Names taken so far, lower-cased: on a file system that ignores letter
    // case two names that differ only in case are one target. The import
    // file will be written into the same folder under reservedName.
    std::unordered_set<std::string> taken;
    if (!reservedName.empty()) taken.insert(LowerUnicode(StoredName(platform_, reservedName)));
    for (torvane::SourceShot& source : sources) {
      const std::string base = SplitPath(platform_, source.OutputFile).base;
      std::string stored = StoredName(platform_, base);
      // A name of the tool's own forms would meet its own files there.
      if (IsInvalidBaseName(base, stored) || txn_.IsOwnName(LowerUnicode(stored))) {
        return Refusal("Found invalid filename (%s). This is unsupported.",
                       std::string(source.OutputFile));
      }
      if (!taken.insert(LowerUnicode(stored)).second) return Refusal(kDuplicate, base);
      plain_names_ = plain_names_ && PlainName(stored);
      // Made in place: a source shot is some 600 bytes, moved once.
      TorvaneShot& shot = shots->emplace_back();
      shot.Filename = std::move(stored);
      shot.SourceShot = std::move(source);
    }
    return Error();
  }

  // Learns, before anything moves, what the upload folder held before the
  // run and where each file comes from, refuses a target that the file
  // system takes for an entry of another name, and records the plan.
  // looked: the lstat identity the checks found for each source, in order.
  Error Prepare(const std::vector<TorvaneShot>& shots, std::vector<FileIdentity> looked) {
    shots_ = &shots;
    // The identities the checks found, and no lstat of its own: a source
    // they could not stat stays unknown until its rename reports it.
    ids_ = std::move(looked);
    ids_.resize(shots.size());
    moving_.assign(shots.size(), true);
    if (Error err = ListFolder()) return err;
    // Free targets, as the listing or an lstat found them before any move.
    free_.assign(shots.size(), plain_names_ && folder_had_ == 0);
    // A pass of its own only where the folder held files before the run:
    // then a name that is not among them takes an lstat of its target.
    Progress progress(platform_, "Planning the moves", shots.size());
    for (size_t i = 0; i < shots.size(); ++i) {
      progress.Tick(i);
      if (platform_.Interrupted()) return Error::Interrupted("Interrupted.");
      if (AtTarget(shots[i])) {
        moving_[i] = false;
        continue;
      }
      const std::string_view from = shots[i].SourceShot.OutputFile;
      if (folder_had_ == 0) continue;
      FileIdentity target;
      if (Error err = platform_.Look(&upload(), shots[i].Filename, &target)) {
        if (err.not_found()) {
          free_[i] = plain_names_;
          continue;
        }
        return AsMove(std::move(err), std::string(from), Target(shots[i]));
      }
      // Where the stat gave no file number (Windows), the source is asked for it
      // now: something is at the target, which may be the source itself.
      if (!ids_[i].known()) LookAtSource(std::string(from), &ids_[i], LookFor::kEntry);
      const bool itself = OneFile(ids_[i], target);
      if (target.folder) continue;  // the move fails with the system's reason
      // An entry of the same name is an earlier copy. Listed under the
      // target's own name, so that the lstat was of that very entry, it is
      // set aside in the plan with its identity, and the move finds its
      // target free. Listed under another spelling, or where it is the
      // source itself under another spelling, the rename is made all the
      // same, as for any path that is not the target's text, and what it
      // meets decides.
      if (auto earlier = earlier_.find(Key(shots[i].Filename)); earlier != earlier_.end()) {
        if (itself || earlier->second != shots[i].Filename) continue;
        asides_.emplace(i, PlannedAside{std::move(earlier->second), target, 0});
        earlier_.erase(earlier);
        continue;
      }
      if (itself) {
        moving_[i] = false;  // the source itself under another spelling
        continue;
      }
      const std::string held = ListedAs(target);
      if (held.empty() || held == shots[i].Filename) {
        return Refusal(kDuplicate, BaseName(std::string(from)));
      }
      return Error::Failure(formatNotice("The upload folder already holds %s, which this file "
                                         "system takes for %s. This is unsupported.",
                                         {held, shots[i].Filename}))
          .Titled("Error");
    }
    progress.Tick(shots.size());
    return Record();
  }

  Error MoveAll() {
    // Undoing must not need memory that may no longer be there: room for a
    // move and a set-aside per shot is taken before the first move.
    txn_.Reserve(2 * shots_->size());
    Progress progress(platform_, "Moving media files", shots_->size());
    for (size_t i = 0; i < shots_->size(); ++i) {
      if (moving_[i]) {
        if (Error err = Move(i)) return err;
      }
      progress.Tick(i + 1);
    }
    return Error();
  }

 private:
  static constexpr const char* kDuplicate = "Found duplicate filenames (%s). This is unsupported.";

  // A failed lstat of a move's target is reported as the move's own failure,
  // "rename <from> <to>: <reason>", as every other failure of a move is.
  static Error AsMove(Error err, const std::string& from, const std::string& to) {
    const std::string looked = "stat " + to + ": ";
    if (!err.text().starts_with(looked)) return err;
    std::string text = "rename " + from + " " + to + ": " + err.text().substr(looked.size());
    return std::move(err).Retold(std::move(text));
  }

  static Error Refusal(const char* format, const std::string& name) {
    return Error::Failure(formatNotice(format, {name})).Titled("Error");
  }

  // The target's path, JoinPath(folder_, Filename): a stored base name is
  // one plain element, so the join is the folder's prefix and the name.
  std::string Target(const TorvaneShot& shot) const {
    std::string to;
    to.reserve(prefix_.size() + shot.Filename.size());
    to.append(prefix_).append(shot.Filename);
    return to;
  }

  // True where the shot's path is its target's, the same text.
  bool AtTarget(const TorvaneShot& shot) const {
    const std::string_view from = shot.SourceShot.OutputFile;
    return from.size() == prefix_.size() + shot.Filename.size() && from.starts_with(prefix_) &&
           from.ends_with(shot.Filename);
  }

  const Folder& upload() const { return txn_.upload(); }

  // The entry at a media file's path, through its folder held open.
  void LookAtSource(const std::string& from, FileIdentity* identity, LookFor what) {
    const Folder* folder = nullptr;
    std::string name;
    if (!txn_.sources().Reach(from, &folder, &name)) {
      (void)platform_.Look(folder, name, identity, what);
    }
  }

  // The name under which the upload folder lists the entry target, which
  // the file system reached under another name (a short name, a folding
  // of letters): the entry of the listing that is that file. Empty where
  // none can be told.
  std::string ListedAs(const FileIdentity& target) {
    for (const std::string& name : listed_) {
      FileIdentity entry;
      if (platform_.Look(&upload(), name, &entry, LookFor::kMedia)) continue;
      // Where a stat gives no file number, size and mtime decide.
      const bool same = target.known() && entry.known()
                            ? SameEntry(entry, target)
                            : entry.folder == target.folder && entry.size == target.size &&
                                  entry.mtime == target.mtime;
      if (same) return name;
    }
    return "";
  }

  // The platform's error text for a rename, reworded with the paths the run names it
  // by.
  Error AsNamed(Error err, const Folder& folder, const std::string& name, const std::string& from,
                const std::string& to) const {
    const std::string front =
        "rename " + PathIn(platform_, folder, name) + " " + PathIn(platform_, upload(), to) + ": ";
    const std::string named = "rename " + from + " " + JoinPath(platform_, folder_, to) + ": ";
    if (front == named) return err;
    return std::move(err).Reworded(front, named);
  }

  // How the tool compares names: lower-cased, as stored.
  std::string Key(const std::string& name) const {
    return LowerUnicode(StoredName(platform_, name));
  }

  std::string BaseName(const std::string& path) const { return SplitPath(platform_, path).base; }

  // Every planned move and set-aside, durably, before the first move is
  // made: one flush. Each earlier copy gets its aside name here, one the
  // folder's listing did not hold.
  Error Record() {
    if (!txn_.journaled() && asides_.empty()) return Error();
    const auto taken = [this](const std::string& name) {
      return own_listed_.count(Key(name)) != 0;
    };
    for (size_t i = 0; i < shots_->size(); ++i) {
      if (!moving_[i]) continue;
      const TorvaneShot& shot = (*shots_)[i];
      if (auto aside = asides_.find(i); aside != asides_.end()) {
        txn_.PlanAside(aside->second.held, aside->second.id, taken, &aside->second.n);
      }
      if (!txn_.journaled()) continue;
      if (Error err =
              txn_.PlanMove(std::string(shot.SourceShot.OutputFile), shot.Filename, ids_[i])) {
        return err;
      }
    }
    return txn_.EndPlan();
  }

  Error Move(size_t i) {
    const TorvaneShot& shot = (*shots_)[i];
    // Made before the move, so that nothing needs memory between a move and
    // its step being listed; it holds both paths of the move.
    JournalStep step{JournalStep::kMove, std::string(shot.SourceShot.OutputFile), Target(shot),
                     ids_[i]};
    const std::string& from = step.from;
    const std::string& to = step.to;
    // A request to stop is taken between two moves, never inside one.
    if (platform_.Interrupted()) return Error::Interrupted("Interrupted.");
    // Through the folder the file was checked in: a render folder renamed
    // or replaced meanwhile cannot send another file.
    const Folder* source = nullptr;
    std::string name;
    if (Error err = txn_.sources().Reach(from, &source, &name)) {
      return Error::Failure("rename " + from + " " + to + ": " + std::string(err.message()));
    }
    // The earlier copy at the target goes aside first, under the name the
    // plan recorded; the target is then free.
    if (auto aside = asides_.find(i); aside != asides_.end()) {
      if (Error err = txn_.SetAsidePlanned(aside->second.held, aside->second.n, aside->second.id)) {
        return err;
      }
      free_[i] = plain_names_;
    }
    // A no-replace rename costs nothing extra when the target is free; only
    // an occupied target needs a closer look. Where the rename reads the
    // identity of what it moves, the step records that. A target the plan
    // found free takes no lstat of its own where the file system cannot
    // refuse to replace.
    Error err = platform_.Rename(*source, name, upload(), shot.Filename,
                                 free_[i] ? Replace::kNeverKnownFree : Replace::kNever, &step.id);
    if (err.exists()) {
      bool settled = false;
      err = MakeRoom(shot, step.id, *source, name, from, &settled);
      if (settled) return err;
      if (!err) {
        err = platform_.Rename(*source, name, upload(), shot.Filename, Replace::kNever, &step.id);
      }
    }
    if (err) return AsNamed(std::move(err), *source, name, from, shot.Filename);
    // Where the source could not be stat'ed before, the file is stat'ed where it
    // now stands.
    if (!step.id.known() && step.id.size == 0 && step.id.mtime == 0) {
      (void)platform_.Look(&upload(), shot.Filename, &step.id);
    }
    txn_.Moved(std::move(step));
    return Error();
  }

  // Something is at the target. Sets *settled when nothing is left to move:
  // the shot is there already, or the target's kind decided the move (a
  // folder), whose outcome is returned. Otherwise sets an earlier copy
  // aside, or returns the failure that ends the run.
  Error MakeRoom(const TorvaneShot& shot, const FileIdentity& source, const Folder& folder,
                 const std::string& name, const std::string& from, bool* settled) {
    const std::string to = Target(shot);
    FileIdentity target;
    if (!platform_.Look(&upload(), shot.Filename, &target)) {
      // The source itself under another spelling (letter case, a short
      // name, a path written differently).
      if (OneFile(source, target)) {
        *settled = true;
        return Error();
      }
      if (target.folder) {
        *settled = true;
        // A folder is never set aside: the rename says why it cannot go
        // there, as a plain move would.
        Error err =
            platform_.Rename(folder, name, upload(), shot.Filename, Replace::kFile, nullptr);
        if (!err) txn_.Moved({JournalStep::kMove, from, to, source});
        return AsNamed(std::move(err), folder, name, from, shot.Filename);
      }
    }
    auto earlier = earlier_.find(Key(shot.Filename));
    // Not there before the run: a file this run moved, or one that came
    // meanwhile. Refused rather than replaced.
    if (earlier == earlier_.end()) return Refusal(kDuplicate, BaseName(from));
    const std::string held = std::move(earlier->second);
    earlier_.erase(earlier);
    return txn_.SetAside(held, "rename");
  }

  // The names that were in the folder before the run, by the tool's
  // comparison, less the program's own files.
  Error ListFolder() {
    if (Error err = platform_.List(upload(), &listed_)) return err;
    for (const std::string& name : listed_) {
      if (txn_.IsOwnName(name)) {
        own_listed_.insert(Key(name));
        continue;
      }
      ++folder_had_;
      earlier_.emplace(Key(name), name);
    }
    return Error();
  }

  // A name that every file system keeps as it is and distinguishes from every
  // name by ASCII letter case alone, as the tool does: ASCII letters,
  // digits, blank, '-', '_' and '.', no '~' (a short name's mark), not
  // ending in a dot or a blank (which Windows drops). Two such names that
  // the tool distinguishes are two files on any file system; a name of any
  // other form may meet another under a folding of the system's own
  // (Unicode forms, short names), which only an lstat of the target shows.
  static bool PlainName(std::string_view name) {
    if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
    for (unsigned char c : name) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_' || c == '.';
      if (!plain) return false;
    }
    return true;
  }

  Platform& platform_;
  const std::string& folder_;
  const std::string prefix_;  // what a join with folder_ puts before a name
  Transaction& txn_;
  // The shots being moved; each one's target is its Filename in the folder.
  const std::vector<TorvaneShot>* shots_ = nullptr;
  std::vector<FileIdentity> ids_;  // each shot's file, as told before the moves
  std::vector<bool> moving_;       // false for a shot already at its target
  // True for a target the plan found free, where every target of the run
  // has a plain name (PlainName): no two of them can then meet on the way.
  std::vector<bool> free_;
  bool plain_names_ = true;
  size_t folder_had_ = 0;
  std::vector<std::string> listed_;                       // the folder's names before the run
  std::unordered_map<std::string, std::string> earlier_;  // key, name as listed
  std::unordered_set<std::string> own_listed_;            // keys of the tool's own names there
  // An earlier copy at a shot's target, set aside just before its move.
  struct PlannedAside {
    std::string held;  // its name as listed
    FileIdentity id;   // its lstat identity, as the plan recorded it
    unsigned n;        // the number of its aside name
  };
  std::unordered_map<size_t, PlannedAside> asides_;  // by shot
};

}  // namespace

Error relocateShots(Platform& platform, std::vector<torvane::SourceShot> sources,
                    std::vector<FileIdentity> looked, Transaction& txn,
                    const std::string& reservedName, std::vector<TorvaneShot>* shots) {
  Relocation relocation(platform, txn);
  if (Error err = relocation.Plan(sources, reservedName, shots)) return err;
  // Every name is settled before the disk is touched.
  if (!txn.opened()) {
    if (Error err = txn.Open()) return err;
  }
  if (Error err = relocation.Prepare(*shots, std::move(looked))) return err;
  if (Error err = relocation.MoveAll()) return err;
  // The shots hold the sources now. Their emptied array goes after the
  // moves, and the memory freed so far goes back to the system: the takes
  // of the import record, built next, are larger than the source shots and
  // would not fit where they were, which would stay a hole in the process.
  std::vector<torvane::SourceShot>().swap(sources);
  platform.ReleaseFreedMemory();
  return Error();
}
