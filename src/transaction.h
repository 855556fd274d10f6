// A run's changes to the disk as one transaction, the way a database's pager
// keeps its journal: it takes the upload folder's lock, puts right what an
// earlier run left in the journal, records each step before it is made,
// commits once the import file is complete, and otherwise rolls back. One
// playback serves the rollback of a failed run and the recovery of a run
// that was killed, so that both treat a step alike and say so alike.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "journal.h"
#include "platform/platform.h"

class Transaction {
 public:
  // The transaction of a run into folder (the upload folder). Touches
  // nothing until asked.
  Transaction(Platform& platform, std::string folder);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const std::string& folder() const { return folder_; }

  // The names of the tool's own files in the upload folder: the journal,
  // the import file while it is written, and the nth file set aside.
  std::string JournalPath() const;
  std::string TempPath() const;
  std::string AsidePath(unsigned n) const;
  // True for a name the tool gives its own files, which a look at what the
  // folder held before the run leaves out.
  bool IsOwnName(std::string_view name) const;

  // Creates the upload folder with every missing parent, noting which it
  // made so that a failed run can take them away again.
  Error MakeFolder();

  // Hands each media file of the export at hand, as the export writes its
  // path, to the function it is given: asked only where an earlier run's
  // journal is to be judged.
  using MediaFiles = std::function<void(const std::function<void(std::string_view)>&)>;

  // Takes the folder's lock and puts right what an earlier run left in its
  // journal, but only where that journal is this machine's, its writer is
  // gone, and every media file it moved is one that media names: a journal
  // is never replayed beyond what the operator hands over now. Another run
  // holding the lock: "Another conversion is running in <folder>.",
  // nothing touched. A folder where no journal can be kept (read-only,
  // full) runs without one. On any failure the transaction is over:
  // nothing of it is to be rolled back.
  Error Begin(const MediaFiles& media);

  // True while the run records its steps in a journal.
  bool journaled() const { return journal_ != nullptr; }

  // Room for n more steps, so that listing a step made allocates nothing.
  void Reserve(size_t n) { steps_.reserve(steps_.size() + n); }

  // Records a planned move; the plan is on the disk once EndPlan returns,
  // before the first move is made. Nothing to do without a journal, or for
  // a move onto the place it comes from, however written.
  Error PlanMove(const JournalStep& move);
  Error EndPlan();

  // The move step was made: it is undone on a failure. Allocates nothing
  // where Reserve made room.
  void Moved(JournalStep step);

  // Sets the entry at path aside under a name of the tool's own, recorded
  // first, so that it is given back on a failure and removed by Settle.
  // Errors as Platform::SetAside's, op being its word.
  Error SetAside(const std::string& path, const char* op);

  // The commit point: the complete import file at temp goes to path. Once
  // the moves and the file are on the disk the journal says so, and from
  // then on the run is finished rather than undone, here and by the next
  // run after a power cut. A stop asked before that point, or a failure to
  // place the file, removes temp and returns the failure to roll back.
  Error Commit(const std::string& temp, const std::string& path);

  // Rolls a failed run back: its steps are undone newest first, the
  // journal goes unless a step could not be undone (the next run then says
  // so again), and the folders the run made go when they are empty.
  // Returns the failure to tell: a stop asked for becomes "Interrupted."
  // (or "Interrupted: the media files were moved back."), and the steps
  // that stayed are listed after the text.
  Error Fail(Error err);

  // After the commit: removes what was set aside and the journal. Clearing
  // up that meets an error is left to the next run.
  void Settle();

 private:
  Error Recover(unsigned long long size, const MediaFiles& media);
  Error Untrusted(const std::string& reason, const std::vector<JournalStep>& steps = {},
                  std::string advice = "");
  Error Busy() const;
  Error Stopped();
  JournalStep Recorded(JournalStep step) const;
  void FinishCommitted(const std::vector<JournalStep>& steps, const JournalStep& commit,
                       std::vector<std::string>* failed);
  size_t UndoPlanned(const std::vector<JournalStep>& steps, std::vector<std::string>* failed,
                     bool* stopped);
  void SyncPutRight(const std::vector<JournalStep>& steps, bool committed,
                    std::vector<std::string>* failed);
  void RemoveMadeFolders();

  Platform& platform_;
  const std::string folder_;
  std::unique_ptr<Journal> journal_;
  JournalFolder record_;            // the folder as the journal names it
  bool keeps_numbers_ = false;      // whether records may name file numbers
  std::vector<JournalStep> steps_;  // made so far, oldest first
  unsigned asides_ = 0;             // names given to set-aside files so far
  std::vector<std::string> made_;   // folders this run created, top first
  std::string plan_;                // planned moves not yet in the journal
  bool planned_ = false;
};

// Takes steps back, the last one first. Each goes back only where things
// stand as the step left them: the file it put at its target is still
// there, and its source is free (or, for a move cut short between a link
// and an unlink, holds that same file). Returns how many media files went
// back; each step that could not be undone adds a line to failed.
//   done:           every step was made (a run's own), not maybe not yet (a
//                   killed run's plan): a file missing at a step's target
//                   is then a step that cannot be undone, not one never made.
//   all_or_nothing: everything is looked at before anything moves, and
//                   nothing moves when any step cannot be undone.
//   stage:          the name of the stage shown at a terminal, or nullptr.
//   stopped:        where given, a request to stop is heard between two
//                   steps: the playback ends there and sets it. A run's own
//                   rollback passes none, as it must go to its end.
size_t PlayBack(Platform& platform, const std::vector<JournalStep>& steps, bool done,
                bool all_or_nothing, const char* stage, std::vector<std::string>* failed,
                bool* stopped = nullptr);
