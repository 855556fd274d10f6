// What a long run tells an operator who watches it at a terminal: how far
// each long stage has come, on one line rewritten in place, and how the run
// ended. A pipe or a file sees none of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

// One long stage: made with the number of steps it has, told of each step
// done. Its line ("Moving media files 4,200/10,000") appears once the stage
// has run for a second, is refreshed at most four times a second, and shows
// the total as soon as it is reached. The platform blanks it before any
// other output.
class Progress {
 public:
  // what names the stage and outlives it (a literal). total 0: the stage
  // counts bytes whose total is not known beforehand (a file written as it
  // is made), shown in megabytes. Takes no memory: an undo after memory ran
  // out has a stage too.
  Progress(Platform& platform, const char* what, uint64_t total);

  // done steps (or bytes) are done. Costs a look at the clock, no system
  // call; only once the stage is due for its line is the platform asked
  // whether anyone watches. A line that finds no memory is left out.
  void Tick(uint64_t done);

  // The line for done steps.
  std::string Text(uint64_t done) const;

 private:
  void Show(uint64_t done, unsigned long long now);

  Platform& platform_;
  const char* what_;
  uint64_t total_;
  unsigned long long due_;  // the clock's reading from which the line is due
  bool asked_ = false;      // whether standard error is a terminal is known
  bool shown_ = false;
};

// The line that ends a successful run: how many media files are in which
// upload folder, and the import file's name.
std::string ClosingLine(uint64_t media_files, std::string_view upload_folder,
                        std::string_view import_name);

// Writes the closing line where standard error is a terminal; elsewhere
// nothing.
void TellRunDone(Platform& platform, uint64_t media_files, std::string_view upload_folder,
                 std::string_view import_name);
