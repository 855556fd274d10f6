// Encoding of a PALVO4 import record into the exact bytes of the import file.
#pragma once

#include <string>

#include "error.h"
#include "palvo4/records.h"

namespace palvo4 {

// Sets *out to the whole document. The content of the record is never
// refused, so today the result holds no failure; the error is there for the
// caller's one way of handling every step.
Error encodeImportXML(const Data& data, std::string* out);

}  // namespace palvo4
