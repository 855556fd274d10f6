// How the export's integer and real fields turn their text into a number:
// an empty text is zero, white space around the number does not count, and
// anything else that is no number refuses the document.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace torvane {

// The text without the white space (in the Unicode sense, the no-break
// space included) at either end.
std::string_view TrimSpace(std::string_view text);

Error ParseIntField(std::string_view text, int64_t* out);
Error ParseRealField(std::string_view text, double* out);

}  // namespace torvane
