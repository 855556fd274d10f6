// How the program speaks to the operator: `message` shows a modal notice and
// `check` turns an error into a notice and ends the process with code 1.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/platform.h"

// Fills each "%s" of format with the next argument, unchanged; "%%" stands
// for one percent sign. Any other percent sign is kept as it is.
std::string formatNotice(std::string_view format, std::initializer_list<std::string_view> args);

// Shows a notice. Without arguments the text is finished and shown unchanged:
// no percent sign in it is read as a directive.
template <typename... Args>
void message(Platform& platform, std::string_view title, std::string_view format,
             const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    platform.ShowNotice(title, format);
  } else {
    platform.ShowNotice(title, formatNotice(format, {std::string_view(args)...}));
  }
}

// Returns at once when err holds no failure. Otherwise shows the error's text
// under the title words joined by blanks, then ends the process with code 1.
void checkWords(Platform& platform, const Error& err,
                std::initializer_list<std::string_view> title_words);

template <typename... Words>
void check(Platform& platform, const Error& err, const Words&... title_words) {
  if (err) checkWords(platform, err, {std::string_view(title_words)...});
}

// Tells the operator that memory ran out ("Error", "Out of memory.") and ends
// the process with code 1. For a handler of std::bad_alloc, once whatever
// was under way has been undone.
[[noreturn]] void reportOutOfMemory(Platform& platform);
