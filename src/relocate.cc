// Media relocation with rollback.
#include "relocate.h"

#include <unordered_set>
#include <utility>

#include "notice.h"
#include "unicode_lower.h"

void execute(const UndoList& undo) {
  for (const auto& action : undo) action();
}

void checkRollback(Platform& platform, const Error& err, const UndoList& undo) {
  if (!err) return;
  execute(undo);
  check(platform, err);
}

namespace {

// A base name that names no file inside the folder: the move would take a
// whole folder along, or reach outside the upload folder.
bool IsInvalidBaseName(const std::string& base) {
  return base.empty() || base == "." || base == "..";
}

}  // namespace

std::vector<TorvaneShot> relocateShots(Platform& platform,
                                       const std::vector<torvane::SourceShot>& sources,
                                       const std::string& folder) {
  std::vector<TorvaneShot> shots;
  shots.reserve(sources.size());
  std::vector<std::string> targets;
  targets.reserve(sources.size());
  // Names taken so far, lower-cased: on a file system that ignores letter
  // case two names that differ only in case are one target, and the second
  // move would replace the first file.
  std::unordered_set<std::string> taken;

  // Every name is settled before the first move. Refusing a repeated name
  // only when its turn came would be too late: an earlier move may already
  // have replaced the later shot's file at the shared target, and undoing
  // that move would not bring the file back.
  for (const torvane::SourceShot& source : sources) {
    std::string base = splitPath(platform, source.OutputFile).base;
    if (IsInvalidBaseName(base)) {
      message(platform, "Error", "Found invalid filename (%s). This is unsupported.",
              source.OutputFile);
      platform.Exit(1);
    }
    if (!taken.insert(LowerUnicode(base)).second) {
      message(platform, "Error", "Found duplicate filenames (%s). This is unsupported.", base);
      platform.Exit(1);
    }
    targets.push_back(joinPath(platform, folder, base));
    shots.push_back(TorvaneShot{std::move(base), source});
  }

  UndoList undo;
  undo.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string& from = sources[i].OutputFile;
    const std::string& to = targets[i];
    if (from == to) continue;
    checkRollback(platform, platform.RenameFile(from, to), undo);
    undo.push_back([&platform, newPath = to, oldPath = from] {
      // A failed undo leaves the file in the upload folder; the remaining
      // undo actions must still run, so the outcome is not looked at.
      (void)platform.RenameFile(newPath, oldPath);
    });
  }
  return shots;
}
