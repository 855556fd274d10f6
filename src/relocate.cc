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

// The name under which the file system knows base: letter case does not
// count, and Windows drops trailing dots and blanks from a name, so
// "a.mov." and "a.mov" are one file there.
std::string NameKey(const Platform& platform, const std::string& base) {
  std::string key = LowerUnicode(base);
  if (platform.WindowsPaths()) {
    while (!key.empty() && (key.back() == '.' || key.back() == ' ')) key.pop_back();
  }
  return key;
}

// A base name that names no file inside the folder: the move would take a
// whole folder along, or reach outside the upload folder. With Windows rules
// a name of only dots and blanks names the folder itself.
bool IsInvalidBaseName(const std::string& base, const std::string& key) {
  return base.empty() || base == "." || base == ".." || key.empty();
}

}  // namespace

std::vector<TorvaneShot> relocateShots(Platform& platform, std::vector<torvane::SourceShot> sources,
                                       const std::string& folder, const std::string& reservedName) {
  std::vector<TorvaneShot> shots;
  shots.reserve(sources.size());
  std::vector<std::string> targets;
  targets.reserve(sources.size());
  // Names taken so far, lower-cased: on a file system that ignores letter
  // case two names that differ only in case are one target, and the second
  // move would replace the first file.
  std::unordered_set<std::string> taken;
  // The import file will be written into the same folder: a media file of
  // that name would be replaced by it.
  if (!reservedName.empty()) taken.insert(NameKey(platform, reservedName));

  // Every name is settled before the first move. Refusing a repeated name
  // only when its turn came would be too late: an earlier move may already
  // have replaced the later shot's file at the shared target, and undoing
  // that move would not bring the file back.
  for (torvane::SourceShot& source : sources) {
    std::string base = splitPath(platform, source.OutputFile).base;
    std::string key = NameKey(platform, base);
    if (IsInvalidBaseName(base, key)) {
      message(platform, "Error", "Found invalid filename (%s). This is unsupported.",
              source.OutputFile);
      platform.Exit(1);
    }
    if (!taken.insert(std::move(key)).second) {
      message(platform, "Error", "Found duplicate filenames (%s). This is unsupported.", base);
      platform.Exit(1);
    }
    targets.push_back(joinPath(platform, folder, base));
    shots.push_back(TorvaneShot{std::move(base), std::move(source)});
  }

  UndoList undo;
  undo.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string& from = shots[i].SourceShot.OutputFile;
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
