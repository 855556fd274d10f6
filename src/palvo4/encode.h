// Encoding of a PALVO4 import record into the exact bytes of the import file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "error.h"
#include "palvo4/records.h"

namespace palvo4 {

// Sets *out to the whole document. The content of the record is never
// refused, so today the result holds no failure; the error is there for the
// caller's one way of handling every step.
Error encodeImportXML(const Data& data, std::string* out);

// The same document in parts of about kImportPartSize bytes, cut between
// takes, for a caller that writes it out part by part: no single block of
// memory as large as the whole is needed, and the parts fit where the
// records freed theirs.
Error encodeImportXML(const Data& data, std::vector<std::string>* parts);
inline constexpr size_t kImportPartSize = size_t{64} << 10;

}  // namespace palvo4
