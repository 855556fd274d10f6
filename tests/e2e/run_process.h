// Runs a program with its standard output and standard error captured, for
// the end-to-end tests: to its end, or started, acted on while it runs
// (interrupted), then waited for.
#pragma once

#include <string>
#include <vector>

struct ProcessResult {
  int exit_code = -1;
  // Ended by the test after the time it was given, as it had not ended.
  bool hung = false;
  std::string out;
  std::string err;
  // POSIX: the most memory the child held at once (its peak resident set),
  // in kilobytes; 0 where it is not known.
  long peak_memory_kb = 0;
};

struct ProcessOptions {
  // POSIX: the child's address-space limit (RLIMIT_AS) in bytes; 0 for none.
  unsigned long long address_space_limit = 0;
  // Windows: the child gets a process group of its own on a console shared
  // with the test, so that InterruptProcess reaches it alone. The test
  // process itself then ignores Ctrl+C.
  bool interruptible = false;
  // Standard error goes to the same file as standard output, as under
  // "2>&1", and ends up in ProcessResult::out: the order of the two shows.
  bool errors_with_output = false;
};

// A child started by StartProcess and not waited for yet.
struct ChildProcess {
  long pid = -1;
  void* handle = nullptr;  // Windows: the process handle
  void* out = nullptr;     // Windows: the handles of the capture files
  void* err = nullptr;
  std::string out_path, err_path;  // err_path is empty when it goes with out
};

// Starts program with args (UTF-8) in folder cwd. On POSIX, extra_path is put
// in front of PATH for the child; on Windows the program's own folder is
// searched first anyway. The child starts with the default action for every
// stop signal, whatever the test runner ignores.
ChildProcess StartProcess(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, const std::string& extra_path,
                          const ProcessOptions& options = {});

// Asks the child to stop as an operator would. POSIX: sends signal sig.
// Windows: sends Ctrl+C to the child's process group (sig is not used),
// which needs options.interruptible; Wine delivers no Ctrl+Break.
bool InterruptProcess(const ChildProcess& child, int sig);

// Ends the child at once, as the task manager's "End task" or kill -9 does:
// nothing of it runs any more.
bool KillProcess(const ChildProcess& child);

// Waits for the child's end and collects what it wrote. With a time limit
// (milliseconds, 0 for none) a child still running then is killed and the
// result marked hung: a guard against a test that would never end.
ProcessResult WaitProcess(ChildProcess& child, int time_limit_ms = 0);

// StartProcess, then WaitProcess.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::string& extra_path,
                         const ProcessOptions& options = {}, int time_limit_ms = 0);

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
