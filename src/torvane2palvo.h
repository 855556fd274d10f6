// The conversion: validates the export, moves its media into the upload
// folder and builds the import document that describes them.
#pragma once

#include <string>

#include "palvo4/records.h"
#include "platform/platform.h"
#include "relocate.h"
#include "torvane/records.h"

// Returns only on success. A refused export, an unusable or repeated media
// name and a failed move are shown and end the process with code 1, after
// this run's moves have been undone.
// importName, when given, is the name the import file will have in the
// upload folder; a media file of that name is refused like a duplicate.
// undo, when given, holds the run's earlier steps (an older import file
// set aside): they are undone too when the run ends here, and the caller
// settles them, with this run's set-asides, once the import file is in
// place; its journal, if any, records the moves before they are made.
palvo4::Data torvane2palvo(Platform& platform, torvane::Data data, const std::string& uploadFolder,
                           const std::string& importName = std::string(), UndoList* undo = nullptr);
