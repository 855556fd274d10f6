// Test-folder clean-up on Windows, through the wide API on \\?\ paths:
// std::filesystem of MinGW cannot walk paths longer than 260 characters.
#include <windows.h>

#include "platform/win32_text.h"
#include "testing/remove_tree.h"

namespace {

void RemoveTreeW(const std::wstring& dir) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = dir + L"\\" + name;
      SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTreeW(child);
      } else {
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  RemoveDirectoryW(dir.c_str());
}

}  // namespace

void RemoveTree(const std::string& path) {
  std::wstring wide;
  if (win32::ExtendedPath(path, &wide) == 0) RemoveTreeW(wide);
}
