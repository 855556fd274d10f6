// Building the import document from the export and the relocated media: one
// project, one task, one reel and one take per media file. Metadata the
// document has no place for is listed on standard output.
#pragma once

#include <vector>

#include "palvo4/records.h"
#include "platform/platform.h"
#include "torvane/records.h"
#include "torvane_shot.h"

// Never ends the process; a malformed source resolution shows its notice and
// the take keeps the size it had.
palvo4::Data assembleImport(Platform& platform, const torvane::Data& data,
                            std::vector<TorvaneShot> shots);
