// A platform for tests. File operations go to the real file system (so the
// fake cannot drift from the real contract) and every call is logged; any
// call can be told to fail. Notices, standard output, process starts, the
// clock and the exit are captured instead of reaching the outside world.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

// Thrown by a FakePlatform told to die at a call, as a killed process or a
// power cut ends a run: no undo, no notice, no exit code.
struct FakeKill {};

struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

// The kinds of call a fake can be told to fail; each is logged under its
// name ("rename a b"): a misspelt kind does not compile.
enum class FakeOp {
  kStat,
  kRead,
  kWrite,
  kMkdir,
  kRemove,
  kRename,
  kAside,
  kIdentify,
  kList,
  kStart,
  kLock,     // taking the journal's lock
  kJournal,  // appending to, flushing, emptying or removing the journal
  kPlace,    // putting a written file in place
  kSync,     // flushing a folder
  kListed,   // asking for the name the folder lists an entry under
  kRmdir,    // removing an empty folder
};
// The word a kind is logged and counted under.
const char* OpName(FakeOp op);

class FakePlatform : public Platform {
 public:
  explicit FakePlatform(Platform& real = SystemPlatform());
  // A fake over another fake is made with the constructor above; a copy
  // would share nothing with the original and fail nothing it was told to.
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Makes the nth call (counted from 1) of op fail; both kinds of rename
  // count as kRename. Without a text the error reads "<op> <path>: injected
  // failure".
  void FailCall(FakeOp op, int nth, std::string text = "");

  // Makes Identify answer identity for path (the exact text), as a file
  // system that folds two names into one file would.
  void SetIdentity(const std::string& path, const FileIdentity& identity) {
    identities_[path] = identity;
  }

  // Makes the file operations take path (the exact text) for other, as a
  // file system that folds two spellings into one name does.
  void Alias(const std::string& path, const std::string& other) { aliases_[path] = other; }

  // Every call in order, e.g. "rename a b", "notice Title|Body", "exit 1".
  std::vector<std::string> log;
  std::vector<Notice> notices;
  std::string out;                                // standard output
  std::vector<std::vector<std::string>> started;  // program, then arguments
  std::vector<std::string> asides;                // the names files were set aside as
  LocalTime now{2026, 12, 14, 9, 5};
  bool windows_paths;

  std::vector<std::string> Args(int argc, char** argv) override;
  void ShowNotice(std::string_view title, std::string_view body) override;
  void PrintLine(std::string_view line) override;
  void WriteStdout(std::string_view bytes) override;
  [[noreturn]] void Exit(int code) override;
  bool WindowsPaths() const override { return windows_paths; }
  Error Stat(const std::string& path) override;
  // Logged and counted as a status call ("stat <path>"); the identity comes
  // from SetIdentity where it was given one.
  Error Look(const std::string& path, FileIdentity* identity) override;
  Error ReadFile(const std::string& path, std::string* contents) override;
  Error WriteFileWith(const std::string& path, const std::function<Error(FileSink&)>& produce,
                      const std::function<void(uint64_t)>& progress) override;
  Error WriteTemp(const std::string& temp, const std::string& path,
                  const std::function<Error(FileSink&)>& produce,
                  const std::function<void(uint64_t)>& progress) override;
  Error PlaceFile(const std::string& temp, const std::string& path) override;
  Error SyncFolder(const std::string& folder) override;
  std::string OwnPrefix() const override { return real_.OwnPrefix(); }
  Error LockJournal(const std::string& path, std::unique_ptr<Journal>* journal,
                    unsigned long long* size) override;
  // The machine and process as machine and process_tag say; a process runs
  // when its tag is in running. Each fake is a process of its own.
  std::string machine = "workstation";
  std::string process_tag;
  std::set<std::string> running;
  const std::string& MachineName() override { return machine; }
  const std::string& ProcessTag() override { return process_tag; }
  bool ProcessRunning(const std::string& tag) override { return running.count(tag) != 0; }
  // What KeepsFileNumbers answers: the real file system's answer when unset.
  int keeps_file_numbers = -1;
  bool KeepsFileNumbers(const std::string& folder) override {
    return keeps_file_numbers < 0 ? real_.KeepsFileNumbers(folder) : keeps_file_numbers != 0;
  }
  // False for a file system that refuses to remove a file while it is open
  // (a share): RemoveFile of an open journal then fails.
  bool removes_open_files = true;
  // The journals open now, by path; public for the fake's journal.
  std::set<std::string> open_journals;
  // Under POSIX rules on a Windows system, the absolute form is written with
  // slashes, which Windows takes as well, so that the rules split it.
  Error AbsolutePath(const std::string& path, std::string* absolute) override;
  Error ListedName(const std::string& path, std::string* name) override;
  using Platform::MakeDirs;
  Error MakeDirs(const std::string& path, std::vector<std::string>* made) override;
  Error RemoveFolder(const std::string& path) override;
  Error RemoveFile(const std::string& path) override;
  Error RenameFile(const std::string& from, const std::string& to) override;
  using Platform::RenameNoReplace;
  Error RenameNoReplace(const std::string& from, const std::string& to,
                        FileIdentity* moved) override;
  Error SetAside(const std::string& path, const char* op, std::string* aside) override;
  Error Identify(const std::string& path, FileIdentity* identity) override;
  Error ListFolder(const std::string& folder, std::vector<std::string>* names) override;
  Error StartProcess(const std::string& program, const std::vector<std::string>& args) override;
  // Starts what the system of windows_paths would, captured in started.
  Error RevealFile(const std::string& path) override {
    const Command command = RevealCommand(windows_paths, path);
    return StartProcess(command.program, command.args);
  }
  LocalTime Now() override { return now; }

  // The log entries that start with prefix, e.g. "rename ".
  std::vector<std::string> Calls(const std::string& prefix) const;

  // The log without the calls that only look (status, identity, listing):
  // what the run did, in order.
  std::vector<std::string> Effects() const;

  // Lines written to standard error by PrintLine, each also logged as
  // "stderr <line>".
  std::vector<std::string> err_lines;

 private:
  // Logs the call and returns the injected failure, if this call has one.
  Error Enter(const std::string& op, const std::string& operands);

  Platform& real_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::map<int, std::string>> failures_;
  std::map<std::string, FileIdentity> identities_;
  std::map<std::string, std::string> aliases_;

  const std::string& Resolve(const std::string& path) const {
    auto it = aliases_.find(path);
    return it == aliases_.end() ? path : it->second;
  }

  // --- Interruption and exhausted memory ---------------------------------
 public:
  // Interrupted() answers true from the nth entry of log on (counted from
  // 1; asking Interrupted() is not logged), i.e. during and after that call.
  // The real platform's flag is never asked.
  void InterruptAtCall(int n) { interrupt_at_ = n; }
  // Makes the nth call (counted from 1, shared with FailCall's count) of op
  // throw std::bad_alloc after it is logged, as when memory runs out there.
  void FailAllocAtCall(FakeOp op, int nth) { alloc_failures_[OpName(op)].insert(nth); }

  // --- Kill and power cut -------------------------------------------------
  // Throws FakeKill at the nth entry of log (counted from 1), before that
  // call does anything: the process is killed there. Every change made so
  // far stays, and the journal's lock goes, as the system drops it.
  void KillAtCall(int n) { kill_at_ = n; }

  // Runs act when the nth entry of log is made, before that call does
  // anything: another process's turn.
  void AtCall(int n, std::function<void()> act) {
    act_at_ = n;
    act_ = std::move(act);
  }

  // After a kill: the power went too. Of the changes that no flush covers
  // yet (a file's bytes since its flush; a name made, removed or renamed
  // since its folder's flush), the first keep survive and the rest are
  // undone, newest first, as a journaling file system commits in order.
  // Folders made are not counted: they stay.
  void CutPower(size_t keep);
  // How many changes no flush covers yet.
  size_t Unflushed() const;

  // Records a change to the tree for CutPower: dataFile is the file whose
  // bytes changed, nameFolder the folder whose names changed (either may be
  // empty); revert undoes it. Public for the fake's journal.
  void Changed(const std::string& dataFile, const std::string& nameFolder,
               std::function<void()> revert);
  // A flush of the file's bytes, or of the folder's names.
  void FlushedData(const std::string& file);
  void FlushedNames(const std::string& folder);
  // The folder of path, as the flushes name it: one name for every spelling.
  std::string FolderOf(const std::string& path) const;
  Platform& real() { return real_; }

  // Notices that went to standard error only, in order; each is also logged
  // as "stderr-notice Title|Body".
  std::vector<Notice> stderr_notices;

  bool Interrupted() override;
  void PrintNotice(std::string_view title, std::string_view body) override;

  // --- A terminal --------------------------------------------------------
  // What StderrIsTerminal answers.
  bool terminal = false;
  // The monotonic clock: clock_ms, moved on by ms_per_call with each file
  // operation, as on a share where every one takes that long.
  unsigned long long clock_ms = 0;
  unsigned long long ms_per_call = 0;
  // Each progress text shown, in order; also logged as "progress <text>".
  std::vector<std::string> progress;
  // Lines written to the terminal; also logged as "terminal <line>".
  std::vector<std::string> terminal_lines;

  bool StderrIsTerminal() override { return terminal; }
  unsigned long long MonotonicMs() override { return clock_ms + ms_per_call * calls_; }
  void ShowProgress(std::string_view text) override;
  void WriteTerminalLine(std::string_view line) override;

 private:
  unsigned long long calls_ = 0;
  int interrupt_at_ = 0;
  int kill_at_ = 0;
  int act_at_ = 0;
  std::function<void()> act_;
  std::map<std::string, std::set<int>> alloc_failures_;
  struct Change {
    std::string dataFile;
    std::string nameFolder;
    std::function<void()> revert;
    bool covered = false;
  };
  std::vector<Change> changes_;
};

// How a run through fake ends, as the entry ends it: -1 when it returned
// no failure; otherwise the failure is told (the notice, logged "notice
// ...", or "stderr-notice ..." for a stop) and logged "exit 1", and 1 is
// returned.
int ExitCodeOf(FakePlatform& fake, const std::function<Error()>& run);
