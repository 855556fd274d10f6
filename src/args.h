// The command line: help words, a missing argument, or the conversion run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

extern const char* const kVersion;

// True when some element equals text after both are lower-cased.
bool stringsContains(const std::vector<std::string>& list, std::string_view text);

// Answers the help words, refuses a missing argument or runs the
// conversion. Returns the failure to tell, if any.
Error parseArgs(Platform& platform, const std::vector<std::string>& args);
