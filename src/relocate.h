// Moving the rendered media into the upload folder as one all-or-nothing
// step: every move made in a run is undone when a later shot cannot be placed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "error.h"
#include "platform/platform.h"
#include "torvane/records.h"

// One relocated media file: its base name in the upload folder and the source
// shot it came from.
struct TorvaneShot {
  std::string Filename;
  torvane::SourceShot SourceShot;
};

// Undo actions in the order of the moves they reverse. Each one renames a
// moved file back to where it came from and ignores the outcome.
using UndoList = std::vector<std::function<void()>>;

// Runs the undo actions, the oldest first.
void execute(const UndoList& undo);

// With a failure: runs the undo list, then shows the error's text under an
// empty title and ends the process with code 1. Without one: nothing.
void checkRollback(Platform& platform, const Error& err, const UndoList& undo);

// Moves the media file of every source shot into folder under its base name
// and returns one TorvaneShot per source shot, in order. A shot already at
// its target path (the same text) stays where it is. Every fatal problem is
// shown and ends the process, with this run's moves undone first; nothing is
// moved at all when a base name is unusable or taken twice.
std::vector<TorvaneShot> relocateShots(Platform& platform, std::vector<torvane::SourceShot> sources,
                                       const std::string& folder,
                                       const std::string& reservedName = std::string());
