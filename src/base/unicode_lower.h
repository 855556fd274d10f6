// Lower-casing by the simple Unicode mapping, one code point to one, used
// wherever the program compares words without regard to letter case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

int32_t LowerRune(int32_t cp);

// Lower-cases every well-formed UTF-8 character; other bytes stay as they are.
std::string LowerUnicode(std::string_view text);
