// Recovery from the journal of a run that was stopped.
#include "recover.h"

#include <set>
#include <vector>

#include "base/strconv.h"
#include "journal.h"
#include "notice.h"
#include "relocate.h"

std::string importTempPath(Platform& platform, const std::string& folder) {
  return JoinPath(platform, folder, platform.OwnPrefix() + "import.tmp");
}

namespace {

bool IsThere(Platform& platform, const std::string& path) { return pathExists(platform, path); }

// Gives a moved file back to its render folder. Returns true when it was
// moved back now; nothing to do when it is not at its target (never moved,
// or moved back already).
bool UndoMove(Platform& platform, const JournalStep& step, std::vector<std::string>* failed) {
  FileIdentity now;
  const Error there = platform.Identify(step.to, &now);
  if (there || !StillTheFile(step.id, now)) {
    if (IsThere(platform, step.from)) return false;
    failed->push_back(there ? there.text()
                            : "rename " + step.to + " " + step.from +
                                  ": the file there is not the one the run moved");
    return false;
  }
  // A move cut short between a link and the removal of the old name leaves
  // the file under both: the new name goes.
  FileIdentity source;
  if (!platform.Identify(step.from, &source) && SameEntry(source, now)) {
    if (Error err = platform.RemoveFile(step.to)) failed->push_back(err.text());
    return true;
  }
  if (Error err = platform.RenameNoReplace(step.to, step.from)) {
    failed->push_back(err.text());
    return false;
  }
  return true;
}

void UndoAside(Platform& platform, const JournalStep& step, std::vector<std::string>* failed) {
  FileIdentity now;
  const Error there = platform.Identify(step.to, &now);
  if (there) {
    // Never set aside, or given back already.
    if (!IsThere(platform, step.from)) failed->push_back(there.text());
    return;
  }
  if (!StillTheFile(step.id, now)) {
    // Never set aside: the name was found taken when it was tried, and the
    // file is still where it was.
    FileIdentity source;
    if (!platform.Identify(step.from, &source) && StillTheFile(step.id, source)) return;
    failed->push_back("rename " + step.to + " " + step.from +
                      ": the file there is not the one the run set aside");
    return;
  }
  if (Error err = platform.RenameNoReplace(step.to, step.from)) failed->push_back(err.text());
}

}  // namespace

void recoverEarlierRun(Platform& platform, const std::string& folder, Journal& journal,
                       std::string_view earlier) {
  const std::vector<JournalStep> steps = ReadJournal(earlier);
  const JournalStep* commit = nullptr;
  for (const JournalStep& step : steps) {
    if (step.kind == JournalStep::kCommit) commit = &step;
  }
  std::vector<std::string> failed;
  std::string done;
  if (commit != nullptr) {
    // The import file was complete: the run is finished, not undone.
    if (IsThere(platform, commit->from)) {
      if (Error err = platform.PlaceFile(commit->from, commit->to)) failed.push_back(err.text());
    }
    for (const JournalStep& step : steps) {
      if (step.kind != JournalStep::kAside || !IsThere(platform, step.to)) continue;
      if (Error err = platform.RemoveFile(step.to)) failed.push_back(err.text());
    }
    done = "An earlier run in " + folder +
           " was stopped after it had finished: its import file was put in place.";
  } else {
    const std::string temp = importTempPath(platform, folder);
    if (IsThere(platform, temp)) {
      if (Error err = platform.RemoveFile(temp)) failed.push_back(err.text());
    }
    // Every move back before any set-aside file gets its name back: those
    // names are the moves' targets.
    size_t moved = 0;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->kind == JournalStep::kMove && UndoMove(platform, *it, &failed)) ++moved;
    }
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->kind == JournalStep::kAside) UndoAside(platform, *it, &failed);
    }
    done = "An earlier run in " + folder + " was stopped before it finished: its ";
    AppendUint(&done, moved);
    done += " media files were moved back.";
  }
  // What was put right is on the disk before the journal that tells what to
  // put right is emptied: the names given back or removed in the upload
  // folder, and those moved back into the render folders.
  if (!steps.empty()) {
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
