// Moving the rendered media into the upload folder as one all-or-nothing
// step: every move made in a run is undone when a later shot cannot be placed,
// and no file already in the upload folder is ever lost on the way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"
#include "torvane/records.h"
#include "torvane_shot.h"

// One undo action: the entry now at newPath goes back to oldPath, by a rename
// that never replaces anything, and only while the entry at newPath is still
// id, the file the run put there. A moved media file is one, and so is a
// file set aside to make room (setAside), which is removed instead once the
// import file is in place. Plain values, so that a list reserved beforehand
// takes an action without allocating and undoing allocates nothing either.
struct UndoAction {
  std::string newPath;
  std::string oldPath;
  bool setAside = false;
  FileIdentity id = FileIdentity();
};
// Undo actions in the order of the steps they reverse, and the journal in
// which the run records its steps, if it keeps one: a run that fails
// removes it once the steps are undone.
struct UndoList : std::vector<UndoAction> {
  using std::vector<UndoAction>::vector;
  Journal* journal = nullptr;
  unsigned asides = 0;  // names given to set-aside files so far
};

// Runs the undo actions newest first (a file moved out of a folder comes
// back only after the folder has), every one whatever the others do. An
// action whose newPath no longer holds the file the run put there leaves
// both places alone. Returns what the operator must learn of the actions
// that failed or were left: empty, or a blank line, "Could not move back:"
// and one line per such action with its error text.
std::string execute(Platform& platform, const UndoList& undo);

// Undoes one action, as execute does; error when it could not.
Error undoStep(Platform& platform, const UndoAction& action);

// With a failure: runs the undo list, then shows the error's text, followed
// by the failed undo actions, under an empty title and ends the process with
// code 1. Without one: nothing.
void checkRollback(Platform& platform, const Error& err, const UndoList& undo);

// Runs the undo list, then shows body (a finished text) followed by the failed
// undo actions under title, and ends the process with code 1.
[[noreturn]] void failRun(Platform& platform, const UndoList& undo, std::string_view title,
                          std::string body);

// Ends a run the operator asked to stop: runs the undo list, then prints the
// notice on standard error only (never in a box: the operator is there and
// asked for it) and ends the process with code 1. The text says whether
// media files were moved back, followed by the failed undo actions.
[[noreturn]] void interruptRun(Platform& platform, const UndoList& undo);

// Once the import file is in place: removes what was set aside (a file
// that cannot be removed stays under its set-aside name) and empties undo.
void settle(Platform& platform, UndoList* undo);

// Moves the media file of every source shot into folder under its base name
// and returns one TorvaneShot per source shot, in order. A shot already at
// its target (the same text, or the same file under another spelling) stays
// where it is; an earlier file at a target (one of that name was in the
// folder before the run) is set aside, to be removed by settle once the
// import file is in place. Every fatal problem is shown and ends the
// process, with the steps in undo (earlier ones of the run, and this one's)
// undone first; nothing is moved at all when a base name is unusable or
// taken twice, or when the file system takes a name for an entry of another
// name. With a journal in undo, every planned move is recorded there,
// durably, before the first, and each set-aside before it is made.
std::vector<TorvaneShot> relocateShots(Platform& platform, std::vector<torvane::SourceShot> sources,
                                       const std::string& folder,
                                       const std::string& reservedName = std::string(),
                                       UndoList* undo = nullptr);

// Sets the entry at path aside for the run, recording it in undo's journal
// first when there is one, and adds its undo action. Error as SetAside's.
Error setAsideForRun(Platform& platform, const std::string& path, const char* op, UndoList* undo);
