// How the program speaks to the operator: `message` shows a modal notice, and
// `tellOutcome` tells how a run ended, once, at the entry.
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

// Tells the operator how the run ended and gives the exit code: nothing and
// 0 after a success; after a failure its notice, then 1. A failure that a
// request to stop caused goes to standard error only (the operator is
// there and asked for it); any other is shown under its title, its text
// unchanged. One already shown (Error::Told) gives only its exit code.
int tellOutcome(Platform& platform, const Error& outcome);

// The failure of a run that memory ran out in: "Error", "Out of memory.".
Error OutOfMemory();
