// Turns free-text project and timeline names into folder and file names of
// plain ASCII: letters, digits, "~", "-", "." and "/", with accented Latin
// letters spelled out.
#pragma once

#include <string>
#include <string_view>

std::string SanitizePath(std::string_view text);

// Replaces each code point that the transliteration map knows by its ASCII
// spelling; a malformed UTF-8 byte becomes U+FFFD.
std::string SanitizeAccents(std::string_view text);
