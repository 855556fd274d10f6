// The conversion: validates the export, moves its media into the upload
// folder and builds the import document that describes them.
#pragma once

#include <string>

#include "base/error.h"
#include "palvo4/records.h"
#include "platform/platform.h"
#include "torvane/records.h"
#include "transaction.h"

// Validates the export, moves its media into txn's folder and builds the
// import record into *import. A refused export ("Validation Error"), an
// unusable or repeated media name and a failed move come back as the
// failure for txn to roll back. importName, when given, is the name the
// import file will have in the upload folder; a media file of that name is
// refused like a duplicate.
Error torvane2palvo(Platform& platform, torvane::Data data, Transaction& txn,
                    const std::string& importName, palvo4::Data* import);
