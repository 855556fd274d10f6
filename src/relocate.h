// Moving the rendered media into the upload folder as one all-or-nothing
// step: every move made in a run is undone when a later shot cannot be placed,
// and no file already in the upload folder is ever lost on the way.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"
#include "torvane/records.h"
#include "torvane_shot.h"
#include "transaction.h"

// Moves the media file of every source shot into the transaction's folder
// under its base name and gives one TorvaneShot per source shot, in order.
// A shot already at its target (the same text, or the same file under
// another spelling) stays where it is; an earlier file at a target (one of
// that name was in the folder before the run) is set aside, to be removed
// once the import file is in place. Each move is listed in txn as it is
// made, and a journal records every planned move, durably, before the
// first. Returns the failure that ends the run, for txn to roll back:
// nothing is moved at all when a base name is unusable or taken twice
// (reservedName, the import file's, counts as taken), or when the file
// system takes a name for an entry of another name.
// looked holds the lstat identity the checks found for each source, in order (see
// validateTorvane2Palvo): the identity each planned move records, taken as
// it is; the relocation makes no lstat of a source of its own but where a
// target is taken and the source may be that very file.
Error relocateShots(Platform& platform, std::vector<torvane::SourceShot> sources,
                    std::vector<FileIdentity> looked, Transaction& txn,
                    const std::string& reservedName, std::vector<TorvaneShot>* shots);
