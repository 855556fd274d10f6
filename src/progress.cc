#include "progress.h"

#include <limits>
#include <new>

#include "base/strconv.h"

namespace {

// An operator who sees nothing for a second starts to wonder; more than
// four updates a second cannot be read and would cost writes.
constexpr unsigned long long kFirstAfterMs = 1000;
constexpr unsigned long long kEveryMs = 250;
constexpr unsigned long long kNever = std::numeric_limits<unsigned long long>::max();

}  // namespace

Progress::Progress(Platform& platform, const char* what, uint64_t total)
    : platform_(platform), what_(what), total_(total) {
  due_ = platform_.MonotonicMs() + kFirstAfterMs;
}

void Progress::Tick(uint64_t done) {
  const unsigned long long now = platform_.MonotonicMs();
  // The total is shown as soon as it is reached, once the line is up.
  if (now < due_ && !(shown_ && total_ != 0 && done == total_)) return;
  Show(done, now);
}

void Progress::Show(uint64_t done, unsigned long long now) {
  if (!asked_) {
    asked_ = true;
    if (!platform_.StderrIsTerminal()) {
      due_ = kNever;
      return;
    }
  }
  due_ = now + kEveryMs;
  try {
    platform_.ShowProgress(Text(done));
    shown_ = true;
  } catch (const std::bad_alloc&) {
    // The stage itself (an undo, say) matters more than its line.
  }
}

std::string Progress::Text(uint64_t done) const {
  std::string text(what_);
  text += ' ';
  if (total_ == 0) {
    AppendUintGrouped(&text, done / 1000000);
    text += " MB";
    return text;
  }
  AppendUintGrouped(&text, done);
  text += '/';
  AppendUintGrouped(&text, total_);
  return text;
}

std::string ClosingLine(uint64_t media_files, std::string_view upload_folder,
                        std::string_view import_name) {
  std::string line = "Done: ";
  AppendUintGrouped(&line, media_files);
  line += media_files == 1 ? " media file is in " : " media files are in ";
  line.append(upload_folder).append(", with the import file ").append(import_name) += '.';
  return line;
}

void TellRunDone(Platform& platform, uint64_t media_files, std::string_view upload_folder,
                 std::string_view import_name) {
  if (!platform.StderrIsTerminal()) return;
  platform.PrintLine(ClosingLine(media_files, upload_folder, import_name));
}
