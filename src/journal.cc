// Journal records, read and written; journal.h describes the format.
#include "journal.h"

#include <charconv>
#include <cstdint>

#include "base/strconv.h"
#include "base/unicode_lower.h"
#include "platform/paths.h"

namespace {

uint32_t Checksum(std::string_view bytes) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : bytes) hash = (hash ^ c) * 16777619u;
  return hash;
}

template <typename Number>
void AppendNumber(std::string* out, Number n) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, result.ptr);
}

// The longest path a record may hold: a Windows path of 32,767 UTF-16
// units takes at most three bytes a unit.
constexpr size_t kMaxPathBytes = 32767 * 3;
constexpr size_t kMaxRecordBytes = 2 * kMaxPathBytes + 256;

// Reads from the front of the bytes, each piece followed by one blank or,
// for the last, the line feed. A piece that runs into the end of the bytes
// may go on in bytes not yet read: short() tells it from a broken one.
class Fields {
 public:
  explicit Fields(std::string_view rest) : rest_(rest) {}

  template <typename T>
  bool Number(T* n, char end = ' ') {
    const char* first = rest_.data();
    const char* last = first + rest_.size();
    const auto result = std::from_chars(first, last, *n);
    // Digits up to the end, or a sign alone, may go on in the next bytes.
    if (result.ptr == last || rest_ == "-") return Short();
    if (result.ec != std::errc() || result.ptr == first) return false;
    rest_.remove_prefix(static_cast<size_t>(result.ptr - first));
    return Skip(end);
  }

  bool Text(std::string* text) {
    size_t n = 0;
    if (!Number(&n, ':') || n > kMaxPathBytes) return false;
    if (n >= rest_.size()) return Short();
    text->assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return Skip(' ');
  }

  bool Skip(char c) {
    if (rest_.empty()) return Short();
    if (rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  std::string_view rest() const { return rest_; }
  bool short_of_bytes() const { return short_; }
  // Whether the piece that did not read stops at a zero byte, as a record
  // whose last bytes a power cut left unwritten does.
  bool at_zero() const { return !rest_.empty() && rest_[0] == '\0'; }

 private:
  bool Short() {
    short_ = true;
    return false;
  }

  std::string_view rest_;
  bool short_ = false;
};

}  // namespace

void AppendJournalRecord(std::string* out, JournalStep::Kind kind, std::string_view from,
                         std::string_view to, const FileIdentity& id) {
  const size_t start = out->size();
  out->reserve(start + from.size() + to.size() + 128);
  *out += static_cast<char>(kind);
  *out += ' ';
  for (std::string_view text : {from, to}) {
    AppendNumber(out, text.size());
    *out += ':';
    *out += text;
    *out += ' ';
  }
  for (unsigned long long n : {id.volume, id.high, id.low, id.size}) {
    AppendNumber(out, n);
    *out += ' ';
  }
  AppendNumber(out, id.mtime);
  *out += ' ';
  AppendNumber(out, Checksum(std::string_view(*out).substr(start)));
  *out += '\n';
}

std::string JournalRecord(const JournalStep& step) {
  std::string out;
  AppendJournalRecord(&out, step.kind, step.from, step.to, step.id);
  return out;
}

bool OwnNames::IsAside(std::string_view name) const {
  if (!name.starts_with(prefix) || !name.ends_with(".old") || name.size() <= prefix.size() + 4) {
    return false;
  }
  return name.substr(prefix.size(), name.size() - prefix.size() - 4)
             .find_first_not_of("0123456789") == std::string_view::npos;
}

std::string DistrustedJournal(const FileFacts& facts) {
  if (facts.kind == FileFacts::kLink) return "it is a link";
  if (facts.kind != FileFacts::kFile) return "it is not a file";
  if (facts.links != 1) return "it has another name (a hard link)";
  // Where the file system keeps no owners, every file shows the mount's.
  if (!facts.owners_kept) return "";
  if (!facts.owned) return "it belongs to another user, " + facts.owner;
  if (facts.others_may_write) return "others may write to it";
  return "";
}

// --- Reading ---------------------------------------------------------------

namespace {

constexpr char kFormat[] = "torvane2palvo journal";
constexpr unsigned long long kFormatVersion = 3;
constexpr char kOtherVersion[] = "it was written by another version of this tool";

bool IsAbsolute(std::string_view path, bool windows) {
  if (!windows) return path.starts_with('/');
  const size_t volume = winpath::VolumeNameLength(path);
  return volume > 0 && path.size() > volume && (path[volume] == '\\' || path[volume] == '/');
}

bool SamePath(std::string_view a, std::string_view b, bool windows) {
  return windows ? LowerUnicode(a) == LowerUnicode(b) : a == b;
}

// Whether a path is name directly in the folder, as the tool writes it.
bool DirectlyIn(const JournalFolder& folder, const std::string& path, std::string* name) {
  std::string dir;
  if (folder.windows) {
    winpath::Split(path, &dir, name);
  } else {
    posixpath::Split(path, &dir, name);
  }
  return !name->empty() && *name != "." && *name != ".." && folder.Join(*name) == path;
}

}  // namespace

JournalStep JournalFolder::Header() const {
  JournalStep header{JournalStep::kHeader, kFormat, path, {}};
  header.id.size = kFormatVersion;
  return header;
}

JournalStep JournalFolder::Writer(const std::string& machine, const std::string& process) {
  return {JournalStep::kWriter, machine, process, {}};
}

std::string JournalFolder::Join(std::string_view name) const {
  return windows ? winpath::Join(path, name) : posixpath::Join(path, name);
}

JournalReader::Parsed JournalReader::ParseOne(std::string_view bytes, JournalStep* step,
                                              size_t* used) {
  if (bytes.empty()) return Parsed::kNeedMore;
  const char kind = bytes[0];
  if (kind != JournalStep::kMove && kind != JournalStep::kAside && kind != JournalStep::kCommit &&
      kind != JournalStep::kVoid && kind != JournalStep::kHeader && kind != JournalStep::kWriter &&
      kind != JournalStep::kFailed) {
    return kind == '\0' ? Parsed::kTorn : Parsed::kBroken;
  }
  step->kind = static_cast<JournalStep::Kind>(kind);
  Fields fields(bytes.substr(1));
  uint32_t checksum = 0;
  const bool whole = fields.Skip(' ') && fields.Text(&step->from) && fields.Text(&step->to) &&
                     fields.Number(&step->id.volume) && fields.Number(&step->id.high) &&
                     fields.Number(&step->id.low) && fields.Number(&step->id.size) &&
                     fields.Number(&step->id.mtime);
  const size_t summed = bytes.size() - fields.rest().size();
  if (!whole || !fields.Number(&checksum, '\n')) {
    if (fields.short_of_bytes() && bytes.size() < kMaxRecordBytes) return Parsed::kNeedMore;
    return fields.at_zero() ? Parsed::kTorn : Parsed::kBroken;
  }
  // Whole but for its bytes: a record a power cut tore, if only zeros
  // follow it.
  if (checksum != Checksum(bytes.substr(0, summed))) return Parsed::kTorn;
  *used = bytes.size() - fields.rest().size();
  return Parsed::kWhole;
}

Error JournalReader::Damaged() const {
  // Written as every count in the notice it goes into: "record 7,109".
  std::string reason = "it is damaged at record ";
  AppendUintGrouped(&reason, records_ + 1);
  return Error::Failure(std::move(reason));
}

Error JournalReader::Check(const JournalStep& step) {
  if (records_ == 0) {
    if (step.kind != JournalStep::kHeader || step.from != kFormat) return Damaged();
    // The format before this one differs only in its header and has no
    // writer: read to its end, so that the refusal can say what it moved.
    if (step.id.size == kFormatVersion - 1) {
      earlier_format_ = true;
    } else if (step.id.size != kFormatVersion) {
      return Error::Failure(kOtherVersion);
    }
    if (!SamePath(step.to, folder_.path, folder_.windows)) {
      return Error::Failure("it was written for " + step.to);
    }
    return Error();
  }
  if (records_ == 1 && !earlier_format_) {
    return step.kind == JournalStep::kWriter ? Error() : Damaged();
  }
  const auto outside = [](const std::string& path) {
    return Error::Failure("it names a path outside the upload folder: " + path);
  };
  const auto foreign = [](const std::string& path) {
    return Error::Failure("it names a file the tool does not make there: " + path);
  };
  const OwnNames names(folder_.windows);
  const auto own = [&names](std::string_view name) { return names.Own(name); };
  std::string name;
  switch (step.kind) {
    case JournalStep::kMove: {
      if (!DirectlyIn(folder_, step.to, &name)) return outside(step.to);
      if (own(name)) return foreign(step.to);
      // A render: anywhere but in the upload folder itself.
      std::string source;
      const bool absolute = folder_.is_absolute ? folder_.is_absolute(step.from)
                                                : IsAbsolute(step.from, folder_.windows);
      if (!absolute || DirectlyIn(folder_, step.from, &source)) {
        return foreign(step.from);
      }
      return Error();
    }
    case JournalStep::kAside: {
      if (!DirectlyIn(folder_, step.from, &name)) return outside(step.from);
      if (own(name)) return foreign(step.from);
      if (!DirectlyIn(folder_, step.to, &name)) return outside(step.to);
      return names.IsAside(name) ? Error() : foreign(step.to);
    }
    case JournalStep::kCommit:
    case JournalStep::kVoid: {
      if (!DirectlyIn(folder_, step.from, &name)) return outside(step.from);
      if (name != names.Temp()) return foreign(step.from);
      if (!DirectlyIn(folder_, step.to, &name)) return outside(step.to);
      if (own(name) || !name.ends_with(".xml")) return foreign(step.to);
      return Error();
    }
    case JournalStep::kFailed:
      if (!step.from.empty()) return foreign(step.from);
      if (!step.to.empty()) return foreign(step.to);
      return Error();
    case JournalStep::kHeader:
    case JournalStep::kWriter:
      break;
  }
  return Damaged();
}

// After a record that failed: the rest of it (up to its line feed) and
// then zeros, as a power cut leaves them, or the journal is damaged.
Error JournalReader::Tail(std::string_view bytes) {
  for (char c : bytes) {
    if (!zeros_) {
      zeros_ = c == '\n' || c == '\0';
    } else if (c != '\0') {
      return Damaged();
    }
  }
  return Error();
}

JournalReader::Writer JournalReader::WhoWrites(std::string_view head, std::string* machine,
                                               std::string* process) {
  for (const JournalStep::Kind kind : {JournalStep::kHeader, JournalStep::kWriter}) {
    JournalStep step;
    size_t used = 0;
    const Parsed parsed = ParseOne(head, &step, &used);
    if (parsed == Parsed::kNeedMore) return Writer::kShort;
    if (parsed != Parsed::kWhole || step.kind != kind) return Writer::kNone;
    head.remove_prefix(used);
    if (kind == JournalStep::kWriter) {
      *machine = std::move(step.from);
      *process = std::move(step.to);
    }
  }
  return Writer::kTold;
}

Error JournalReader::Feed(std::string_view bytes) {
  if (failed_) return Error::Failure("it could not be read");
  Error err;
  if (torn_) {
    err = Tail(bytes);
  } else {
    pending_.append(bytes);
    size_t at = 0;
    for (;;) {
      JournalStep step;
      size_t used = 0;
      const std::string_view rest = std::string_view(pending_).substr(at);
      const Parsed parsed = ParseOne(rest, &step, &used);
      if (parsed == Parsed::kNeedMore) break;
      if (parsed == Parsed::kBroken) {
        err = Damaged();
        break;
      }
      if (parsed == Parsed::kTorn) {
        torn_ = true;
        err = Tail(rest);
        at = pending_.size();
        break;
      }
      if ((err = Check(step))) break;
      // The folder as the run that wrote the journal spelled it (Windows
      // takes "Cut" for "cut"): its records name their paths so.
      if (step.kind == JournalStep::kHeader) {
        folder_.path = step.to;
      } else if (step.kind == JournalStep::kWriter) {
        machine_ = std::move(step.from);
        process_ = std::move(step.to);
      } else {
        steps_.push_back(std::move(step));
      }
      ++records_;
      at += used;
    }
    pending_.erase(0, at);
    if (torn_) std::string().swap(pending_);
  }
  if (err) failed_ = true;
  return err;
}

Error JournalReader::Finish() {
  // A record cut short at the very end: the torn tail of a power cut.
  std::string().swap(pending_);
  if (earlier_format_) return Error::Failure(kOtherVersion);
  return Error();
}
