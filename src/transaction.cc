// The run's transaction: lock, journal, rollback, recovery and settling.
#include "transaction.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/strconv.h"
#include "base/unicode_lower.h"
#include "notice.h"
#include "progress.h"

namespace {

// A name as the file system tells names apart: an earlier copy set aside as
// "Clip.MOV" gets back the name that "clip.mov" frees.
std::string FreedKey(Platform& platform, const std::string& path) {
  return platform.WindowsPaths() ? LowerUnicode(path) : path;
}

// A notice lists this many lines of a long list, then counts the rest.
constexpr size_t kListed = 20;

// Appends the first kListed of lines, each on a line of its own, and
// "… and <n> more" for the rest of the total.
void AppendListed(std::string* body, const std::vector<std::string_view>& lines, size_t total) {
  for (size_t i = 0; i < lines.size() && i < kListed; ++i) body->append("\n").append(lines[i]);
  if (total > kListed) {
    *body += "\n\u2026 and ";
    AppendUintGrouped(body, total - kListed);
    *body += " more";
  }
}

}  // namespace

Transaction::Transaction(Platform& platform, std::string folder)
    : platform_(platform), folder_(std::move(folder)) {}

std::string Transaction::JournalPath() const {
  return JoinPath(platform_, folder_, platform_.OwnPrefix() + "journal");
}

std::string Transaction::TempPath() const {
  return JoinPath(platform_, folder_, platform_.OwnPrefix() + "import.tmp");
}

std::string Transaction::AsidePath(unsigned n) const {
  return JoinPath(platform_, folder_, platform_.OwnPrefix() + std::to_string(n) + ".old");
}

bool Transaction::IsOwnName(std::string_view name) const {
  return name.starts_with(platform_.OwnPrefix());
}

Error Transaction::MakeFolder() { return platform_.MakeDirs(folder_, &made_); }

Error Transaction::Begin(const MediaFiles& media) {
  // The journal names the folder and its files by their absolute paths,
  // so that only a run into this very folder acts on it.
  record_.own_prefix = platform_.OwnPrefix();
  record_.windows = platform_.WindowsPaths();
  record_.is_absolute = [this](const std::string& path) {
    std::string absolute;
    return !platform_.AbsolutePath(path, &absolute) && absolute == path;
  };
  if (Error err = platform_.AbsolutePath(folder_, &record_.path)) return err;
  keeps_numbers_ = platform_.KeepsFileNumbers(folder_);
  // One run at a time in an upload folder: two would take each other's
  // files for earlier copies.
  unsigned long long size = 0;
  const Error locked = platform_.LockJournal(JournalPath(), &journal_, &size);
  if (locked.busy()) return Busy();
  if (locked.foreign()) return Untrusted(locked.text());
  if (locked) {
    journal_.reset();
    return Error();
  }
  if (size > kMaxJournalBytes) return Untrusted("it is too large");
  if (size > 0) {
    if (Error err = Recover(size, media)) return err;
  }
  // The journal starts with what it is for and who writes it; the first
  // step's flush makes them durable with that step. Where even that cannot
  // be written (a full disk), the run goes on without a journal, as where
  // none can be made.
  if (journal_->Append(
          JournalRecord(record_.Header()) +
          JournalRecord(JournalFolder::Writer(platform_.MachineName(), platform_.ProcessTag())))) {
    (void)journal_->Remove();
    journal_.reset();
  }
  return Error();
}

Error Transaction::Busy() const {
  return Error::Busy(formatNotice("Another conversion is running in %s.", {folder_}))
      .Titled("Error");
}

// What ends a run asked to stop while it put an earlier one right: the
// journal is kept, and the steps taken back so far read as never made.
Error Transaction::Stopped() {
  journal_.reset();
  return Error::Interrupted("Interrupted.").Titled("Error");
}

// What ends a run at a journal it cannot trust: nothing touched, the
// journal kept as it is for its owner or the operator to read. Where
// the journal says that media files were moved here, the notice names them
// and where they came from, and how to get them back: by converting the
// export they came from again (on the machine that wrote the journal).
Error Transaction::Untrusted(const std::string& reason, const std::vector<JournalStep>& steps,
                             std::string advice) {
  journal_.reset();
  std::string body = formatNotice(
      "The upload folder %s holds a journal that this tool cannot use: %s. Nothing was changed.",
      {folder_, reason});
  size_t moves = 0;
  for (const JournalStep& step : steps) moves += step.kind == JournalStep::kMove ? 1 : 0;
  if (moves > 0) {
    body += "\n\nIt says that an earlier run moved ";
    AppendUintGrouped(&body, moves);
    body += moves == 1 ? " media file here from:" : " media files here from:";
    std::vector<std::string_view> sources;
    sources.reserve(std::min(moves, kListed));
    for (const JournalStep& step : steps) {
      if (step.kind == JournalStep::kMove && sources.size() < kListed) sources.push_back(step.from);
    }
    AppendListed(&body, sources, moves);
  }
  if (advice.empty() && moves > 0)
    advice = "Convert the export they came from again to put them back.";
  if (!advice.empty()) body.append("\n\n").append(advice);
  return Error::Foreign(std::move(body)).Titled("Error");
}

Error Transaction::PlanMove(const JournalStep& move) {
  if (journal_ == nullptr) return Error();
  const JournalStep recorded = Recorded(move);
  // A file that is its target already, under another spelling, moves onto
  // itself: nothing for the next run to undo.
  if (recorded.from == recorded.to) return Error();
  plan_ += JournalRecord(recorded);
  planned_ = true;
  if (plan_.size() < (size_t{1} << 20)) return Error();
  Error err = journal_->Append(plan_);
  plan_.clear();
  return err;
}

Error Transaction::EndPlan() {
  if (journal_ == nullptr || !planned_) return Error();
  Error err = journal_->Append(plan_);
  std::string().swap(plan_);
  if (err) return err;
  return journal_->Sync();
}

void Transaction::Moved(JournalStep step) { steps_.push_back(std::move(step)); }

Error Transaction::SetAside(const std::string& path, const char* op) {
  JournalStep step{JournalStep::kAside, path, std::string(), FileIdentity()};
  // What is set aside is told again by its identity when it is given back.
  (void)platform_.Identify(path, &step.id);
  if (journal_ == nullptr) {
    if (Error err = platform_.SetAside(path, op, &step.to)) return err;
    steps_.push_back(std::move(step));
    return Error();
  }
  // The name is settled and on the disk before the file takes it, so that
  // the next run finds it after a power cut. The lock keeps other runs out,
  // so only a file left by hand can hold it.
  for (int attempt = 0;; ++attempt) {
    step.to = AsidePath(asides_++);
    if (Error err = journal_->Append(JournalRecord(Recorded(step)))) return err;
    if (Error err = journal_->Sync()) return err;
    Error err = platform_.SetAside(path, op, &step.to);
    if (!err) break;
    // Taken: the next record for the same file stands for this one.
    if (!err.exists() || attempt >= 1000) return err;
  }
  steps_.push_back(std::move(step));
  return Error();
}

Error Transaction::Commit(const std::string& temp, const std::string& path) {
  // The last moment at which stopping leaves no import file behind: before
  // the journal says the run is finished.
  if (platform_.Interrupted()) {
    (void)platform_.RemoveFile(temp);
    return Error::Interrupted("Interrupted.");
  }
  Error err;
  bool committed = false;
  if (journal_ != nullptr) {
    err = platform_.SyncFolder(folder_);
    if (!err) {
      committed = true;
      err = journal_->Append(JournalRecord(Recorded({JournalStep::kCommit, temp, path, {}})));
    }
    if (!err) err = journal_->Sync();
  }
  if (!err) err = platform_.PlaceFile(temp, path);
  if (!err) return err;
  // The run is rolled back after all: the journal must not say it was
  // finished, or the next run, finding it cut short in its rollback, would
  // finish it, removing what was set aside.
  if (committed) {
    if (!journal_->Append(JournalRecord(Recorded({JournalStep::kVoid, temp, path, {}})))) {
      (void)journal_->Sync();
    }
  }
  (void)platform_.RemoveFile(temp);
  return err;
}

Error Transaction::Fail(Error err) {
  bool moved = false;
  for (const JournalStep& step : steps_) moved = moved || step.kind == JournalStep::kMove;
  std::vector<std::string> failed;
  (void)PlayBack(platform_, steps_, true, false, "Moving media files back", &failed);
  steps_.clear();
  if (journal_ != nullptr) {
    // Once its steps are undone a failed run has nothing left for the next
    // one to roll back; a step left is reported again by the next run,
    // which reads in the F record that this run failed, not that it was
    // stopped.
    if (failed.empty()) {
      (void)journal_->Remove();
    } else if (!journal_->Append(JournalRecord({JournalStep::kFailed, "", "", {}}))) {
      (void)journal_->Sync();
    }
    journal_.reset();
  }
  RemoveMadeFolders();
  std::string text;
  if (err.interrupted()) {
    text = moved ? "Interrupted: the media files were moved back." : "Interrupted.";
    err = std::move(err).Titled("Error");
  } else {
    text = err.text();
  }
  if (!failed.empty()) {
    text += "\n\nCould not move back:";
    for (const std::string& line : failed) text.append("\n").append(line);
  }
  return std::move(err).Retold(std::move(text));
}

void Transaction::Settle() {
  for (const JournalStep& step : steps_) {
    if (step.kind == JournalStep::kAside) (void)platform_.RemoveFile(step.to);
  }
  steps_.clear();
  if (journal_ != nullptr) (void)journal_->Remove();
  journal_.reset();
}

void Transaction::RemoveMadeFolders() {
  // Deepest first; a folder something was put into meanwhile stays.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (platform_.RemoveFolder(*it)) break;
  }
  made_.clear();
}

// --- Recovery --------------------------------------------------------------

JournalStep Transaction::Recorded(JournalStep step) const {
  // Only what the file system keeps across mounts: never the device
  // number, the file number only where it lasts.
  step.id.volume = 0;
  if (!keeps_numbers_) step.id.high = step.id.low = 0;
  // The source of a move as an absolute path, everything in the upload
  // folder as a name in it.
  if (step.kind == JournalStep::kMove) {
    std::string absolute;
    if (!platform_.AbsolutePath(step.from, &absolute)) step.from = std::move(absolute);
  } else {
    step.from = record_.Join(SplitPath(platform_, step.from).base);
  }
  step.to = record_.Join(SplitPath(platform_, step.to).base);
  return step;
}

Error Transaction::Recover(unsigned long long size, const MediaFiles& media) {
  // Read as it comes, so that memory holds the steps and not the bytes.
  JournalReader reader(record_);
  std::string chunk;
  for (unsigned long long at = 0; at < size; at += chunk.size()) {
    if (platform_.Interrupted()) return Stopped();
    if (Error err = journal_->Read(
            at, static_cast<size_t>(std::min<unsigned long long>(size - at, size_t{1} << 20)),
            &chunk)) {
      journal_.reset();
      return std::move(err).Titled("Error");
    }
    if (chunk.empty()) break;
    if (Error err = reader.Feed(chunk)) return Untrusted(err.text(), reader.steps());
  }
  if (Error err = reader.Finish()) {
    return Untrusted(err.text(), reader.steps(),
                     reader.earlier_format() && !reader.steps().empty()
                         ? "Convert the export they came from again with the earlier version of "
                           "this tool that wrote the journal to put them back."
                         : "");
  }
  std::string().swap(chunk);
  std::vector<JournalStep>& steps = reader.steps();
  // Who wrote it: a run of another machine (a share mounted on two
  // workstations) is never replayed here, and one of this machine's that
  // still runs holds the folder, whatever its lock reaches.
  if (!reader.machine().empty() && reader.machine() != platform_.MachineName()) {
    return Untrusted(
        "it was written on another machine, " + reader.machine(), steps,
        "Convert the export again on " + reader.machine() + ": it puts right what was left there.");
  }
  if (!reader.process().empty() && reader.process() != platform_.ProcessTag() &&
      platform_.ProcessRunning(reader.process())) {
    journal_.reset();
    return Busy();
  }
  // A journal acts only within what the operator hands over now: every
  // move it would take back goes to a media file of this export.
  // The sources of its moves, less those the export names, must come to
  // nothing; memory holds no more than the journal's own paths again.
  {
    std::unordered_set<std::string> unnamed;
    for (const JournalStep& step : steps) {
      if (step.kind == JournalStep::kMove) unnamed.insert(FreedKey(platform_, step.from));
    }
    if (!unnamed.empty()) {
      std::string absolute;
      media([&](std::string_view path) {
        if (!unnamed.empty() && !platform_.AbsolutePath(std::string(path), &absolute)) {
          unnamed.erase(FreedKey(platform_, absolute));
        }
      });
    }
    for (const JournalStep& step : steps) {
      if (step.kind == JournalStep::kMove && unnamed.count(FreedKey(platform_, step.from)) != 0) {
        return Untrusted("it names media files that this export does not, such as " + step.from,
                         steps);
      }
    }
  }
  // A set-aside whose name was taken is recorded again under the next
  // name: only the last record of a file stands.
  {
    std::unordered_set<std::string> later;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->kind == JournalStep::kAside && !later.insert(it->from).second) it->from.clear();
    }
    std::erase_if(steps, [](const JournalStep& step) {
      return step.kind == JournalStep::kAside && step.from.empty();
    });
  }
  // A commit stands unless the run voided it, failing to finish after all.
  const JournalStep* commit = nullptr;
  for (const JournalStep& step : steps) {
    if (step.kind == JournalStep::kCommit) commit = &step;
    // A run that failed never finished, whatever it wrote before.
    if (step.kind == JournalStep::kVoid || step.kind == JournalStep::kFailed) commit = nullptr;
  }
  std::vector<std::string> failed;
  std::string done = "An earlier run in " + folder_;
  if (commit != nullptr) {
    FinishCommitted(steps, *commit, &failed);
    done += " was stopped after it had finished: its import file was put in place.";
  } else {
    bool stopped = false;
    const size_t moved = UndoPlanned(steps, &failed, &stopped);
    if (stopped) return Stopped();
    const bool failed_run = std::any_of(steps.begin(), steps.end(), [](const JournalStep& step) {
      return step.kind == JournalStep::kFailed;
    });
    done +=
        failed_run ? " failed before it finished: its " : " was stopped before it finished: its ";
    AppendUintGrouped(&done, moved);
    done += " media files were moved back.";
  }
  if (failed.empty() && !steps.empty()) SyncPutRight(steps, commit != nullptr, &failed);
  if (!failed.empty()) {
    // The journal keeps every step for the run after.
    journal_.reset();
    std::string body = "Could not finish an earlier run in " + folder_ + ":";
    const auto listed =
        failed.begin() + static_cast<std::ptrdiff_t>(std::min(failed.size(), kListed));
    AppendListed(&body, std::vector<std::string_view>(failed.begin(), listed), failed.size());
    return Error::Failure(std::move(body)).Titled("Error");
  }
  if (!steps.empty()) platform_.PrintLine(done);
  if (Error err = journal_->Clear()) {
    journal_.reset();
    return std::move(err).Titled("Error");
  }
  return Error();
}

// The import file was complete: the run is finished, not undone.
void Transaction::FinishCommitted(const std::vector<JournalStep>& steps, const JournalStep& commit,
                                  std::vector<std::string>* failed) {
  if (pathExists(platform_, commit.from)) {
    if (Error err = platform_.PlaceFile(commit.from, commit.to)) failed->push_back(err.text());
  }
  for (const JournalStep& step : steps) {
    if (step.kind != JournalStep::kAside || !pathExists(platform_, step.to)) continue;
    if (Error err = platform_.RemoveFile(step.to)) failed->push_back(err.text());
  }
}

// The run had not reached its commit point: every step it planned is taken
// back where it was made. The journal describes a tree that someone may
// have changed since: a step that cannot be undone (its render folder holds
// a file of that name again) stops the recovery with the tree as it was.
size_t Transaction::UndoPlanned(const std::vector<JournalStep>& steps,
                                std::vector<std::string>* failed, bool* stopped) {
  // The moves were all planned before the first was made, and the files
  // set aside then took the names that moves fill: the moves go back first,
  // newest first, then the set-aside files. Taken back last to first.
  std::vector<JournalStep> order;
  for (const JournalStep& step : steps) {
    if (step.kind == JournalStep::kAside) order.push_back(step);
  }
  for (const JournalStep& step : steps) {
    if (step.kind == JournalStep::kMove) order.push_back(step);
  }
  const size_t moved =
      PlayBack(platform_, order, false, true, "Moving media files back", failed, stopped);
  if (failed->empty() && !*stopped) {
    const std::string temp = record_.Join(platform_.OwnPrefix() + "import.tmp");
    if (pathExists(platform_, temp)) {
      if (Error err = platform_.RemoveFile(temp)) failed->push_back(err.text());
    }
  }
  return moved;
}

// What was put right is on the disk before the journal that tells what to
// put right is emptied: the names given back or removed in the upload
// folder, and those moved back into the render folders.
void Transaction::SyncPutRight(const std::vector<JournalStep>& steps, bool committed,
                               std::vector<std::string>* failed) {
  std::set<std::string> folders = {folder_};
  for (const JournalStep& step : steps) {
    if (!committed && step.kind == JournalStep::kMove) {
      const std::string dir = SplitPath(platform_, step.from).dir;
      folders.insert(dir.empty() ? "." : dir);
    }
  }
  for (const std::string& f : folders) {
    if (Error err = platform_.SyncFolder(f)) failed->push_back(err.text());
  }
}

// --- Playback --------------------------------------------------------------

namespace {

// How a step stands: its file to be moved back, or removed at its target
// (the same file is at its source already), or nothing to do (never made,
// or undone already), or it cannot be undone (why, in failed).
enum class Stand { kMoveBack, kRemove, kDone, kOther };

std::string CannotUndo(const JournalStep& step, std::string_view why) {
  std::string line = "rename " + step.to + " " + step.from + ": ";
  line.append(why);
  return line;
}

// freed: sources that steps taken back before this one free.
Stand Look(Platform& platform, const JournalStep& step, bool done,
           const std::unordered_set<std::string>& freed, std::vector<std::string>* failed) {
  FileIdentity now;
  const Error there = platform.Identify(step.to, &now);
  if (there || !StillTheFile(step.id, now)) {
    if (!done && pathExists(platform, step.from)) return Stand::kDone;
    failed->push_back(there ? there.text()
                            : CannotUndo(step, "the file there is not the one the run put there"));
    return Stand::kOther;
  }
  FileIdentity source;
  const Error at_source = platform.Identify(step.from, &source);
  if (at_source.not_found() || freed.count(FreedKey(platform, step.from)) != 0) {
    return Stand::kMoveBack;
  }
  // Told by what stands at both places now: the file at the target is the
  // step's, and a journal written on Windows holds no file number for it.
  if (!at_source && step.kind == JournalStep::kMove && SameEntry(source, now)) {
    // The file is at both places. Under two names of its own, a move was
    // cut short between a link and an unlink: the target's name goes. Under
    // one name that both paths reach (a spelling the file system folds, a
    // file moved onto itself), it is where it came from already; removing
    // it would lose it.
    return source.links >= 2 ? Stand::kRemove : Stand::kDone;
  }
  failed->push_back(CannotUndo(step, "a file is there already"));
  return Stand::kOther;
}

// Takes the step back as it stands; true when it did so.
bool Act(Platform& platform, const JournalStep& step, Stand stand,
         std::vector<std::string>* failed) {
  Error err;
  if (stand == Stand::kMoveBack) {
    err = platform.RenameNoReplace(step.to, step.from);
  } else if (stand == Stand::kRemove) {
    err = platform.RemoveFile(step.to);
  } else {
    return false;
  }
  if (err) failed->push_back(err.text());
  return !err;
}

}  // namespace

size_t PlayBack(Platform& platform, const std::vector<JournalStep>& steps, bool done,
                bool all_or_nothing, const char* stage, std::vector<std::string>* failed,
                bool* stopped) {
  const std::unordered_set<std::string> none;
  size_t moved = 0;
  const auto count = [&moved](const JournalStep& step, bool taken_back) {
    if (taken_back && step.kind == JournalStep::kMove) ++moved;
  };
  const auto stop = [&platform, stopped] {
    if (stopped == nullptr || !platform.Interrupted()) return false;
    *stopped = true;
    return true;
  };
  const uint64_t shown = stage != nullptr ? steps.size() : 0;
  // The stage that moves files back counts media files, not records: the
  // moves to take back, and of them those taken so far.
  const auto is_move = [](const JournalStep& step) { return step.kind == JournalStep::kMove; };
  if (!all_or_nothing) {
    // Each step is looked at just before it is taken back, so that what
    // the steps before it freed is free indeed. Allocates nothing but the
    // lines of what stays: memory may have run out.
    const uint64_t moves =
        stage != nullptr ? static_cast<uint64_t>(std::count_if(steps.begin(), steps.end(), is_move))
                         : 0;
    Progress progress(platform, stage != nullptr ? stage : "", moves);
    uint64_t ticked = 0;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (stop()) return moved;
      count(*it, Act(platform, *it, Look(platform, *it, done, none, failed), failed));
      if (stage != nullptr && is_move(*it)) progress.Tick(++ticked);
    }
    return moved;
  }
  std::vector<Stand> stands;
  stands.reserve(steps.size());
  std::unordered_set<std::string> freed;
  {
    Progress looking(platform, stage != nullptr ? "Checking what an earlier run moved" : "", shown);
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (stop()) return 0;
      const Stand stand = Look(platform, *it, done, freed, failed);
      if (stand == Stand::kMoveBack || stand == Stand::kRemove) {
        freed.insert(FreedKey(platform, it->to));
      }
      stands.push_back(stand);
      if (stage != nullptr) looking.Tick(stands.size());
    }
  }
  if (!failed->empty()) return 0;
  // Only the files that go back count: a planned move never made, or one
  // taken back already, is no file moved back.
  uint64_t to_move = 0;
  for (size_t i = 0; i < stands.size(); ++i) {
    const Stand stand = stands[i];
    if (is_move(steps[steps.size() - 1 - i]) &&
        (stand == Stand::kMoveBack || stand == Stand::kRemove)) {
      ++to_move;
    }
  }
  Progress progress(platform, stage != nullptr ? stage : "", stage != nullptr ? to_move : 0);
  uint64_t ticked = 0;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (stop()) return moved;
    const size_t i = static_cast<size_t>(it - steps.rbegin());
    count(*it, Act(platform, *it, stands[i], failed));
    if (stage != nullptr && is_move(*it) &&
        (stands[i] == Stand::kMoveBack || stands[i] == Stand::kRemove)) {
      progress.Tick(++ticked);
    }
  }
  return moved;
}
