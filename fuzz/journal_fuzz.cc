// Fuzz target for the journal reader and its checks: whatever bytes lie in
// an upload folder's journal, fed in pieces of any size, the reader never
// crashes, never keeps more than the records it read, and never yields a
// step that reaches outside the folder or onto a name the tool does not
// make there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "journal.h"
#include "platform/paths.h"

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// The name of path when it lies directly in folder, as the tool writes it.
std::string NameIn(const JournalFolder& folder, const std::string& path) {
  std::string dir, base;
  if (folder.windows) {
    winpath::Split(path, &dir, &base);
  } else {
    posixpath::Split(path, &dir, &base);
  }
  Require(!base.empty() && base != "." && base != ".." && folder.Join(base) == path);
  return base;
}

void Check(const JournalFolder& folder, const JournalStep& step) {
  const std::string own = OwnNames(folder.windows).prefix;
  switch (step.kind) {
    case JournalStep::kMove:
      Require(!NameIn(folder, step.to).starts_with(own));
      Require(!step.from.empty());
      break;
    case JournalStep::kAside:
      Require(!NameIn(folder, step.from).starts_with(own));
      Require(NameIn(folder, step.to).starts_with(own));
      break;
    case JournalStep::kCommit:
    case JournalStep::kVoid:
      Require(NameIn(folder, step.from) == OwnNames(folder.windows).Temp());
      Require(NameIn(folder, step.to).ends_with(".xml"));
      break;
    case JournalStep::kFailed:
      Require(step.from.empty() && step.to.empty());
      break;
    case JournalStep::kHeader:
    case JournalStep::kWriter:
      Require(false);  // never a step
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the rules and the size of the pieces.
  const bool windows = (data[0] & 1) != 0;
  const size_t piece = 1 + (data[0] >> 1);
  const JournalFolder folder = windows ? JournalFolder{"C:\\r\\PALVO4-UPLOAD\\Day-1", true}
                                       : JournalFolder{"/r/PALVO4-UPLOAD/Day-1", false};
  // The rest, after a valid header and writer half the time, so that the
  // checks of the records are reached.
  std::string bytes;
  if ((data[1] & 1) != 0) {
    bytes = JournalRecord(folder.Header()) + JournalRecord(JournalFolder::Writer("w", "1-2-3"));
  }
  bytes.append(reinterpret_cast<const char*>(data) + 2, size - 2);
  JournalReader reader(folder);
  Error err;
  for (size_t at = 0; at < bytes.size() && !err; at += piece) {
    err = reader.Feed(std::string_view(bytes).substr(at, piece));
  }
  if (!err) err = reader.Finish();
  if (err) {
    Require(err.text().starts_with("it "));
    return 0;
  }
  // No step without its record: memory within what was read.
  size_t kept = 0;
  for (const JournalStep& step : reader.steps()) {
    Check(folder, step);
    kept += step.from.size() + step.to.size();
  }
  Require(kept <= bytes.size());
  return 0;
}
