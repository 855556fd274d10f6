// The one contract with the operating system. Every effect on the outside
// world (files, notices, standard output, processes, clock, exit) goes
// through a Platform; the conversion logic never calls the system itself.
// One implementation per system is chosen by the build; tests use a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct LocalTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
};

// What makes a file-system entry itself, whatever path names it: the volume
// and the file's number on it (POSIX st_dev and st_ino; on Windows the volume
// serial number and the 128-bit file id, or the file index where the system
// offers no more). Size and modification time come along: they tell a file
// again where the system's numbers cannot.
struct FileIdentity {
  unsigned long long volume = 0;
  unsigned long long high = 0;
  unsigned long long low = 0;
  bool folder = false;
  unsigned long long size = 0;
  long long mtime = 0;  // nanoseconds since the system's epoch
  unsigned links = 0;   // the names the file has; 0 where the system does not say
  // Some drivers answer zero for every file: such an identity tells nothing.
  bool known() const { return volume != 0 || high != 0 || low != 0; }
  bool operator==(const FileIdentity& o) const {
    return volume == o.volume && high == o.high && low == o.low;
  }
};

// True when both identities are known and name one file. An unknown one is
// never "the same file".
inline bool SameEntry(const FileIdentity& a, const FileIdentity& b) {
  return a.known() && b.known() && a == b;
}

// True when a and b, read at the same time, are one file: both known and
// equal, and of one size and modification time, which a second file that
// a system gives the same number does not share.
inline bool OneFile(const FileIdentity& a, const FileIdentity& b) {
  return SameEntry(a, b) && a.size == b.size && a.mtime == b.mtime;
}

// True when now is still the file that was recorded as was: by size and
// modification time, and by the file number too where was has one (a
// journal records one only where the file system keeps it across mounts);
// a folder, whose time changes with its entries, only by number and size.
// The volume is never compared: a device number changes with the port and
// the boot.
inline bool StillTheFile(const FileIdentity& was, const FileIdentity& now) {
  if (was.high != 0 || was.low != 0) {
    // A folder's time changes as entries come and go: its inode number identifies it.
    return was.high == now.high && was.low == now.low && was.size == now.size &&
           (now.folder || was.mtime == now.mtime);
  }
  return !now.folder && was.size == now.size && was.mtime == now.mtime;
}

// The bytes of a file, for one reading from start to end.
class FileBytes {
 public:
  virtual ~FileBytes() = default;
  virtual std::string_view bytes() const = 0;
  // The reader has come to offset and seldom looks back: the memory of the
  // bytes before it may go back to the system. They stay readable.
  virtual void Passed(size_t offset) { (void)offset; }
  // Where the bytes come from the disk only as they are looked at, a file
  // that shrinks meanwhile or a failing disk cannot fail the reading where
  // it stands: the bytes lost read as zeros, and the error shows here once
  // the reading is done ("read <path>: <msg>").
  virtual Error Finish() { return Error(); }
};

// File bytes that were read whole into memory.
class StoredFileBytes final : public FileBytes {
 public:
  std::string_view bytes() const override { return contents; }
  std::string contents;
};

// Where a file's bytes are appended while it is written.
class FileSink {
 public:
  virtual void Append(std::string_view bytes) = 0;

 protected:
  ~FileSink() = default;
};

// A run's hold on its upload folder: a lock that keeps every other run out
// for as long as the object lives (the system drops it when the process
// dies), and the file under it, where the run records its steps so that
// the next run can undo or finish them after a kill or a power cut.
class Journal {
 public:
  // Releases the lock. The file stays unless Remove came first.
  virtual ~Journal() = default;
  // Adds bytes at the end; they are durable only after Sync.
  virtual Error Append(std::string_view bytes) = 0;
  // Makes every byte appended so far durable, and the first time also the
  // file's name in its folder.
  virtual Error Sync() = 0;
  // Empties the file, durably.
  virtual Error Clear() = 0;
  // Empties the file, removes its name and closes it, also on a file
  // system that refuses to remove an open file (a share), where it is
  // closed first. No other run takes the emptied file in between. After it
  // only the object's end is left to do; the lock is gone.
  virtual Error Remove() = 0;
  // Reads up to n bytes from offset into bytes: fewer only at the end.
  virtual Error Read(unsigned long long offset, size_t n, std::string* bytes) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // The process's arguments as UTF-8 texts, element 0 being the program.
  // On Windows they come from the UTF-16 command line; argc/argv are used
  // only on systems whose arguments already are bytes.
  virtual std::vector<std::string> Args(int argc, char** argv) = 0;

  // Shows a modal notice and returns once the operator has closed it. When
  // no box can be shown, the notice goes to standard error as the title, a
  // line feed, the body and a line feed, so it is never lost.
  virtual void ShowNotice(std::string_view title, std::string_view body) = 0;

  // Writes the notice to standard error as the title, a line feed, the body
  // and a line feed, never in a box: for the end of a run the operator asked
  // to stop, who is not to be held up by a box to close.
  virtual void PrintNotice(std::string_view title, std::string_view body) = 0;

  // Writes the line and a line feed to standard error, after what standard
  // output holds back: for what the operator should read that is no
  // failure.
  virtual void PrintLine(std::string_view line) = 0;

  // Writes the bytes to standard output unchanged (binary; no CR is ever
  // added). Failures are ignored. The bytes may be held back and written in
  // larger blocks, but they are out, in order, before a notice is shown or
  // printed, before a process is started, at FlushStdout and at Exit.
  virtual void WriteStdout(std::string_view bytes) = 0;

  // Writes out what WriteStdout holds back; nothing to do for a platform
  // that holds nothing back.
  virtual void FlushStdout() {}

  // Gives the system back the pages of the memory freed so far inside the
  // heap, so that a block the next stage of a run cannot use no longer
  // counts as the process's memory; what later reuses those pages gets them
  // afresh. Nothing else changes. Nothing to do where the heap gives large
  // blocks back on its own, as the Windows heap does.
  virtual void ReleaseFreedMemory() {}

  // Ends the process with the code after flushing standard output.
  [[noreturn]] virtual void Exit(int code) = 0;

  // True when paths follow Windows rules (backslash and slash separate,
  // volume names), false for POSIX rules.
  virtual bool WindowsPaths() const = 0;

  // Asks for the status of the entry at path. The error is not_found() only
  // when the system says the entry does not exist (or a path part is a
  // file); any other failure to read the status is a plain error.
  virtual Error Stat(const std::string& path) = 0;

  // Looks at the entry at path as a run checks its media files: the error
  // is not_found() exactly where Stat's would be (on POSIX a link is
  // followed for that, and then looked at again). identity is told what
  // the same look shows of the entry itself, unfollowed: all of it where
  // the system's look gives it (POSIX), only its kind, size and
  // modification time where it gives no file number (Windows: the number is
  // known once the file is opened to be moved). One call to the system for
  // an entry that is no link. Errors: "stat <path>: <msg>".
  virtual Error Look(const std::string& path, FileIdentity* identity) = 0;

  // True once the operator has asked the run to stop (SIGINT, SIGTERM,
  // SIGHUP, SIGQUIT; on Windows Ctrl+C, Ctrl+Break, closing the console,
  // logoff, shutdown), after SetProcessPolicy. It stays true. Costs no
  // system call, so it can be asked between any two operations.
  virtual bool Interrupted() = 0;

  // Reads the whole regular file. Anything else (a folder, FIFO, device or
  // socket) is refused at open, without waiting for data: "open <path>: not a
  // regular file" (on Windows a folder fails with the system's message).
  // Errors: "open <path>: <msg>", "read <path>: <msg>". A file too big for
  // memory throws std::bad_alloc.
  virtual Error ReadFile(const std::string& path, std::string* contents) = 0;

  // Opens the file for one reading, with ReadFile's refusals and errors.
  // Where the system can, the file is mapped rather than read, so that its
  // bytes take memory only while the reader is near them (see FileBytes);
  // otherwise it is read whole by ReadFile.
  virtual Error MapFile(const std::string& path, std::unique_ptr<FileBytes>* file);

  // Makes the file at path hold exactly the bytes that produce appends to
  // the sink it is given, in order (permission bits 0644, an ordinary file).
  // The bytes go to a temporary file in the same folder as they come, which
  // is then renamed over path, so a failure never leaves a partial file and
  // removes the temporary one. Errors name path: "open <path>: ..." when the
  // file cannot be created, "write <path>: ..." when writing or the final
  // rename fails, "close <path>: ..." when closing fails. Once Interrupted(),
  // it stops before the next chunk or the rename, removes the temporary file
  // and returns Error::Interrupted("write <path>: interrupted"); path is then
  // untouched. After a failure the sink takes no more bytes, though produce
  // runs on to its end. An error of produce's own fails the write as well
  // and is returned; a std::bad_alloc from it leaves no temporary file.
  // Once the bytes of each append are written, progress, when given, is told
  // how many have been written so far; after a failure it is told no more.
  virtual Error WriteFileWith(const std::string& path,
                              const std::function<Error(FileSink&)>& produce,
                              const std::function<void(uint64_t written)>& progress = {}) = 0;
  Error WriteFile(const std::string& path, std::string_view bytes) {
    return WriteFileWith(path, [bytes](FileSink& sink) {
      sink.Append(bytes);
      return Error();
    });
  }

  // Writes what produce appends to the sink (as WriteFileWith does, telling
  // progress as it does) into a new file at temp, whose data is on the disk
  // before this returns. An entry already at temp is replaced. Errors name
  // path, as WriteFileWith's do; on any failure temp is removed.
  virtual Error WriteTemp(const std::string& temp, const std::string& path,
                          const std::function<Error(FileSink&)>& produce,
                          const std::function<void(uint64_t written)>& progress = {}) = 0;

  // Renames temp over path and makes the rename durable. Error:
  // "write <path>: <msg>"; temp is then left as it is.
  virtual Error PlaceFile(const std::string& temp, const std::string& path) = 0;

  // Makes the names made, removed or renamed in the folder durable (POSIX:
  // fsync of the folder; nothing to do where renames are written through).
  virtual Error SyncFolder(const std::string& folder) = 0;

  // The prefix of the names the program gives its own files in a folder:
  // ".t2p-" (hidden on POSIX), "~t2p-" on Windows.
  virtual std::string OwnPrefix() const = 0;

  // Takes the lock of a folder in its journal file at path (POSIX: an
  // flock of the file; Windows: the file opened without sharing), and
  // sets size to how many bytes an earlier run left in it. Only the program's own file is used: a
  // missing one is made anew (exclusively, readable and writable by its owner alone: on Windows a
  // protected access list that grants only the user and the system, and hidden); an existing one
  // must be a regular file with no other name, not a link, that the user running the program owns
  // and nobody else may write to (on Windows by its access list: "others may write to it"), else
  // the error is foreign() and says what was found ("it is a link", "it belongs to another user,
  // <name>", ...). Error busy() when another process holds it: "lock <path>: <msg>". Any other
  // error means no journal can be kept there (a read-only folder, a full disk).
  virtual Error LockJournal(const std::string& path, std::unique_ptr<Journal>* journal,
                            unsigned long long* size) = 0;

  // The machine this process runs on, by the name the system gives it
  // (POSIX: the host name; Windows: the computer's DNS host name), and a
  // text that distinguishes this process from every other one that ran on the
  // machine, before or since: its id and when it started (POSIX also the
  // boot it started in). Asked of the system once, then kept.
  virtual const std::string& MachineName() = 0;
  virtual const std::string& ProcessTag() = 0;
  // True when the process whose ProcessTag was tag, on this machine, is
  // still running. A tag that cannot be read, or a process whose state
  // cannot be asked, counts as running.
  virtual bool ProcessRunning(const std::string& tag) = 0;

  // True when the file system that holds folder keeps each file's number
  // (POSIX st_ino, the Windows file id) across unmounting and mounting it
  // again (ext4, XFS, btrfs, NTFS, ReFS), false where a mount numbers the
  // files anew (FAT, exFAT, FUSE, shares) or where the file system type cannot be read.
  virtual bool KeepsFileNumbers(const std::string& folder) = 0;

  // The absolute form of path, cleaned lexically (relative to the working
  // folder; on Windows also a drive-relative or rooted path). Touches no
  // file.
  virtual Error AbsolutePath(const std::string& path, std::string* absolute) = 0;

  // The name under which the folder lists the entry that path reaches,
  // which differs from path's own base name where the file system takes a
  // name for another one (a short name, a folding of letters).
  virtual Error ListedName(const std::string& path, std::string* name) = 0;

  // Creates the folder and every missing parent (0777). An existing folder is
  // no error. Error: "mkdir <folder>: <msg>" naming the folder that failed.
  // Adds each folder it created to made, when given, the top one first,
  // also when a deeper one then fails.
  virtual Error MakeDirs(const std::string& path, std::vector<std::string>* made) = 0;
  Error MakeDirs(const std::string& path) { return MakeDirs(path, nullptr); }

  // Removes the folder at path only when it is an empty folder; anything
  // else there stays. Error: "remove <path>: <msg>".
  virtual Error RemoveFolder(const std::string& path) = 0;

  // Removes a file, also one marked read-only, or an empty folder.
  // Error: "remove <path>: <msg>".
  virtual Error RemoveFile(const std::string& path) = 0;

  // Renames from to to, replacing a file already at to. Never copies: a move
  // the system cannot do as a rename (another volume) fails.
  // Error: "rename <from> <to>: <msg>".
  virtual Error RenameFile(const std::string& from, const std::string& to) = 0;

  // Renames from to to only when the file system finds nothing at to, under
  // any spelling it takes for that name (letter case, a short name): then
  // the error is exists(). Never copies, never replaces.
  // Error: "rename <from> <to>: <msg>".
  // Where the rename goes through a handle of the entry (Windows), moved,
  // when given, is told the identity of the entry the handle holds, read
  // from it before the rename: the file moved, or the one that stayed when
  // the error is exists(). Elsewhere moved is left as it is.
  virtual Error RenameNoReplace(const std::string& from, const std::string& to,
                                FileIdentity* moved) = 0;
  Error RenameNoReplace(const std::string& from, const std::string& to) {
    return RenameNoReplace(from, to, nullptr);
  }

  // Moves the file or empty folder at path out of the way, to a fresh short
  // name in the same folder, and stores that name's path in aside. When
  // aside is not empty on entry, it is the name to take: a file already
  // there fails with exists(), and nothing is moved. A folder
  // with content is refused with the system's message for removing it.
  // Errors: "<op> <path> <aside>: <msg>" when op is "rename", and
  // "<op> <path>: <msg>" for any other op word (the caller's view of it).
  virtual Error SetAside(const std::string& path, const char* op, std::string* aside) = 0;

  // The identity of the entry at path itself (a link is not followed): two
  // paths with equal identities name one file.
  virtual Error Identify(const std::string& path, FileIdentity* identity) = 0;

  // The exact names of the entries in the folder, "." and ".." left out.
  // Error: "open <folder>: <msg>".
  virtual Error ListFolder(const std::string& folder, std::vector<std::string>* names) = 0;

  // Starts program, looked up on the executable search path, with the
  // arguments, and does not wait for it. On Windows each argument that holds
  // a blank or tab is quoted on the command line.
  virtual Error StartProcess(const std::string& program, const std::vector<std::string>& args) = 0;

  // Starts the system's file manager showing the file at path (where it
  // cannot select a file, the folder that holds it) and does not wait.
  virtual Error RevealFile(const std::string& path) = 0;

  // The local date and time.
  virtual LocalTime Now() = 0;

  // --- For an operator who watches the run at a terminal ---------------
  // Nothing here reaches a pipe or a file: a platform without a terminal
  // keeps the defaults.

  // True when standard error is a terminal (on Windows a console). Asked of
  // the system once, then kept.
  virtual bool StderrIsTerminal() { return false; }

  // Milliseconds on a clock that never goes back, from some start. Read
  // without a system call where the system allows it, so that a long stage
  // can look at it after every step.
  virtual unsigned long long MonotonicMs() { return 0; }

  // Shows text (printable ASCII, shorter than a screen line) on standard
  // error as the one line of progress, in place of the one shown before.
  // The line is blanked before anything else goes to standard output or
  // standard error, and before the process ends, so it never mixes with
  // them. Only where StderrIsTerminal().
  virtual void ShowProgress(std::string_view text) { (void)text; }

  // Writes the line and a line feed to standard error, after what standard
  // output holds back. Only where StderrIsTerminal().
  virtual void WriteTerminalLine(std::string_view line) { (void)line; }
};

// The program and arguments that show the file at path: explorer with the
// file selected under Windows rules; otherwise xdg-open, which cannot select
// a file, on its folder, written so that it never reads as an option.
struct Command {
  std::string program;
  std::vector<std::string> args;
};
Command RevealCommand(bool windowsPaths, const std::string& path);

// The platform of the system the program was built for.
Platform& SystemPlatform();

// For the systems' WriteFileWith. The error of a writing that a request to
// stop ended: "write <path>: interrupted".
Error WriteInterrupted(const std::string& path);
// Runs produce on a sink that hands each piece on to write in chunks of
// 4 MiB, asking platform.Interrupted() before each, so that a request to
// stop is seen soon even while a large file is written. The first failure
// ends the writing and is returned; without one, produce's own result.
// write writes one chunk whole or returns its system's error. After each
// piece written whole, progress (when given) is told the bytes written so
// far.
Error ProduceInChunks(Platform& platform, const std::string& path,
                      const std::function<Error(FileSink&)>& produce,
                      const std::function<Error(std::string_view)>& write,
                      const std::function<void(uint64_t written)>& progress);

// Sets up the process as the program needs it, for the rest of its life:
// - the operator's requests to stop set SystemPlatform().Interrupted()
//   instead of ending the process; a request never ends it. On Windows a
//   closing console, logoff or shutdown is held off (for less than the five
//   seconds the system grants) until the run ends through Exit;
// - a reader of standard output that went away ends no write by signal;
// - a mapped file that loses bytes while it is read fails the reading, not
//   the process (see FileBytes::Finish);
// - the heap keeps the memory a stage frees for the next one, where the
//   system's allocator can be told so;
// - libraries load from the system's own folders only, never from the
//   current one, where the system can be told so.
// No platform changes any of this itself. Process-wide, so only main calls
// it, once, before anything else runs (and a test or benchmark that needs
// it, in a process of its own).
void SetProcessPolicy();

// False only when the file system reports that nothing is at path; true for
// an existing entry and when its status cannot be read for another reason.
bool pathExists(Platform& platform, const std::string& path);

// Path handling by the rules of the platform (Windows or POSIX).
struct PathParts {
  std::string dir;
  std::string base;
};
PathParts SplitPath(const Platform& platform, std::string_view path);
std::string JoinPath(const Platform& platform, std::string_view a, std::string_view b);
// The name a file gets when it is stored under base: Windows drops trailing
// dots and blanks, so "a.mov." lands as "a.mov".
std::string StoredName(const Platform& platform, std::string_view base);
