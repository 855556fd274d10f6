// The records a run keeps in its journal, so that the next run can tell
// what it had done when it was stopped without ending by itself: the files
// it set aside, the moves it planned, and whether its import file was
// complete (the commit point). One record a line, each with a checksum, so
// that a record cut short by a power cut is told from a whole one.
//
// The journal lies in a folder that others may write to, so a reader
// trusts it only as far as it proves itself the tool's own: its first
// record names the format and the upload folder it was written for, every
// later record names only paths of the forms the tool writes, and nothing
// but a record cut short at its very end may fail its checksum.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

struct JournalStep {
  enum Kind : char {
    kMove = 'M',    // from (the render) is moved to to (the upload folder)
    kAside = 'A',   // from (an earlier file) is set aside as to
    kCommit = 'C',  // from (the complete import file) is to be put at to
    kVoid = 'V',    // the commit before it did not take: the run is undone
    kHeader = 'H',  // from is the format, to the upload folder, id its identity
  };
  Kind kind = kMove;
  std::string from;
  std::string to;
  FileIdentity id = FileIdentity();  // of the file moved or set aside
  bool operator==(const JournalStep&) const = default;
};

// The record of one step, ending in a line feed.
std::string JournalRecord(const JournalStep& step);

// A journal's size above which it is refused unread: the records of a run
// of a million media files whose two paths take 500 bytes on average.
constexpr uint64_t kMaxJournalBytes = uint64_t{1} << 30;

// The upload folder a journal must have been written for, as the tool
// names it in its records: its absolute path and its identity, the prefix
// of the tool's own names there, and whose path rules apply.
struct JournalFolder {
  std::string path;
  FileIdentity id;
  std::string own_prefix;
  bool windows = false;
  // Whether a path is absolute as the tool records it (its absolute form is
  // itself); without one, by the rules alone.
  std::function<bool(const std::string&)> is_absolute = nullptr;

  // The first record of a journal for this folder.
  JournalStep Header() const;
  // The path of name directly in the folder, as the records write it.
  std::string Join(std::string_view name) const;
};

// Reads a journal's bytes as they come, in pieces of any size, and keeps
// its steps (the header left out). Stops at the first sign that the
// journal is not the tool's own for the folder: the reason says what was
// found ("it was written for <folder>", "it is damaged at record <n>", "it
// names a path outside the upload folder: <path>", ...). Memory stays
// within the steps kept and one record.
class JournalReader {
 public:
  explicit JournalReader(JournalFolder folder) : folder_(std::move(folder)) {}

  // Takes the next bytes. An error is the reason the journal is not to be
  // trusted; after it the reader takes nothing more.
  Error Feed(std::string_view bytes);
  // After the last bytes.
  Error Finish();

  std::vector<JournalStep>& steps() { return steps_; }

 private:
  // A record read whole; one that may go on in bytes not yet read; one a
  // power cut may have torn (a bad checksum, zeros where bytes were due);
  // one that no writing of the tool's ever makes.
  enum class Parsed { kWhole, kNeedMore, kTorn, kBroken };
  static Parsed ParseOne(std::string_view bytes, JournalStep* step, size_t* used);
  Error Check(const JournalStep& step) const;
  Error Tail(std::string_view bytes);
  Error Damaged() const;

  JournalFolder folder_;
  std::vector<JournalStep> steps_;
  std::string pending_;  // the bytes of a record not yet whole
  size_t records_ = 0;   // whole records read, the header counted
  bool torn_ = false;    // a record failed: only its rest and zeros may follow
  bool zeros_ = false;   // past the failed record's end: only zeros may follow
  bool failed_ = false;
};
