// Escaping of text for attribute values and character data of the import
// file, which also repairs text that is not well-formed UTF-8 or holds
// characters XML cannot carry.
#pragma once

#include <string>
#include <string_view>

namespace palvo4 {

// Appends text so that it stays on one line and parses back to itself: markup
// characters, quotes, tab, LF and CR become references; each byte outside a
// well-formed UTF-8 sequence, and each character outside the XML character
// range, becomes U+FFFD.
void AppendEscaped(std::string* out, std::string_view text);

}  // namespace palvo4
