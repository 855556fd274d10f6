// Test folders through std::filesystem, which handles long and non-ASCII
// paths on every system the tests run on.
#include "testing/temp_dir.h"

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include "testing/remove_tree.h"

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
  fs::path base =
      fs::temp_directory_path() / ("t2p-" + std::to_string(rd()) + "-" + std::to_string(counter++));
  fs::create_directories(base);
  path_ = ToUtf8(fs::weakly_canonical(base));
}

TempDir::~TempDir() { RemoveTree(path_); }

std::string TempDir::Sub(const std::string& relative) const {
  const std::u8string u8(relative.begin(), relative.end());
  const std::u8string base(path_.begin(), path_.end());
  return ToUtf8(fs::path(base) / fs::path(u8));
}
