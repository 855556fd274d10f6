// Journal records: "<kind> <n>:<from> <n>:<to> <volume> <high> <low> <size>
// <mtime> <checksum>\n". Paths are counted, not quoted, as a POSIX name may
// hold any byte but the slash and the zero.
#include "journal.h"

#include <charconv>
#include <cstdint>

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

// Reads from the front of *rest, each piece followed by one blank or, for
// the last, the line feed.
class Fields {
 public:
  explicit Fields(std::string_view rest) : rest_(rest) {}

  template <typename T>
  bool Number(T* n, char end = ' ') {
    const auto result = std::from_chars(rest_.data(), rest_.data() + rest_.size(), *n);
    if (result.ec != std::errc() || result.ptr == rest_.data()) return false;
    rest_.remove_prefix(static_cast<size_t>(result.ptr - rest_.data()));
    return Skip(end);
  }

  bool Text(std::string* text) {
    size_t n = 0;
    if (!Number(&n, ':') || n > rest_.size()) return false;
    text->assign(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return Skip(' ');
  }

  bool Skip(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

}  // namespace

std::string JournalRecord(const JournalStep& step) {
  std::string out;
  out.reserve(step.from.size() + step.to.size() + 128);
  out += static_cast<char>(step.kind);
  out += ' ';
  for (const std::string* text : {&step.from, &step.to}) {
    AppendNumber(&out, text->size());
    out += ':';
    out += *text;
    out += ' ';
  }
  for (unsigned long long n : {step.id.volume, step.id.high, step.id.low, step.id.size}) {
    AppendNumber(&out, n);
    out += ' ';
  }
  AppendNumber(&out, step.id.mtime);
  out += ' ';
  AppendNumber(&out, Checksum(out));
  out += '\n';
  return out;
}

std::vector<JournalStep> ReadJournal(std::string_view bytes) {
  std::vector<JournalStep> steps;
  while (!bytes.empty()) {
    JournalStep step;
    const char kind = bytes[0];
    if (kind != JournalStep::kMove && kind != JournalStep::kAside && kind != JournalStep::kCommit) {
      break;
    }
    step.kind = static_cast<JournalStep::Kind>(kind);
    Fields fields(bytes.substr(1));
    uint32_t checksum = 0;
    if (!fields.Skip(' ') || !fields.Text(&step.from) || !fields.Text(&step.to) ||
        !fields.Number(&step.id.volume) || !fields.Number(&step.id.high) ||
        !fields.Number(&step.id.low) || !fields.Number(&step.id.size) ||
        !fields.Number(&step.id.mtime)) {
      break;
    }
    const size_t summed = bytes.size() - fields.rest().size();
    if (!fields.Number(&checksum, '\n') || checksum != Checksum(bytes.substr(0, summed))) break;
    bytes = fields.rest();
    steps.push_back(std::move(step));
  }
  return steps;
}
