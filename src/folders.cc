// Folders held open for a run.
#include "folders.h"

#include <algorithm>
#include <utility>

Error Folders::Reach(const std::string& path, const Folder** folder, std::string* name) {
  const size_t base = BaseOffset(platform_, path);
  const std::string_view dir(path.data(), base);
  name->assign(path, base);
  // The media files of an export mostly share their folder: the last one
  // reached is asked first.
  auto it = last_ != held_.end() && last_->first == dir ? last_ : held_.find(std::string(dir));
  if (it == held_.end()) {
    Held held;
    // Named without the separator that ends the folder part, as the
    // notices name folders.
    const std::string shown = FolderPath(platform_, dir);
    held.error =
        platform_.OpenFolder(nullptr, shown.empty() ? "." : shown, false, &held.folder, nullptr);
    it = held_.emplace(std::string(dir), std::move(held)).first;
  }
  last_ = it;
  *folder = it->second.folder.get();
  if (it->second.error) return Error(it->second.error);
  return Error();
}

std::vector<std::string> Folders::Gone() {
  std::vector<std::string> gone;
  for (const auto& [dir, held] : held_) {
    if (held.folder != nullptr && !StillNames(platform_, held.folder->path(), *held.folder)) {
      gone.push_back(held.folder->path());
    }
  }
  std::sort(gone.begin(), gone.end());
  return gone;
}

bool StillNames(Platform& platform, const std::string& path, const Folder& folder) {
  std::unique_ptr<Folder> now;
  // Only what the system says is there, or is not, decides: an open that
  // fails otherwise (no permission) cannot say the folder went.
  if (Error err = platform.OpenFolder(nullptr, path, false, &now, nullptr)) return !err.not_found();
  return !now->identity().known() || !folder.identity().known() ||
         SameEntry(now->identity(), folder.identity());
}
