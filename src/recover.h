// Putting right what a run left behind when it could not end by itself (a
// kill, a crash, a power cut), from the journal it kept in the upload folder.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

// Undoes the steps recorded in earlier (the journal's bytes) when the run
// had not reached its commit point, or finishes them when it had, each step
// only where things stand as the journal says, so that a recovery cut short
// is simply run again. Says on standard error what it did and empties the
// journal. What it cannot put right is shown ("Error", "Could not finish an
// earlier run in <folder>:" and a line per step) and ends the process with
// code 1; the journal then keeps every step. Nothing to do for a journal
// without a whole record.
void recoverEarlierRun(Platform& platform, const std::string& folder, Journal& journal,
                       std::string_view earlier);

// The temporary file of the import file, under the lock of the journal.
std::string importTempPath(Platform& platform, const std::string& folder);
