// Runs a program to its end with its standard output and standard error
// captured, for the end-to-end tests.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs program with args (UTF-8) in folder cwd. On POSIX, extra_path is put in
// front of PATH for the child; on Windows the program's own folder is searched
// first anyway.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::string& extra_path);

// For the rest of a scope, this process runs in folder cwd with PATH set to
// path; both come back when it ends. For tests of how programs are found.
class ScopedSearchSetting {
 public:
  ScopedSearchSetting(const std::string& cwd, const std::string& path);
  ~ScopedSearchSetting();
  ScopedSearchSetting(const ScopedSearchSetting&) = delete;
  ScopedSearchSetting& operator=(const ScopedSearchSetting&) = delete;

  // False when the folder or PATH could not be set.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  std::string old_cwd_;
  std::string old_path_;
  bool had_path_ = false;
};
