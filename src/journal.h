// The records a run keeps in its journal, so that the next run can tell
// what it had done when it was stopped without ending by itself: the files
// it set aside, the moves it planned, and whether its import file was
// complete (the commit point). One record a line, each with a checksum, so
// that a record cut short by a power cut is told from a whole one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

struct JournalStep {
  enum Kind : char {
    kMove = 'M',    // from (the render) is moved to to (the upload folder)
    kAside = 'A',   // from (an earlier file) is set aside as to
    kCommit = 'C',  // from (the complete import file) is to be put at to
  };
  Kind kind = kMove;
  std::string from;
  std::string to;
  FileIdentity id = FileIdentity();  // of the file moved or set aside
  bool operator==(const JournalStep&) const = default;
};

// The record of one step, ending in a line feed.
std::string JournalRecord(const JournalStep& step);

// The steps of the journal's bytes, up to the first record that is not
// whole (the rest of a record cut short, or nothing at all).
std::vector<JournalStep> ReadJournal(std::string_view bytes);
