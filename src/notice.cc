// Notices and the fatal-error helper.
#include "notice.h"

#include <cstdlib>
#include <new>

std::string formatNotice(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size() + 64);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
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

void checkWords(Platform& platform, const Error& err,
                std::initializer_list<std::string_view> title_words) {
  if (!err) return;
  std::string title;
  bool first = true;
  for (std::string_view word : title_words) {
    if (!first) title += ' ';
    title.append(word);
    first = false;
  }
  message(platform, title, err.text());
  platform.Exit(1);
}

void reportOutOfMemory(Platform& platform) {
  try {
    message(platform, "Error", "Out of memory.");
  } catch (const std::bad_alloc&) {
    // Not even the notice fits: the exit code still tells.
  }
  platform.Exit(1);
  std::abort();  // a virtual call's [[noreturn]] is not seen by the compiler
}
