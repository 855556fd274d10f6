// Recovery from the journal of a run that was stopped.
#include "recover.h"

#include <set>
#include <unordered_set>
#include <vector>

#include "base/strconv.h"
#include "journal.h"
#include "notice.h"
#include "relocate.h"

std::string importTempPath(Platform& platform, const std::string& folder) {
  return JoinPath(platform, folder, platform.OwnPrefix() + "import.tmp");
}

namespace {

// What an undone step finds: the file at the step's target is still the
// one recorded (to be moved back), or it is not there (nothing to do), or
// things stand otherwise (why, in failed).
enum class Stand { kToMoveBack, kDone, kOther };

Stand Look(Platform& platform, const JournalStep& step, std::vector<std::string>* failed) {
  FileIdentity now;
  const Error there = platform.Identify(step.to, &now);
  if (there || !StillTheFile(step.id, now)) {
    // Never moved, or moved back already.
    if (pathExists(platform, step.from)) return Stand::kDone;
    failed->push_back(there ? there.text()
                            : "rename " + step.to + " " + step.from +
                                  ": the file there is not the one the run left there");
    return Stand::kOther;
  }
  return Stand::kToMoveBack;
}

}  // namespace

void recoverEarlierRun(Platform& platform, const std::string& folder, Journal& journal,
                       std::string_view earlier) {
  std::vector<JournalStep> steps = ReadJournal(earlier);
  // A set-aside whose name was taken is recorded again under the next
  // name: only the last record of a file stands.
  {
    std::unordered_set<std::string> later;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->kind == JournalStep::kAside && !later.insert(it->from).second) it->from.clear();
    }
    std::erase_if(steps, [](const JournalStep& step) { return step.from.empty(); });
  }
  const JournalStep* commit = nullptr;
  for (const JournalStep& step : steps) {
    if (step.kind == JournalStep::kCommit) commit = &step;
  }
  std::vector<std::string> failed;
  std::string done;
  if (commit != nullptr) {
    // The import file was complete: the run is finished, not undone.
    if (pathExists(platform, commit->from)) {
      if (Error err = platform.PlaceFile(commit->from, commit->to)) failed.push_back(err.text());
    }
    for (const JournalStep& step : steps) {
      if (step.kind != JournalStep::kAside || !pathExists(platform, step.to)) continue;
      if (Error err = platform.RemoveFile(step.to)) failed.push_back(err.text());
    }
    done = "An earlier run in " + folder +
           " was stopped after it had finished: its import file was put in place.";
  } else {
    // Everything is looked at before anything moves: a step that cannot
    // be undone (its render folder holds a file of that name again) stops
    // the recovery with the tree as it found it.
    std::vector<const JournalStep*> undo;
    std::unordered_set<std::string> freed;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->kind != JournalStep::kMove) continue;
      if (Look(platform, *it, &failed) != Stand::kToMoveBack) continue;
      FileIdentity source;
      const Error at_source = platform.Identify(it->from, &source);
      // A move cut short between a link and the removal of the old name
      // leaves the file under both names.
      if (at_source.not_found() || SameEntry(source, it->id)) {
        undo.push_back(&*it);
        freed.insert(it->to);
      } else {
        failed.push_back("rename " + it->to + " " + it->from + ": a file is there already");
      }
    }
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->kind != JournalStep::kAside) continue;
      if (Look(platform, *it, &failed) != Stand::kToMoveBack) continue;
      if (pathExists(platform, it->from) && freed.count(it->from) == 0) {
        failed.push_back("rename " + it->to + " " + it->from + ": a file is there already");
      } else {
        undo.push_back(&*it);
      }
    }
    size_t moved = 0;
    if (failed.empty()) {
      const std::string temp = importTempPath(platform, folder);
      if (pathExists(platform, temp)) {
        if (Error err = platform.RemoveFile(temp)) failed.push_back(err.text());
      }
      // The moves first, newest first, then the set-aside files: their
      // names are the moves' targets.
      for (const JournalStep* step : undo) {
        FileIdentity source;
        Error err;
        if (step->kind == JournalStep::kMove && !platform.Identify(step->from, &source) &&
            SameEntry(source, step->id)) {
          err = platform.RemoveFile(step->to);
        } else {
          err = platform.RenameNoReplace(step->to, step->from);
        }
        if (err) {
          failed.push_back(err.text());
        } else if (step->kind == JournalStep::kMove) {
          ++moved;
        }
      }
    }
    done = "An earlier run in " + folder + " was stopped before it finished: its ";
    AppendUint(&done, moved);
    done += " media files were moved back.";
  }
  // What was put right is on the disk before the journal that tells what to
  // put right is emptied: the names given back or removed in the upload
  // folder, and those moved back into the render folders.
  if (failed.empty() && !steps.empty()) {
    std::set<std::string> folders = {folder};
    for (const JournalStep& step : steps) {
      if (commit == nullptr && step.kind == JournalStep::kMove) {
        const std::string dir = SplitPath(platform, step.from).dir;
        folders.insert(dir.empty() ? "." : dir);
      }
    }
    for (const std::string& f : folders) {
      if (Error err = platform.SyncFolder(f)) failed.push_back(err.text());
    }
  }
  if (!failed.empty()) {
    std::string body = "Could not finish an earlier run in " + folder + ":";
    for (const std::string& line : failed) body.append("\n").append(line);
    message(platform, "Error", body);
    platform.Exit(1);
  }
  if (!steps.empty()) platform.PrintLine(done);
  if (!earlier.empty()) {
    if (Error err = journal.Clear()) {
      message(platform, "Error", err.text());
      platform.Exit(1);
    }
  }
}
