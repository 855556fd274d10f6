// The journal: what a run records in the upload folder, so that the next
// run can find what it had done when it was stopped without ending by
// itself (killed, a power cut, the drive pulled), and roll it back or
// forward. The file is ".t2p-journal" in the upload folder; the tool's
// own names there start with ".t2p-" ("~t2p-" on Windows, the form used
// below). Transaction writes it and acts on it; this file reads and
// writes its records.
//
// Records. One a line, every field but the last followed by one blank:
//
//   <kind> <n>:<from> <n>:<to> <volume> <high> <low> <size> <mtime> <checksum>\n
//
// Texts are counted, not quoted (a POSIX name may hold any byte but the
// slash and the zero); numbers are decimal; the checksum is the 32-bit
// FNV-1a of every byte before it, so that a record a power cut tore is known
// from a whole one. The five numbers are a FileIdentity: the volume is
// always 0 (a device number changes with the port and the boot); high and
// low are the file number (st_ino, the Windows file id) only where the file
// system keeps it across mounts (ext4, XFS, btrfs, ZFS, tmpfs, NTFS, ReFS;
// not FAT, exFAT, FUSE or a share), else 0; size and mtime (nanoseconds)
// are the file's as the run saw it (its lstat).
//
//   H  "torvane2palvo journal", the upload folder's absolute path; size is
//      the format version (3). Always the first record.
//   W  the machine's name, the process's tag (Platform::ProcessTag): who
//      writes the journal. Always the second record.
//   A  a file in the upload folder, the name it is set aside as
//      (".t2p-<n>.old"): an earlier copy, or the older import file.
//   M  a media file's absolute path, its target in the upload folder.
//   C  the complete import file (".t2p-import.tmp"), its final name: the
//      commit point.
//   V  as C: the commit before it did not take, the run is rolled back.
//   F  two empty texts: the run failed, and its rollback could not undo
//      every step; the next run takes back what is left, and says the
//      earlier run failed rather than that it was stopped.
//
// What is flushed before what (fdatasync of the journal, fsync of a
// folder), so that after a power cut the journal always covers the tree:
//   1. H and W are appended when the run takes the lock; they reach the
//      disk with the first flush, and with it the journal's name (an fsync
//      of the folder).
//   2. Every M of the run, and an A for each earlier copy that the
//      folder's listing showed at a target, is flushed, in one fdatasync,
//      before the first move; a move is a rename that never replaces
//      (renameat2 with RENAME_NOREPLACE, or a link and an unlink), made
//      just after its target's A, where it has one. An aside name the
//      listing held is never planned.
//   3. Any other A (the older import file, an earlier copy found only at
//      its move, a planned aside name taken meanwhile, which the next A of
//      the same file replaces) is flushed before its file is renamed.
//   4. Before C is written the upload folder is fsynced (the moves and
//      set-asides are on the disk) and the temporary import file's bytes
//      are flushed; C is flushed before that file is renamed over its name.
//   5. Where that rename fails after C, V is written and flushed.
//   6. Once the import file is in place (its folder fsynced), the set-aside
//      files are removed, and the journal is emptied and removed while its
//      lock is held (where a share refuses to remove an open file, it is
//      closed first).
//   7. A rollback that undid every step removes the journal too; one that
//      left a step appends F, flushes it and keeps the journal for the next
//      run to report again.
//
// What the next run does with what it finds. Anything not the tool's own
// is never acted on: the run stops before it touches anything ("Error",
// "The upload folder <folder> holds a journal that this tool cannot use:
// <reason>. Nothing was changed.", with the media the journal says were
// moved, when it says so) and the journal stays as it is.
//   no journal, an empty one, only H (its W torn), only H and W of this
//   machine                                    nothing to roll back or forward
//   a link, a folder, a second hard link, another user's, one others may
//   write to                                   refused
//   another format version, a record damaged anywhere but at the very end
//   (where a torn record and zeros are a power cut's), a path of a form the
//   tool does not write, or outside the folder refused
//   H naming another folder path               refused (a copy)
//   W naming another machine, with steps or not
//                                              refused: convert again there
//                                              (its run may still go on)
//   W naming a process of this machine that still runs
//                                              "Another conversion is running"
//   an M whose source the export at hand does not name as a media file
//                                              refused: the journal is not
//                                              this export's
//   C not followed by V                        roll forward: the import file
//                                              is put in place, the A files
//                                              removed
//   anything else                              roll back: each M newest
//                                              first, then each A, only where
//                                              the file at its target is still
//                                              the one the step put there (by
//                                              lstat: size and mtime, and the
//                                              file number where kept) and its
//                                              source is free; all or nothing
// A rollback or roll forward that is done empties the journal (after an
// fsync of every folder it changed) and the run goes on with its own work.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

// The names the tool gives its own files in an upload folder, made here and
// nowhere else: the journal, the import file while it is written, and the
// files set aside. They start with ".t2p-" (hidden on POSIX), "~t2p-" under
// Windows rules (a name there cannot hide by its dot).
struct OwnNames {
  explicit OwnNames(bool windows) : prefix(windows ? "~t2p-" : ".t2p-") {}
  std::string prefix;
  std::string Journal() const { return prefix + "journal"; }
  std::string Temp() const { return prefix + "import.tmp"; }
  std::string Aside(unsigned n) const { return prefix + std::to_string(n) + ".old"; }
  // True for a name of the tool's own form.
  bool Own(std::string_view name) const { return name.starts_with(prefix); }
  // True for a name Aside gives.
  bool IsAside(std::string_view name) const;
};

// Why an existing journal, as the system tells it, is not the user's own
// to obey (the reason, for "holds a journal that this tool cannot use:
// <reason>"): a link, no regular file, a second name, another user's, one
// others may write to. Empty when it is one. A root user obeys no other
// user's journal either.
std::string DistrustedJournal(const FileFacts& facts);

struct JournalStep {
  enum Kind : char {
    kMove = 'M',    // from (the render) is moved to to (the upload folder)
    kAside = 'A',   // from (an earlier file) is set aside as to
    kCommit = 'C',  // from (the complete import file) is to be put at to
    kVoid = 'V',    // the commit before it did not take: the run is undone
    kHeader = 'H',  // from is the format, to the upload folder, id.size the version
    kWriter = 'W',  // from is the machine, to the process that writes the journal
    kFailed = 'F',  // the run failed and could not undo every step (no paths)
  };
  Kind kind = kMove;
  std::string from;
  std::string to;
  FileIdentity id = FileIdentity();  // of the file moved or set aside
  bool operator==(const JournalStep&) const = default;
};

// The record of one step, ending in a line feed.
std::string JournalRecord(const JournalStep& step);
// The same record appended to out, from its parts.
void AppendJournalRecord(std::string* out, JournalStep::Kind kind, std::string_view from,
                         std::string_view to, const FileIdentity& id);

// A journal's size above which it is refused unread: the records of a run
// of a million media files whose two paths take 500 bytes on average.
constexpr uint64_t kMaxJournalBytes = uint64_t{1} << 30;

// The upload folder a journal must have been written for, as the tool
// names it in its records: its absolute path and whose path rules apply
// (which also give the tool's own names there, OwnNames).
struct JournalFolder {
  std::string path;
  bool windows = false;
  // Whether a path is absolute as the tool records it (its absolute form is
  // itself); without one, by the rules alone.
  std::function<bool(const std::string&)> is_absolute = nullptr;

  // The first record of a journal for this folder.
  JournalStep Header() const;
  // The second: who writes it.
  static JournalStep Writer(const std::string& machine, const std::string& process);
  // The path of name directly in the folder, as the records write it.
  std::string Join(std::string_view name) const;
};

// Reads a journal's bytes as they come, in pieces of any size, and keeps
// its steps (the header and the writer left out). Stops at the first sign
// that the journal is not the tool's own for the folder: the reason says
// what was found ("it was written for <folder>", "it is damaged at record
// <n>", "it names a path outside the upload folder: <path>", ...); the
// steps read before it stay. Memory stays within the steps kept and one
// record.
class JournalReader {
 public:
  explicit JournalReader(JournalFolder folder) : folder_(std::move(folder)) {}

  // Takes the next bytes. An error is the reason the journal is not to be
  // trusted; after it the reader takes nothing more.
  Error Feed(std::string_view bytes);
  // After the last bytes.
  Error Finish();

  // Who writes a journal, from its first bytes (at least the first two
  // records where they are whole), judging nothing else: for a run that
  // must know whether the journal is another's that still runs before it
  // judges the journal (its lock may not show that). kShort where the
  // bytes end before the second record does: the journal is being begun.
  enum class Writer { kTold, kShort, kNone };
  static Writer WhoWrites(std::string_view head, std::string* machine, std::string* process);

  std::vector<JournalStep>& steps() { return steps_; }
  // True for a journal of the format before this one, which Finish refuses
  // once its steps are read: they name what it moved.
  bool earlier_format() const { return earlier_format_; }
  // Who wrote the journal, from its second record; empty where it has none.
  const std::string& machine() const { return machine_; }
  const std::string& process() const { return process_; }

 private:
  // A record read whole; one that may go on in bytes not yet read; one a
  // power cut may have torn (a bad checksum, zeros where bytes were due);
  // one that no writing of the tool's ever makes.
  enum class Parsed { kWhole, kNeedMore, kTorn, kBroken };
  static Parsed ParseOne(std::string_view bytes, JournalStep* step, size_t* used);
  Error Check(const JournalStep& step);
  Error Tail(std::string_view bytes);
  Error Damaged() const;

  JournalFolder folder_;
  std::vector<JournalStep> steps_;
  std::string machine_;
  std::string process_;
  std::string pending_;  // the bytes of a record not yet whole
  size_t records_ = 0;   // whole records read, the header counted
  bool torn_ = false;    // a record failed: only its rest and zeros may follow
  bool zeros_ = false;   // past the failed record's end: only zeros may follow
  bool failed_ = false;
  bool earlier_format_ = false;  // format 2: read for what it says, then refused
};
