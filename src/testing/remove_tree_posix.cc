// Test-folder clean-up on POSIX systems.
#include <filesystem>

#include "testing/remove_tree.h"

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path), ec);
}
