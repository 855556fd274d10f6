// Encoding of a PALVO4 import record into the exact bytes of the import file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "palvo4/records.h"

namespace palvo4 {

// Sets *out to the whole document. The content of the record is never
// refused, so today the result holds no failure; the error is there for the
// caller's one way of handling every step.
Error encodeImportXML(const Data& data, std::string* out);

// The same document handed to put in parts of about kImportPartSize bytes,
// cut between takes, for a caller that writes each out as it comes: the
// whole never has to be in memory. A part is valid only during its call.
Error encodeImportXML(const Data& data, const std::function<void(std::string_view)>& put);
inline constexpr size_t kImportPartSize = size_t{64} << 10;

}  // namespace palvo4
