// A fresh folder for one test on the real file system, removed afterwards.
#pragma once

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's path, in the native form of the system.
  const std::string& path() const { return path_; }
  // path() joined with a relative name by the native rules.
  std::string Sub(const std::string& relative) const;

 private:
  std::string path_;
};
