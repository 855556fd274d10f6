// The one contract with the operating system. Every effect on the outside
// world (files, notices, standard output, processes, clock, exit) goes
// through a Platform; the conversion logic never calls the system itself.
// One implementation per system is chosen by the build; tests use a fake.
//
// The platform is a thin seam with no policy in it: it does what it is
// asked, through the system's calls, and says what the system said. Which
// names the tool gives its files, what a journal must be to be trusted and
// which notice the operator gets live above it. Files and folders are reached
// through folders held open (Folder), never by a path looked up again: a
// folder renamed or replaced by a link meanwhile cannot send a call
// anywhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/output_buffer.h"
#include "platform/screen.h"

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
  // A stat that gives no file number (Windows) recognises a file by its size and
  // time alone, as a record without one does.
  if ((was.high != 0 || was.low != 0) && (now.high != 0 || now.low != 0 || now.folder)) {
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

// A folder held open (POSIX: an O_DIRECTORY descriptor; Windows: a handle
// opened with FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT).
// Every call made relative to it reaches this folder, whatever its path
// names later. Closed with the object; a Folder outlives every call and
// journal made through it.
class Folder {
 public:
  virtual ~Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  // The path it was opened by: what the texts name it by.
  const std::string& path() const { return path_; }
  // Its identity as fstat of the open handle gave it (volume and file number known
  // on every system).
  const FileIdentity& identity() const { return identity_; }

 protected:
  Folder(std::string path, const FileIdentity& identity)
      : path_(std::move(path)), identity_(identity) {}

 private:
  std::string path_;
  FileIdentity identity_;
};

// A run's hold on its upload folder: a lock that keeps every other run out
// for as long as the object lives (the system drops it when the process
// dies), and the file under it, where the run records its steps so that
// the next run can undo or finish them after a kill or a power cut.
// Errors name the journal's path: "<op> <path>: <msg>".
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

// What the system tells of an existing file that the tool is to trust (its
// journal): the caller judges it.
struct FileFacts {
  enum Kind { kFile, kLink, kOther };
  Kind kind = kFile;
  unsigned links = 1;  // the names it has
  // False where the file system keeps no owners or access rights of its
  // own (FAT, exFAT, a share mounted as one account): the rest then tells
  // nothing.
  bool owners_kept = true;
  bool owned = true;  // by the user running the program
  std::string owner;  // the owner's name, where not owned
  bool others_may_write = false;
  // True where this call made the file anew, and nobody else can have
  // written it.
  bool made = false;
  // False where the lock may be known to this machine only: on a file
  // system that passes no lock to the server it serves (a share through a
  // FUSE client), a run of another workstation can hold the file without
  // this lock seeing it. Its exclusive creation holds there all the same.
  bool lock_reaches_every_client = true;
};

// What a stat of an entry is for: the entry itself (lstat: a link is not
// followed), or a media file, for which a link that leads nowhere is
// missing too.
enum class LookFor { kEntry, kMedia };

// Whether a rename may replace what is at its target. kNeverKnownFree is
// kNever where the caller vouches that nothing is at the target under any
// spelling the file system takes for it (it listed or stat'ed the folder
// under the folder's lock): where the file system has no rename that
// refuses to replace, the rename is then made without an lstat before it.
// kNeverIfStill is kNever for the file the caller recorded only: see
// Platform::Rename.
enum class Replace { kNever, kNeverKnownFree, kNeverIfStill, kFile };

// The streams a console writes to.
enum class Stream { kOut, kErr };

class Platform {
 public:
  virtual ~Platform() = default;

  // --- Folders and files, through folders held open ---------------------
  // Where a call takes a folder and a name, name is one entry directly in
  // the folder; its texts name the entry by JoinPath(folder.path(), name).
  // Where the folder is nullptr, name is a path, looked up as given (links
  // followed on the way): for what the operator hands over.

  // Opens the folder name in parent and sets *folder. Without a parent,
  // name is a path, and links on its way and at its end are followed (the
  // render path may be a link to the storage). With one, a link, junction
  // or mount point at name is never followed: the error is then link()
  // ("open <path>: <msg>"). With create, a folder missing at name is made
  // first (0777), and *made tells whether this call made it; an entry of
  // another kind there fails ("mkdir <path>: <msg>"). Errors: not_found()
  // where nothing is at name (or a path part is a file),
  // "open <path>: <msg>".
  virtual Error OpenFolder(const Folder* parent, const std::string& name, bool create,
                           std::unique_ptr<Folder>* folder, bool* made) = 0;

  // Fills identity with what the system's lstat shows of the entry: all
  // of it where the lstat gives it (POSIX), only its kind, size and
  // modification time where it gives no file number (Windows: the number
  // is known once the file is opened). One call to the system for an entry
  // that is no link. not_found() only where the system says nothing is
  // there (with kMedia also a link that leads nowhere); any other failure
  // to stat is a plain error. Error: "stat <path>: <msg>".
  virtual Error Look(const Folder* folder, const std::string& name, FileIdentity* identity,
                     LookFor what = LookFor::kEntry) = 0;

  // The exact names of the entries in the folder, "." and ".." left out.
  // Error: "open <folder>: <msg>", "read <folder>: <msg>".
  virtual Error List(const Folder& folder, std::vector<std::string>* names) = 0;

  // Renames from_name in from to to_name in to. Never copies: a move the
  // system cannot do as a rename (another volume) fails. Replace::kNever
  // fails with exists() where the file system finds anything at the target
  // under any spelling it takes for that name (letter case, a short name);
  // Replace::kFile replaces a file there. What the file system allows is
  // learnt at the first such rename into a folder, so that no later one
  // repeats a call it refuses. Where the rename goes through a
  // handle of the entry (Windows), moved, when given, receives the identity
  // of the entry the handle holds, read from it before the rename: the
  // file moved, or the one that stayed when the error is exists().
  // Elsewhere moved is left as it is. With Replace::kNeverIfStill, moved
  // holds the file the caller recorded, and the rename is made only where
  // the entry at from_name is still that file (StillTheFile): as the
  // identity read from the rename's handle (Windows), else by an lstat
  // just before;
  // otherwise nothing is renamed and the error is foreign(). Error:
  // "rename <from> <to>: <msg>".
  virtual Error Rename(const Folder& from, const std::string& from_name, const Folder& to,
                       const std::string& to_name, Replace replace, FileIdentity* moved) = 0;

  // Removes the entry. Without is_folder: a file (also one marked
  // read-only), or an empty folder. With is_folder: only an empty folder;
  // anything else there stays. Error: "remove <path>: <msg>".
  virtual Error Remove(const Folder& folder, const std::string& name, bool is_folder) = 0;

  // Makes the file name in folder anew (exclusively, never through a link;
  // an entry of that name is removed first), holding exactly the bytes that
  // produce appends to the sink (permission bits 0644), written as they
  // come and on the disk before this returns. Once the bytes of each
  // append are written, progress, when given, is called with how many so far.
  // Once Interrupted(), it stops before the next chunk and fails with
  // "write <shown>: interrupted" (interrupted()). The errors name shown,
  // the file it stands in for: "open <shown>: ..." when it cannot be made,
  // "write <shown>: ..." when writing or flushing fails, "close <shown>:
  // ..." when closing fails. An error of produce's own fails the write as
  // well and is returned; after any failure the sink takes no more bytes,
  // and the file is removed (also when produce throws).
  virtual Error WriteFile(const Folder& folder, const std::string& name, const std::string& shown,
                          const std::function<Error(FileSink&)>& produce,
                          const std::function<void(uint64_t written)>& progress) = 0;

  // Opens the regular file for one reading. Where the system can, it is
  // mapped rather than read, so that its bytes take memory only while the
  // reader is near them (see FileBytes). Anything else (a folder, FIFO,
  // device or socket) is refused at open, without waiting for data:
  // "open <path>: not a regular file" (on Windows a folder fails with the
  // system's message); relative to a folder, a link is never followed.
  // Errors: "open <path>: <msg>", "read <path>: <msg>". A file too big for
  // memory throws std::bad_alloc.
  virtual Error MapFile(const Folder* folder, const std::string& name,
                        std::unique_ptr<FileBytes>* file) = 0;

  // Makes the names made, removed or renamed in the folder durable (POSIX:
  // fsync of the folder; nothing to do where renames are written through).
  // Error: "write <folder>: <msg>".
  virtual Error SyncFolder(const Folder& folder) = 0;

  // Takes the lock of the folder in its journal file name (POSIX: a write
  // lock of the whole file, fcntl F_OFD_SETLK, which NFS and SMB clients
  // pass to the server; Windows: the file opened without sharing, which a
  // server enforces for every client), and sets size
  // to how many bytes an earlier run left in it. A missing file is made
  // anew (exclusively, readable and writable by its owner alone: on
  // Windows a protected access list that grants only the user and the
  // system, and hidden), and facts tell a file of the user's own. An
  // existing one is opened without following a link and facts tell what
  // it is: where it is no regular file (a link, a folder) the error is
  // foreign() and no lock is taken. Error busy() when another process holds
  // it: "lock <path>: <msg>". Any other error means no journal can be kept
  // there (a read-only folder, a full disk).
  virtual Error LockJournal(const Folder& folder, const std::string& name,
                            std::unique_ptr<Journal>* journal, unsigned long long* size,
                            FileFacts* facts) = 0;

  // True when the file system that holds the folder keeps each file's
  // number (POSIX st_ino, the Windows file id) across unmounting and
  // mounting it again (ext4, XFS, btrfs, NTFS, ReFS), false where a mount
  // numbers the files anew (FAT, exFAT, FUSE, shares) or where the file
  // system type cannot be read.
  virtual bool KeepsFileNumbers(const Folder& folder) = 0;

  // The absolute form of path, cleaned lexically (relative to the working
  // folder; on Windows also a drive-relative or rooted path). Touches no
  // file.
  virtual Error AbsolutePath(const std::string& path, std::string* absolute) = 0;

  // --- The process -------------------------------------------------------

  // The process's arguments as UTF-8 texts, element 0 being the program.
  // On Windows they come from the UTF-16 command line; argc/argv are used
  // only on systems whose arguments already are bytes.
  virtual std::vector<std::string> Args(int argc, char** argv) = 0;

  // True once the operator has asked the run to stop (SIGINT, SIGTERM,
  // SIGHUP, SIGQUIT; on Windows Ctrl+C, Ctrl+Break, closing the console,
  // logoff, shutdown), after SetProcessPolicy. It stays true. Costs no
  // system call, so it can be asked between any two operations.
  virtual bool Interrupted() = 0;

  // Ends the process with the code after the console's last bytes are out
  // (see FinishConsole).
  [[noreturn]] virtual void Exit(int code) = 0;

  // Starts program, looked up on the executable search path, with the
  // arguments, and does not wait for it. On Windows each argument that holds
  // a blank or tab is quoted on the command line. What standard output
  // holds back is out first.
  virtual Error StartProcess(const std::string& program, const std::vector<std::string>& args) = 0;

  // The machine this process runs on, by the name the system gives it
  // (POSIX: the host name; Windows: the computer's DNS host name), and a
  // tag that distinguishes this process from every other one that ran on
  // the machine, before or since: its id and when it started (POSIX also
  // the boot it started in). Asked of the system once, then kept.
  struct Self {
    std::string machine;
    std::string tag;
  };
  virtual const Self& Whoami() = 0;
  // True when the process whose tag was tag, on this machine, is still
  // running. A tag that cannot be read, or a process whose state cannot be
  // asked, counts as running.
  virtual bool ProcessRunning(const std::string& tag) = 0;

  // The local date and time.
  virtual LocalTime Now() = 0;

  // Milliseconds on a clock that never goes back, from some start. Read
  // without a system call where the system allows it, so that a long stage
  // can look at it after every step.
  virtual unsigned long long MonotonicMs() = 0;

  // Lets ms milliseconds pass (a sleep), for what other machines do
  // meanwhile.
  virtual void Pause(unsigned ms) = 0;

  // Gives the system back the pages of the memory freed so far inside the
  // heap, so that a block the next stage of a run cannot use no longer
  // counts as the process's memory; what later reuses those pages gets them
  // afresh. Nothing else changes. Nothing to do where the heap gives large
  // blocks back on its own, as the Windows heap does.
  virtual void ReleaseFreedMemory() {}

  // --- The console ---------------------------------------------------------
  // One implementation for every system, over the raw writes below: what
  // standard output holds back is out before anything goes to standard
  // error, and a progress line is blanked before any other line, notice or
  // output, and before the process ends, so that it never mixes with them.

  // Writes the bytes to the stream unchanged (binary; no CR is ever
  // added), to a console as its characters. Failures are ignored.
  virtual void Write(Stream stream, std::string_view bytes) = 0;

  // Shows a modal notice in a box and returns once the operator has closed
  // it; false where no box can be shown (no desktop, or a system without
  // boxes), and nothing was shown. A box too tall for the screen shows the
  // start of body, and its whole text goes to standard error as a notice
  // where that is a console (the system's own business).
  virtual bool ShowBox(std::string_view title, std::string_view body) {
    (void)title;
    (void)body;
    return false;
  }

  // True when standard error is a terminal (on Windows a console). Asked of
  // the system once, then kept.
  virtual bool StderrIsTerminal() = 0;

  // Shows a notice in a box; where no box can be shown, it goes to standard
  // error as PrintNotice writes it, so it is never lost.
  void ShowNotice(std::string_view title, std::string_view body);
  // Writes the notice to standard error as the title, a line feed, the body
  // and a line feed, never in a box: for the end of a run the operator asked
  // to stop, who is not to be held up by a box to close.
  void PrintNotice(std::string_view title, std::string_view body);
  // Writes the line and a line feed to standard error: for what the
  // operator should read that is no failure.
  void PrintLine(std::string_view line);
  // Writes the bytes to standard output, held back and written in larger
  // blocks; they are out, in order, before anything goes to standard
  // error, before a process is started, at FlushStdout and at Exit.
  void WriteStdout(std::string_view bytes);
  void FlushStdout();
  // Shows text (printable ASCII, shorter than a screen line) on standard
  // error as the one line of progress, in place of the one shown before.
  // Only where StderrIsTerminal(); elsewhere nothing.
  void ShowProgress(std::string_view text);

  // True when paths follow Windows rules (backslash and slash separate,
  // volume names), false for POSIX rules.
  bool WindowsPaths() const { return windows_paths_; }

 protected:
  // erase_sequence: whether the terminal wipes a line by the erase-in-line
  // sequence (see ProgressLine).
  Platform(bool windows_paths, bool erase_sequence)
      : windows_paths_(windows_paths), progress_(erase_sequence) {}
  // Everything standard output holds back goes out, and a progress line is
  // blanked: before the process ends.
  void FinishConsole();

  bool windows_paths_;
  // False for a platform whose standard output is to be seen at once (a
  // test's): WriteStdout then holds nothing back.
  bool hold_stdout_ = true;

 private:
  void BlankProgress();

  ProgressLine progress_;
  OutputBuffer out_{[this](std::string_view bytes) {
    BlankProgress();
    Write(Stream::kOut, bytes);
  }};
};

// Starts the system's file manager showing the file at path (where it
// cannot select a file, the folder that holds it) and does not wait: the
// program and arguments are RevealCommand's.
Error RevealFile(Platform& platform, const std::string& path);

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

// For the systems' WriteFile. The error of a writing that a request to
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
//   closing console, logoff or shutdown is held off until the run ends
//   through Exit, or the system ends the process (about five seconds);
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

// False only when the file system reports that nothing is at path (a link
// followed); true for an existing entry and when its status cannot be read
// for another reason.
bool pathExists(Platform& platform, const std::string& path);
// The same for name in folder, the entry itself (a link not followed).
bool entryExists(Platform& platform, const Folder& folder, const std::string& name);

// Path handling by the rules of the platform (Windows or POSIX).
struct PathParts {
  std::string dir;
  std::string base;
};
PathParts SplitPath(const Platform& platform, std::string_view path);
std::string JoinPath(const Platform& platform, std::string_view a, std::string_view b);
// What JoinPath(platform, folder, name) writes before name, where name is
// one plain element (no separator, neither "." nor ".."): cleaning never
// reaches into such a last element, so its join is this and the name.
std::string JoinedPrefix(const Platform& platform, std::string_view folder);
// Where the base name of path begins: SplitPath's dir is the text before.
size_t BaseOffset(const Platform& platform, std::string_view path);
// The folder part of a path (SplitPath's dir) as the folder's own path:
// without the separators that end it, but for a root ("/", "C:\\").
std::string FolderPath(const Platform& platform, std::string_view dir);
// The path of name in folder, as texts name it.
std::string PathIn(const Platform& platform, const Folder& folder, std::string_view name);
// The name a file gets when it is stored under base: Windows drops trailing
// dots and blanks, so "a.mov." lands as "a.mov".
std::string StoredName(const Platform& platform, std::string_view base);
