// One relocated media file: what the relocation hands to the assembly of the
// takes, one per source shot in the export's order.
#pragma once

#include <string>

#include "torvane/records.h"

// Filename is the base name of the file in the upload folder, as stored;
// SourceShot is the export's record of the shot it came from, whose texts
// are valid while the torvane::Data it was taken from lives.
struct TorvaneShot {
  std::string Filename;
  torvane::SourceShot SourceShot;
};
