// Test folders through std::filesystem, which handles long and non-ASCII
// paths on every system the tests run on.
#include "testing/temp_dir.h"

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {
std::string ToUtf8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
}  // namespace

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  fs::path base = fs::temp_directory_path() /
                  ("t2p-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  fs::create_directories(base);
  path_ = ToUtf8(fs::weakly_canonical(base));
}

TempDir::~TempDir() {
  std::error_code ec;
  const std::u8string u8(path_.begin(), path_.end());
  // Read-only files left by a test must not stop the clean-up.
  for (auto it = fs::recursive_directory_iterator(fs::path(u8), ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ec);
  }
  fs::remove_all(fs::path(u8), ec);
}

std::string TempDir::Sub(const std::string& relative) const {
  const std::u8string u8(relative.begin(), relative.end());
  const std::u8string base(path_.begin(), path_.end());
  return ToUtf8(fs::path(base) / fs::path(u8));
}
