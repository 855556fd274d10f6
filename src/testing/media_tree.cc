// The tree census of the fault tests.
#include "testing/media_tree.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {
// Takes stock of a folder tree by walking it with std::filesystem. Roots go in through FsPath, and
// the names found come back through ToUtf8, with forward slashes on every system, and Below, which
// cuts the root off. MediaContents is built on FilesIn, so both see the same files.
std::string ToUtf8(const fs::path& p) {
  std::u8string s = p.generic_u8string();
  return std::string(s.begin(), s.end());
}

// The entry's path below top, with "/". Cut by text: the extended form of
// Windows paths defeats lexically_relative.
std::string Below(const fs::path& top, const fs::path& entry) {
  std::string path = ToUtf8(entry);
  const size_t skip = ToUtf8(top).size();
  // A walk's entries begin with the text of top: with top "/tmp/a", "/tmp/a/x/y.mov" loses 6
  // bytes, then its slash, leaving "x/y.mov".
  path.erase(0, skip);
  while (!path.empty() && path[0] == '/') path.erase(0, 1);
  return path;
}
}  // namespace

fs::path FsPath(const std::string& utf8) {
  std::string s = utf8;
  // "C:/a/b" becomes "\\?\C:\a\b". Windows resolves no relative path in that form, so the path
  // must be absolute.
  if (SystemPlatform().WindowsPaths() && s.rfind("\\\\", 0) != 0) {
    // The extended form takes no slash for a separator, and the tests
    // write paths with slashes too.
    std::replace(s.begin(), s.end(), '/', '\\');
    s = "\\\\?\\" + s;
  }
  // char8_t makes fs::path decode UTF-8 rather than the system's narrow encoding.
  return fs::path(std::u8string(s.begin(), s.end()));
}

size_t EntriesIn(const std::string& folder) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(FsPath(folder)); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

std::map<std::string, std::string> FilesIn(const std::string& root) {
  std::map<std::string, std::string> files;
  const fs::path top = FsPath(root);
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    files[Below(top, it->path())] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

std::multiset<std::string> MediaContents(const std::string& root) {
  std::multiset<std::string> contents;
  for (const auto& [path, bytes] : FilesIn(root)) {
    // Two files with equal bytes count twice, so a duplicate shows up.
    if (!path.ends_with(".xml")) contents.insert(bytes);
  }
  return contents;
}

std::set<std::string> LeftoversIn(const std::string& root) {
  std::set<std::string> names;
  const fs::path top = FsPath(root);
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
       ++it) {
    // Folders are tested too, and only by their last name.
    const std::string name = ToUtf8(it->path().filename());
    if (name.starts_with(".t2p-") || name.starts_with("~t2p-")) {
      names.insert(Below(top, it->path()));
    }
  }
  return names;
}
