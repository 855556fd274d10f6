// The generated table behind LowerUnicode.
#pragma once

#include <cstdint>

struct LowerRun {
  int32_t first;
  int32_t count;
  int32_t stride;
  int32_t delta;
};

extern const LowerRun kLowerRuns[];
extern const unsigned kLowerRunCount;
