// Encoding of a PALVO4 import record into the exact bytes of the import file.
#pragma once

#include <string>

#include "error.h"
#include "palvo4/records.h"

namespace palvo4 {

// Sets *out to the whole document. Fails only when resources run out; the
// content of the record is never refused.
Error encodeImportXML(const Data& data, std::string* out);

}  // namespace palvo4
