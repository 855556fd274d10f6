// The command line: help words, a missing argument, or the conversion of
// each export named.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

extern const char* const kVersion;
// The usage line, as help prints it.
extern const char* const kUsage;

// True when some element equals text after both are lower-cased.
bool stringsContains(const std::vector<std::string>& list, std::string_view text);

// Answers the help words (the one argument), refuses a missing argument or
// converts the export each argument names, one run after the other.
// Returns the failure to tell, if any: for several exports, after each
// failed one has been told, which of them were not converted.
Error parseArgs(Platform& platform, const std::vector<std::string>& args);
