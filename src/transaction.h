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
#include "folders.h"
#include "journal.h"
#include "platform/platform.h"

class Transaction {
 public:
  // The transaction of a run into the upload folder JoinPath(base, below):
  // base is the operator's (the render path: a link there is followed),
  // every folder of below is the run's own (never reached through a link).
  // Touches nothing until asked.
  Transaction(Platform& platform, std::string base, std::string below = "");
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const std::string& folder() const { return folder_; }
  // The upload folder, held open: once MakeFolder or Open returned no error.
  const Folder& upload() const { return *upload_; }
  bool opened() const { return upload_ != nullptr; }
  // The folders the media files come from, held for the run.
  Folders& sources() { return sources_; }

  // The names of the tool's own files in the upload folder.
  const OwnNames& names() const { return names_; }
  // The path of the import file while it is written, for texts.
  std::string TempPath() const;
  // True for a name the tool gives its own files, which a look at what the
  // folder held before the run leaves out.
  bool IsOwnName(std::string_view name) const { return names_.Own(name); }

  // Opens base (made with every missing parent where it is not there) and
  // then each folder of below in the one before, making it where missing,
  // and holds the upload folder open. The folders it made are noted, so that
  // a failed run can take them away again. A link, junction or mount point
  // at a folder of below is refused, naming it, before anything is made
  // below it.
  Error MakeFolder();
  // The same without making anything.
  Error Open();

  // After a run: empty while the upload folder's path still names the
  // folder the run worked in; otherwise the notice that says where the
  // files are.
  std::string UploadFolderGone();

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

  // Records a planned move of the media file at path from to name in the
  // upload folder; the plan is on the disk once EndPlan returns, before the
  // first move is made. Nothing to do without a journal, or for a move onto
  // the place it comes from, however written.
  Error PlanMove(const std::string& from, std::string_view name, const FileIdentity& id);
  Error EndPlan();

  // The move step was made: it is undone on a failure. Allocates nothing
  // where Reserve made room.
  void Moved(JournalStep step);

  // Sets the entry name in the upload folder aside under a name of the
  // tool's own, recorded first, so that it is given back on a failure and
  // removed by Settle. A folder with content is refused with the system's
  // message for removing it. Errors: "rename <path> <aside>: <msg>" when op
  // is "rename", "<op> <path>: <msg>" for any other op word (the caller's
  // view of it).
  Error SetAside(const std::string& name, const char* op);

  // Plans the set-aside of an earlier copy, the entry name in the upload
  // folder with the lstat identity id, with the moves: its record goes into
  // the plan that EndPlan flushes, so that no flush is made for it alone.
  // Sets *n to the number of its aside name, the first not yet given whose
  // name taken() does not report (the folder's listing held it).
  void PlanAside(const std::string& name, const FileIdentity& id,
                 const std::function<bool(const std::string&)>& taken, unsigned* n);
  // Makes a planned set-aside (PlanAside gave n): one rename, made only
  // while the entry is still the file id names. Where nothing is at name
  // any more, nothing is set aside. Where the entry changed since, or
  // something came meanwhile at the aside name, the entry is set aside as
  // SetAside(name, "rename") does, recorded and flushed on its own.
  // Error: as SetAside's with "rename".
  Error SetAsidePlanned(const std::string& name, unsigned n, const FileIdentity& id);

  // The commit point: the complete import file temp goes to name. Once
  // the moves and the file are on the disk the journal says so, and from
  // then on the run is finished rather than undone, here and by the next
  // run after a power cut. A stop asked before that point, or a failure to
  // place the file, removes temp and returns the failure to roll back.
  // Errors: "write <path>: <msg>", naming the import file.
  Error Commit(const std::string& temp, const std::string& name);

  // Rolls a failed run back: its steps are undone newest first, the
  // journal goes unless a step could not be undone (the next run then says
  // so again), and the folders the run made go when they are empty.
  // Returns the failure to tell: a stop asked for becomes "Interrupted."
  // (or "Interrupted: the media files were moved back."), and the steps
  // that stayed are listed after the text, and then the render folders
  // whose paths no longer name the folders the files went back to.
  Error Fail(Error err);

  // After the commit: removes what was set aside and the journal. Clearing
  // up that meets an error is left to the next run.
  void Settle();

 private:
  // Recovery, in its four stages: the journal read, what to do with it
  // decided, its steps played back or finished, and what was done told.
  struct Found;
  Error Recover(unsigned long long size, const MediaFiles& media);
  Error ReadJournal(unsigned long long size, Found* found);
  Error Judge(Found& found, const MediaFiles& media);
  Error Replay(Found& found, std::vector<std::string>* failed, size_t* moved);
  Error Report(const Found& found, size_t moved, std::vector<std::string> failed);
  Error OpenFolders(bool make);
  Error Untrusted(const std::string& reason, const std::vector<JournalStep>& steps = {},
                  std::string advice = "");
  Error HeldElsewhere(unsigned long long* size);
  Error MadeAlone(const std::string& head);
  Error Busy() const;
  Error Stopped();
  JournalStep Recorded(JournalStep step) const;
  FileIdentity RecordedIdentity(FileIdentity id) const;
  void FinishCommitted(const std::vector<JournalStep>& steps, const JournalStep& commit,
                       std::vector<std::string>* failed);
  size_t UndoPlanned(const std::vector<JournalStep>& steps, std::vector<std::string>* failed,
                     bool* stopped);
  void SyncPutRight(const std::vector<JournalStep>& steps, bool committed,
                    std::vector<std::string>* failed);
  void RemoveMadeFolders();
  Error PlaceFile(const std::string& temp, const std::string& name);
  std::string Name(const std::string& path) const;

  Platform& platform_;
  const std::string base_;
  const std::string below_;
  const std::string folder_;
  const OwnNames names_;
  // Held open for the run, top first: base, each folder of below; the
  // last is the upload folder.
  std::vector<std::unique_ptr<Folder>> chain_;
  const Folder* upload_ = nullptr;
  Folders sources_;
  std::unique_ptr<Journal> journal_;
  JournalFolder record_;            // the folder as the journal names it
  std::string record_prefix_;       // what its Join puts before a plain name
  bool keeps_numbers_ = false;      // whether records may name file numbers
  std::vector<JournalStep> steps_;  // made so far, oldest first
  unsigned asides_ = 0;             // names given to set-aside files so far
  // Folders this run created, top first: each by its place in chain_ (its
  // parent the one before) and its name.
  struct Made {
    size_t at;
    std::string name;
  };
  std::vector<Made> made_;
  std::string plan_;  // planned moves not yet in the journal
  bool planned_ = false;
};

// How a playback takes steps back.
enum class Playback {
  // A run's own rollback: every step was made, so a file missing at a
  // step's target is a step that cannot be undone. Each step is looked at
  // just before it is taken back, and the playback goes to its end.
  kRollback,
  // A killed run's plan: a step may never have been made. Everything is
  // looked at before anything moves, nothing moves when any step cannot be
  // undone, and a request to stop is heard between two steps.
  kRecovery,
};

// Takes steps back, the last one first, through the upload folder (where
// every step's target and a set-aside file's source are) and the media
// files' folders. Each goes back only where things stand as the step left
// them: the file it put at its target is still there, and its source is
// free (or, for a move cut short between a link and an unlink, holds that
// same file). Returns how many media files went back; each step that could
// not be undone adds a line to failed.
//   stage:   the name of the stage shown at a terminal, or nullptr.
//   stopped: set when a recovery ended at a request to stop.
size_t PlayBack(Platform& platform, const Folder& upload, Folders& sources,
                const std::vector<JournalStep>& steps, Playback mode, const char* stage,
                std::vector<std::string>* failed, bool* stopped = nullptr);
