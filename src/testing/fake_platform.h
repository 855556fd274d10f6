// A platform for tests. File operations go to the real file system (so the
// fake cannot drift from the real contract) and every call is logged; any
// call can be told to fail. Notices, standard output and error, process
// starts, the clock and the exit are captured instead of reaching the
// outside world.
//
// The folders it opens are its own Folder objects, each holding the real
// platform's handle and named by the fake's path rules; a Folder the real
// platform opened is taken as well.
//
// What the log says of each call, by the kind it is failed and counted as:
//   open <path>          OpenFolder (kOpen); where create is asked, nothing
//   mkdir <path>         is at the name and its folder is there (the call
//                        makes it), also mkdir after it (kMkdir): failing
//                        kMkdir fails the call before anything is made
//   stat <path>          Look for a media file, or by a path (kStat)
//   identify <path>      Look at an entry in a folder (kIdentify)
//   list <folder>        List (kList)
//   rename <from> <to>   Rename (kRename), except:
//   aside <from>         a rename to a set-aside name, <prefix><digits>.old
//                        with prefix ".t2p-" or "~t2p-" (kAside); the name
//                        it took goes to asides
//   place <from> <to>    a rename that may replace, of a file whose name
//                        ends "import.tmp" (kPlace)
//   remove <path>        Remove of a file or empty folder (kRemove)
//   rmdir <path>         Remove of only an empty folder (kRmdir)
//   write <shown>        WriteFile, named by the file it stands in for (kWrite)
//   read <path>          MapFile (kRead)
//   sync <folder>        SyncFolder (kSync)
//   lock <folder>        LockJournal (kLock)
//   journal <op> <path>  the journal's append, sync, clear, read, remove (kJournal)
//   start <program> <args...>, notice <Title>|<Body>, stderr <bytes>,
//   progress <text>, exit <code>
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/platform_wrapper.h"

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
  kRmdir,    // removing an empty folder
  kOpen,     // opening a folder
};
// The word a kind is logged and counted under.
const char* OpName(FakeOp op);

class FakePlatform : public PlatformWrapper {
 public:
  explicit FakePlatform(Platform& real = SystemPlatform());
  // A fake over another fake is made with the constructor above; a copy
  // would share nothing with the original and fail nothing it was told to.
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // Makes the nth call (counted from 1) of op fail. Without a text the
  // error reads "<op> <operands>: injected failure".
  void FailCall(FakeOp op, int nth, std::string text = "");

  // Makes a look at path (the exact text: JoinPath of the folder's path
  // and the name) answer identity, as a file system that folds two names
  // into one file would; a folder opened by that path tells it too.
  void SetIdentity(const std::string& path, const FileIdentity& identity) {
    identities_[path] = identity;
  }

  // Makes the file operations take path (the exact text) for other, as a
  // file system that folds two spellings into one name does. Where other
  // is in the same folder, the real call goes to that folder's handle
  // with other's name.
  void Alias(const std::string& path, const std::string& other) { aliases_[path] = other; }

  // Every call in order, e.g. "rename a b", "notice Title|Body", "exit 1".
  std::vector<std::string> log;
  std::vector<Notice> notices;
  std::string out;                                // standard output, each write at once
  std::vector<std::vector<std::string>> started;  // program, then arguments
  std::vector<std::string> asides;                // the paths files were set aside as
  // The targets of renames whose caller vouched that they were free
  // (Replace::kNeverKnownFree).
  std::vector<std::string> vouched;
  LocalTime now{2026, 12, 14, 9, 5};
  // Whose path rules apply (the platform's WindowsPaths); the real
  // system's unless set.
  bool& windows_paths{windows_paths_};

  // --- Folders and files ---------------------------------------------------
  Error OpenFolder(const Folder* parent, const std::string& name, bool create,
                   std::unique_ptr<Folder>* folder, bool* made) override;
  // The identity comes from SetIdentity where it was given one.
  Error Look(const Folder* folder, const std::string& name, FileIdentity* identity,
             LookFor what = LookFor::kEntry) override;
  Error List(const Folder& folder, std::vector<std::string>* names) override;
  Error Rename(const Folder& from, const std::string& from_name, const Folder& to,
               const std::string& to_name, Replace replace, FileIdentity* moved) override;
  Error Remove(const Folder& folder, const std::string& name, bool is_folder) override;
  Error WriteFile(const Folder& folder, const std::string& name, const std::string& shown,
                  const std::function<Error(FileSink&)>& produce,
                  const std::function<void(uint64_t)>& progress) override;
  Error MapFile(const Folder* folder, const std::string& name,
                std::unique_ptr<FileBytes>* file) override;
  Error SyncFolder(const Folder& folder) override;
  Error LockJournal(const Folder& folder, const std::string& name,
                    std::unique_ptr<Journal>* journal, unsigned long long* size,
                    FileFacts* facts) override;
  // What KeepsFileNumbers answers: the real file system's answer when unset.
  int keeps_file_numbers = -1;
  bool KeepsFileNumbers(const Folder& folder) override;
  // False for a file system that refuses to remove a file while it is open
  // (a share): Remove of an open journal then fails.
  bool removes_open_files = true;
  // The journals open now, by path; public for the fake's journal.
  std::set<std::string> open_journals;
  // Under POSIX rules on a Windows system, the absolute form is written with
  // slashes, which Windows takes as well, so that the rules split it.
  Error AbsolutePath(const std::string& path, std::string* absolute) override;

  // --- The process -----------------------------------------------------------
  std::vector<std::string> Args(int argc, char** argv) override;
  [[noreturn]] void Exit(int code) override;
  // Captured in started, after what standard output holds back.
  Error StartProcess(const std::string& program, const std::vector<std::string>& args) override;
  // The machine and process as machine and process_tag say; a process runs
  // when its tag is in running. Each fake is a process of its own.
  std::string machine = "workstation";
  std::string process_tag;
  std::set<std::string> running;
  const Self& Whoami() override;
  bool ProcessRunning(const std::string& tag) override { return running.count(tag) != 0; }
  LocalTime Now() override { return now; }
  void ReleaseFreedMemory() override {}

  // The log entries that start with prefix, e.g. "rename ".
  std::vector<std::string> Calls(const std::string& prefix) const;

  // The log without the calls that only look (opening a folder, status,
  // identity, listing): what the run did, in order.
  std::vector<std::string> Effects() const;

  // --- The console -----------------------------------------------------------
  // Each write to standard error but progress, without its last line feed,
  // each also logged as "stderr <bytes>": a line (PrintLine), or a notice
  // printed, "Title\nBody" (PrintNotice, and ShowNotice where no box).
  std::vector<std::string> err_lines;

  // Logged "notice Title|Body" and kept in notices; a box is always shown.
  bool ShowBox(std::string_view title, std::string_view body) override;
  void Write(Stream stream, std::string_view bytes) override;

 private:
  class FakeFolder;
  // Where a call about name in folder goes on the real platform, aliases
  // applied: the real folder (nullptr for a path) and the name there.
  struct Target {
    const Folder* folder = nullptr;
    std::string name;
    std::string path;              // the real entry's path
    std::unique_ptr<Folder> held;  // an aliased folder opened for the call
  };
  Target Resolve(const Folder* folder, const std::string& name);
  // The real platform's handle of a folder the fake was given.
  static const Folder& RealFolder(const Folder& folder);
  // True when an OpenFolder with create at target would make the folder:
  // nothing is there, and the folder to hold it is.
  bool WouldMake(const Target& target);
  // The path texts name an entry by.
  std::string PathOf(const Folder* folder, const std::string& name) const;

  // Logs the call and returns the injected failure, if this call has one.
  Error Enter(const std::string& op, const std::string& operands);

  Platform& real_;
  Self self_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::map<int, std::string>> failures_;
  std::map<std::string, FileIdentity> identities_;
  std::map<std::string, std::string> aliases_;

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

  bool Interrupted() override;

  // --- A terminal --------------------------------------------------------
  // What StderrIsTerminal answers.
  bool terminal = false;
  // The monotonic clock: clock_ms, moved on by ms_per_call with each file
  // operation, as on a share where every one takes that long.
  unsigned long long clock_ms = 0;
  unsigned long long ms_per_call = 0;
  // Each progress text shown, in order; also logged as "progress <text>".
  // The bytes that blank the line are neither.
  std::vector<std::string> progress;

  bool StderrIsTerminal() override { return terminal; }
  unsigned long long MonotonicMs() override { return clock_ms + ms_per_call * calls_; }
  // A pause moves the clock on at once, after what another machine does
  // meanwhile (when given).
  std::function<void()> meanwhile;
  void Pause(unsigned ms) override {
    clock_ms += ms;
    if (meanwhile) meanwhile();
  }

  // --- A share -------------------------------------------------------------
  // Journals are locked as on a share through a client that passes no lock
  // to the server: their facts say the lock may stay on this machine.
  bool locks_stay_local = false;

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
// ...", or for a stop printed, logged "stderr Title\nBody") and logged
// "exit 1", and 1 is returned.
int ExitCodeOf(FakePlatform& fake, const std::function<Error()>& run);
