// A cheap guess at the size of an encoded import file, so that the encoder can
// reserve its output once instead of growing it step by step.
#pragma once

#include <cstddef>

#include "palvo4/records.h"

namespace palvo4 {

// Covers the markup of a typical document with room to spare for escaping; a
// document of unusual shape may still need the output to grow.
size_t estimateImportSize(const Data& data);

}  // namespace palvo4
