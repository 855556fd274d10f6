// Notices and the fatal-error helper.
#include "notice.h"

std::string formatNotice(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 64);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      // Once the arguments have run out this fails, and the "%s" is copied as it stands: "%s %s"
      // with only "x" gives "x %s".
      if (format[i + 1] == 's' && next != args.end()) {
        out.append(*next++);
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

int tellOutcome(Platform& platform, const Error& outcome) {
  if (!outcome) return 0;
  // Asked before the kind of failure, so that one already shown is not told again, even if it is
  // an interruption.
  if (outcome.told()) return 1;
  if (outcome.interrupted()) {
    platform.PrintNotice(outcome.title(), outcome.text());
  } else {
    message(platform, outcome.title(), outcome.text());
  }
  return 1;
}

Error OutOfMemory() { return Error::Failure("Out of memory.").Titled("Error"); }
