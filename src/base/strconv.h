// Strict number parsing, decimal digits of integers, quoting of texts for
// error messages and ASCII letter-case folding, shared by the export reader,
// the import writer and the conversion so that every refusal and every
// number reads the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/utf8.h"

// Parses an optional '+' or '-' followed by decimal digits only, within the
// signed 64-bit range. Refusals read `ParseInt: parsing "x": invalid syntax`
// or `...: value out of range`.
Error ParseInt(std::string_view text, int64_t* out);

// Parses a decimal real (optional sign, digits with an optional point and an
// optional exponent), or inf / infinity with an optional sign, or nan, in any
// letter case. A value too large for a double is refused as out of range; one
// too small becomes zero.
Error ParseFloat(std::string_view text, double* out);

// Append the decimal digits of value, after a '-' when it is negative.
void AppendInt(std::string* out, int64_t value);
void AppendUint(std::string* out, uint64_t value);
// The same digits in groups of three, joined by commas ("100,000"), for
// counts an operator reads at a glance.
void AppendUintGrouped(std::string* out, uint64_t value);

// Whether text equals lower, which must be in lower case, when the ASCII
// letters of text are taken in lower case too.
bool EqualsFoldAscii(std::string_view text, std::string_view lower);

// The text in double quotes with backslash escapes for '"', '\', control
// characters, non-printing code points and bytes that are not UTF-8, so that
// whatever an operator reads in a message is visible and unambiguous.
std::string Quote(std::string_view text);
