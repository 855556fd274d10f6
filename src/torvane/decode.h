// Decoding of a TORVANE export: one forward pass over the bytes that checks
// the XML and fills the records, or refuses the document with its reason.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "torvane/records.h"

namespace torvane {

// Fills *out from the complete export file content. On a refusal the error
// holds the text the operator sees; *out is then unspecified.
// Now and then it calls passed with how far it has read: the records hold
// none of the bytes before that point, and the reading seldom looks back.
// When passed returns false, the reading stops there with
// Error::Interrupted("Interrupted.").
Error decodeExport(std::string_view bytes, Data* out,
                   const std::function<bool(size_t)>& passed = nullptr);

}  // namespace torvane
