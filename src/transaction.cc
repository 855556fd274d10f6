// The run's transaction: lock, journal, rollback, recovery and settling.
#include "transaction.h"

#include <algorithm>
#include <new>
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

// How long a run waits, where the journal's lock may not reach other
// workstations, for the first records another run writes at once to show:
// a FUSE client answers a file's size from what it saw up to a second
// before (its attribute cache), and a read stops there.
constexpr unsigned kSettleMs = 1500;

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

Transaction::Transaction(Platform& platform, std::string base, std::string below)
    : platform_(platform),
      base_(std::move(base)),
      below_(std::move(below)),
      folder_(below_.empty() ? base_ : JoinPath(platform, base_, below_)),
      names_(platform.WindowsPaths()),
      sources_(platform) {}

std::string Transaction::TempPath() const { return JoinPath(platform_, folder_, names_.Temp()); }

std::string Transaction::Name(const std::string& path) const {
  return SplitPath(platform_, path).base;
}

Error Transaction::MakeFolder() { return OpenFolders(true); }

Error Transaction::Open() { return OpenFolders(false); }

namespace {

// The folders of a relative path, in order, "." left out.
std::vector<std::string> Elements(const Platform& platform, std::string_view path) {
  std::vector<std::string> elements;
  std::string element;
  for (char c : path) {
    if (c == '/' || (platform.WindowsPaths() && c == '\\')) {
      if (!element.empty() && element != ".") elements.push_back(element);
      element.clear();
    } else {
      element += c;
    }
  }
  if (!element.empty() && element != ".") elements.push_back(element);
  return elements;
}

}  // namespace

Error Transaction::OpenFolders(bool make) {
  if (upload_ != nullptr) return Error();
  // The operator's own path, as the storage is mounted: links followed.
  // Where it is not there, it is made from the deepest folder that is.
  std::vector<std::string> missing;
  std::unique_ptr<Folder> top;
  // The folder above below as the upload folder's path names it, cleaned
  // as that path is: what the texts and the journal name is what is opened.
  const std::vector<std::string> below = Elements(platform_, below_);
  std::string at = FolderPath(platform_, JoinPath(platform_, base_, ""));
  if (std::find(below.begin(), below.end(), "..") == below.end()) {
    at = folder_;
    for (size_t i = 0; i < below.size(); ++i)
      at = FolderPath(platform_, SplitPath(platform_, at).dir);
  }
  for (;;) {
    Error err = platform_.OpenFolder(nullptr, at.empty() ? "." : at, false, &top, nullptr);
    if (!err) break;
    const PathParts parts = SplitPath(platform_, at);
    if (!make || !err.not_found() || parts.base.empty() || parts.base == "." ||
        parts.base == ".." || parts.dir == at) {
      return std::move(err).Reworded("open ", "mkdir ");
    }
    missing.push_back(parts.base);
    at = FolderPath(platform_, parts.dir);
  }
  chain_.push_back(std::move(top));
  std::vector<std::string> walk(missing.rbegin(), missing.rend());
  walk.insert(walk.end(), below.begin(), below.end());
  for (const std::string& name : walk) {
    const Folder& parent = *chain_.back();
    std::unique_ptr<Folder> next;
    bool made = false;
    if (Error err = platform_.OpenFolder(&parent, name, make, &next, &made)) {
      if (err.link()) {
        return Error::Failure(formatNotice(
            "%s is a link (a symbolic link, junction or mount point). The upload folder and the "
            "folders on its way below the render path must be real folders: the tool does not "
            "follow a link there. Nothing was moved.",
            {PathIn(platform_, parent, name)}));
      }
      return err;
    }
    chain_.push_back(std::move(next));
    if (made) made_.push_back({chain_.size() - 1, name});
  }
  upload_ = chain_.back().get();
  return Error();
}

std::string Transaction::UploadFolderGone() {
  if (upload_ == nullptr || StillNames(platform_, folder_, *upload_)) return "";
  return formatNotice(
      "The upload folder %s was moved away or replaced during the run. The media files and the "
      "import file are in the folder the run worked in, which that path no longer names: find "
      "where that folder went before you use them.",
      {folder_});
}

Error Transaction::Begin(const MediaFiles& media) {
  if (Error err = Open()) return err;
  // The journal names the folder and its files by their absolute paths,
  // so that only a run into this very folder acts on it.
  record_.windows = platform_.WindowsPaths();
  record_.is_absolute = [this](const std::string& path) {
    std::string absolute;
    return !platform_.AbsolutePath(path, &absolute) && absolute == path;
  };
  if (Error err = platform_.AbsolutePath(folder_, &record_.path)) return err;
  record_prefix_ = JoinedPrefix(platform_, record_.path);
  keeps_numbers_ = platform_.KeepsFileNumbers(*upload_);
  // One run at a time in an upload folder: two would take each other's
  // files for earlier copies.
  unsigned long long size = 0;
  FileFacts facts;
  const Error locked = platform_.LockJournal(*upload_, names_.Journal(), &journal_, &size, &facts);
  if (locked.busy()) return Busy();
  // The facts are judged also where the file could not be opened (another
  // user's file that this one may not read).
  if (const std::string why = DistrustedJournal(facts);
      locked.foreign() || (locked && !why.empty())) {
    return Untrusted(why.empty() ? locked.text() : why);
  }
  if (locked) {
    journal_.reset();
    return Error();
  }
  // Judged once it is held, so that the file judged is the one locked.
  if (const std::string why = DistrustedJournal(facts); !why.empty()) return Untrusted(why);
  if (!facts.made && !facts.lock_reaches_every_client) {
    if (Error err = HeldElsewhere(&size)) return err;
  }
  if (size > kMaxJournalBytes) return Untrusted("it is too large");
  if (size > 0) {
    if (Error err = Recover(size, media)) return err;
  }
  // The journal starts with what it is for and who writes it; the first
  // step's flush makes them durable with that step. Where even that cannot
  // be written (a full disk), the run goes on without a journal, as where
  // none can be made.
  const Platform::Self& self = platform_.Whoami();
  const std::string head = JournalRecord(record_.Header()) +
                           JournalRecord(JournalFolder::Writer(self.machine, self.tag));
  if (journal_->Append(head)) {
    (void)journal_->Remove();
    journal_.reset();
    return Error();
  }
  if (!facts.lock_reaches_every_client) return MadeAlone(head);
  return Error();
}

// Where the lock may not reach other workstations, a journal that this
// run did not make may be one that another run is writing now, on this
// machine through another mount of the share or on another machine: only
// its exclusive creation kept the two apart. One written by a process of
// this machine that still runs is held. One still being begun (its first
// two records not yet whole) is held too, unless it stays so: a run writes
// them at once, so one that stays short was left so (a journal a run could
// not remove, a power cut before its first records reached the disk), and
// is judged as any such journal is. size is what the journal holds, as last
// seen.
Error Transaction::HeldElsewhere(unsigned long long* size) {
  constexpr size_t kHead = size_t{1} << 18;  // more than the first two records ever take
  const Platform::Self& self = platform_.Whoami();
  for (int look = 0;; ++look) {
    std::string head;
    if (Error err = journal_->Read(0, kHead, &head)) {
      journal_.reset();
      return std::move(err).Titled("Error");
    }
    *size = std::max<unsigned long long>(*size, head.size());
    std::string machine, process;
    const JournalReader::Writer told = JournalReader::WhoWrites(head, &machine, &process);
    if (told == JournalReader::Writer::kTold && machine == self.machine && process != self.tag &&
        platform_.ProcessRunning(process)) {
      journal_.reset();
      return Busy();
    }
    if (told != JournalReader::Writer::kShort || head.size() >= kHead || look > 0) return Error();
    platform_.Pause(kSettleMs);
  }
}

// A client that passes no lock to the server may not pass on the
// exclusive creation either (smbnetfs makes the file for both of two runs
// that create it at the same moment), so two runs may both have made the
// journal, or both have taken one left empty: each wrote its first records
// at its start. Once the later write is surely in, the run whose records
// are in the file goes on; the other is held, and leaves the journal as it is.
Error Transaction::MadeAlone(const std::string& head) {
  platform_.Pause(kSettleMs);
  std::string found;
  std::string machine, process;
  const Platform::Self& self = platform_.Whoami();
  if (Error err = journal_->Read(0, head.size(), &found)) {
    journal_.reset();
    return std::move(err).Titled("Error");
  }
  if (JournalReader::WhoWrites(found, &machine, &process) != JournalReader::Writer::kTold ||
      machine != self.machine || process != self.tag) {
    journal_.reset();
    return Busy();
  }
  // Not emptied and written again: a run that reads it meanwhile must never
  // find it empty. A longer start of the other's may outlast the end of
  // this one's by a few bytes, which the plan's records write over.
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

Error Transaction::PlanMove(const std::string& from, std::string_view name,
                            const FileIdentity& id) {
  if (journal_ == nullptr) return Error();
  // As Recorded writes a move, from the parts at hand: the source's
  // absolute path, the target as a name in the folder the journal names.
  std::string absolute;
  if (platform_.AbsolutePath(from, &absolute)) absolute = from;
  // name is a stored base name, one plain element: its join is the
  // folder's path as the journal names it and the name.
  std::string to;
  to.reserve(record_prefix_.size() + name.size());
  to.append(record_prefix_).append(name);
  // A file that is its target already, under another spelling, moves onto
  // itself: nothing for the next run to undo.
  if (absolute == to) return Error();
  AppendJournalRecord(&plan_, JournalStep::kMove, absolute, to, RecordedIdentity(id));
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

Error Transaction::SetAside(const std::string& name, const char* op) {
  const std::string path = PathIn(platform_, *upload_, name);
  const bool rename_words = std::string_view(op) == "rename";
  // The platform's error text for the rename, reworded with the caller's op.
  const auto told = [&](Error err, const std::string& aside) {
    if (rename_words) return err;
    const std::string front = "rename " + path + " " + PathIn(platform_, *upload_, aside) + ": ";
    return std::move(err).Reworded(front, std::string(op) + " " + path + ": ");
  };
  JournalStep step{JournalStep::kAside, path, std::string(), FileIdentity()};
  // Its lstat identity, to recognise it when it is renamed back.
  if (Error err = platform_.Look(upload_, name, &step.id)) {
    return std::move(err).Reworded("stat " + path + ": ", std::string(op) + " " + path + ": ");
  }
  if (step.id.folder) {
    // A folder is set aside only while empty: its files would go with it
    // where nothing removes them. Its removal says why in the system's words.
    std::unique_ptr<Folder> folder;
    std::vector<std::string> entries;
    if (!platform_.OpenFolder(upload_, name, false, &folder, nullptr) &&
        !platform_.List(*folder, &entries) && !entries.empty()) {
      folder.reset();
      if (Error err = platform_.Remove(*upload_, name, true)) {
        return std::move(err).Reworded("remove " + path + ": ",
                                       std::string(op) + " " + path + ": ");
      }
      return Error();  // emptied meanwhile: removed, nothing to give back
    }
  }
  // The name is settled, and on the disk where a journal is kept, before
  // the file takes it, so that the next run finds it after a power cut. The
  // lock keeps other runs out, so only a file left by hand can hold it.
  for (int attempt = 0;; ++attempt) {
    const std::string aside = names_.Aside(asides_++);
    step.to = PathIn(platform_, *upload_, aside);
    if (journal_ != nullptr) {
      if (Error err = journal_->Append(JournalRecord(Recorded(step)))) return err;
      if (Error err = journal_->Sync()) return err;
    }
    Error err = platform_.Rename(*upload_, name, *upload_, aside, Replace::kNever, nullptr);
    if (!err) break;
    // Taken: the next record for the same file stands for this one.
    if (!err.exists() || attempt >= 1000) return told(std::move(err), aside);
  }
  steps_.push_back(std::move(step));
  return Error();
}

void Transaction::PlanAside(const std::string& name, const FileIdentity& id,
                            const std::function<bool(const std::string&)>& taken, unsigned* n) {
  while (taken(names_.Aside(asides_))) ++asides_;
  *n = asides_++;
  if (journal_ == nullptr) return;
  plan_ += JournalRecord(Recorded({JournalStep::kAside, PathIn(platform_, *upload_, name),
                                   PathIn(platform_, *upload_, names_.Aside(*n)), id}));
  planned_ = true;
}

Error Transaction::SetAsidePlanned(const std::string& name, unsigned n, const FileIdentity& id) {
  const std::string aside = names_.Aside(n);
  JournalStep step{JournalStep::kAside, PathIn(platform_, *upload_, name),
                   PathIn(platform_, *upload_, aside), id};
  // Only while it is still the file the plan recorded (through the
  // rename's handle on Windows, an lstat just before it elsewhere): one
  // written to or replaced since, or a name taken meanwhile, is set aside
  // as it is now, with a record of its own.
  FileIdentity recorded = step.id;
  Error err = platform_.Rename(*upload_, name, *upload_, aside, Replace::kNeverIfStill, &recorded);
  if (err.exists() || err.foreign()) return SetAside(name, "rename");
  if (err.not_found()) {
    // Removed meanwhile: nothing to give back. The plan's record of it
    // names an aside that stays free, which a recovery passes over.
    return Error();
  }
  if (err) return err;
  steps_.push_back(std::move(step));
  return Error();
}

Error Transaction::Commit(const std::string& temp, const std::string& name) {
  const std::string path = PathIn(platform_, *upload_, name);
  // The last moment at which stopping leaves no import file behind: before
  // the journal says the run is finished.
  if (platform_.Interrupted()) {
    (void)platform_.Remove(*upload_, temp, false);
    return Error::Interrupted("Interrupted.");
  }
  const std::string temp_path = PathIn(platform_, *upload_, temp);
  Error err;
  bool committed = false;
  if (journal_ != nullptr) {
    err = platform_.SyncFolder(*upload_);
    if (!err) {
      committed = true;
      err = journal_->Append(JournalRecord(Recorded({JournalStep::kCommit, temp_path, path, {}})));
    }
    if (!err) err = journal_->Sync();
  }
  if (!err) {
    err = platform_.Rename(*upload_, temp, *upload_, name, Replace::kFile, nullptr);
    if (err) {
      err = std::move(err).Reworded("rename " + temp_path + " " + path + ": ",
                                    "write " + path + ": ");
    }
  }
  if (!err) {
    // The import file is in place: the run is finished, whatever the flush
    // of its name meets. Where a power cut takes the name, the journal's
    // commit has the next run put it back.
    try {
      (void)platform_.SyncFolder(*upload_);
    } catch (const std::bad_alloc&) {
    }
    return err;
  }
  // The run is rolled back after all: the journal must not say it was
  // finished, or the next run, finding it cut short in its rollback, would
  // finish it, removing what was set aside.
  if (committed) {
    if (!journal_->Append(JournalRecord(Recorded({JournalStep::kVoid, temp_path, path, {}})))) {
      (void)journal_->Sync();
    }
  }
  (void)platform_.Remove(*upload_, temp, false);
  return err;
}

// Renames temp over name in the upload folder and makes the rename durable.
// Error: "write <path>: <msg>", naming the import file.
Error Transaction::PlaceFile(const std::string& temp, const std::string& name) {
  const std::string path = PathIn(platform_, *upload_, name);
  if (Error err = platform_.Rename(*upload_, temp, *upload_, name, Replace::kFile, nullptr)) {
    return std::move(err).Reworded(
        "rename " + PathIn(platform_, *upload_, temp) + " " + path + ": ", "write " + path + ": ");
  }
  if (Error err = platform_.SyncFolder(*upload_)) {
    return std::move(err).Reworded("write " + upload_->path() + ": ", "write " + path + ": ");
  }
  return Error();
}

Error Transaction::Fail(Error err) {
  bool moved = false;
  for (const JournalStep& step : steps_) moved = moved || step.kind == JournalStep::kMove;
  std::vector<std::string> failed;
  if (upload_ == nullptr && !steps_.empty()) (void)Open();
  if (upload_ != nullptr) {
    try {
      (void)PlayBack(platform_, *upload_, sources_, steps_, Playback::kRollback,
                     "Moving media files back", &failed);
    } catch (const std::bad_alloc&) {
      // No memory left to go on: what is not back stays in the journal,
      // for the next run to take back.
      failed.push_back("Out of memory.");
    }
  }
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
  // A render folder renamed or replaced meanwhile: the files went back
  // into the folder they came from, wherever it is now.
  if (moved) {
    for (const std::string& gone : sources_.Gone()) {
      text += formatNotice(
          "\n\nThe folder %s was moved away or replaced during the run: the media files moved "
          "back are in the folder they came from, which that path no longer names.",
          {gone});
    }
  }
  return std::move(err).Retold(std::move(text));
}

void Transaction::Settle() {
  for (const JournalStep& step : steps_) {
    if (step.kind == JournalStep::kAside) (void)platform_.Remove(*upload_, Name(step.to), false);
  }
  steps_.clear();
  if (journal_ != nullptr) (void)journal_->Remove();
  journal_.reset();
}

void Transaction::RemoveMadeFolders() {
  // Deepest first; a folder something was put into meanwhile stays. Each
  // is let go before its removal.
  upload_ = nullptr;
  // A folder is let go of once it is taken off the list, so that a second
  // try (after memory ran out in the first) goes on where the first ended.
  while (!made_.empty()) {
    const Made& last = made_.back();
    if (chain_.size() > last.at) chain_.resize(last.at);
    const bool removed = last.at >= 1 && last.at - 1 < chain_.size() &&
                         !platform_.Remove(*chain_[last.at - 1], last.name, true);
    made_.pop_back();
    if (!removed) break;
  }
  made_.clear();
}

// --- Recovery --------------------------------------------------------------

FileIdentity Transaction::RecordedIdentity(FileIdentity id) const {
  // Only what the file system keeps across mounts: never the device
  // number, the file number only where it lasts.
  id.volume = 0;
  if (!keeps_numbers_) id.high = id.low = 0;
  return id;
}

JournalStep Transaction::Recorded(JournalStep step) const {
  step.id = RecordedIdentity(step.id);
  // The source of a move as an absolute path, everything in the upload
  // folder as a name in it.
  if (step.kind == JournalStep::kMove) {
    std::string absolute;
    if (!platform_.AbsolutePath(step.from, &absolute)) step.from = std::move(absolute);
  } else {
    step.from = record_.Join(Name(step.from));
  }
  step.to = record_.Join(Name(step.to));
  return step;
}

// What the journal an earlier run left says, as read and judged.
struct Transaction::Found {
  std::vector<JournalStep> steps;
  const JournalStep* commit = nullptr;  // the commit that stands, if any
  bool failed_run = false;              // the run failed rather than was stopped
};

Error Transaction::Recover(unsigned long long size, const MediaFiles& media) {
  Found found;
  if (Error err = ReadJournal(size, &found)) return err;
  if (Error err = Judge(found, media)) return err;
  std::vector<std::string> failed;
  size_t moved = 0;
  if (Error err = Replay(found, &failed, &moved)) return err;
  return Report(found, moved, std::move(failed));
}

// Reads the journal as it comes, so that memory holds the steps and not the
// bytes, and refuses one that is not the tool's own for this folder.
Error Transaction::ReadJournal(unsigned long long size, Found* found) {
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
  // Who wrote it: a run of another machine (a share mounted on two
  // workstations) is never replayed here, and one of this machine's that
  // still runs holds the folder, whatever its lock reaches.
  const Platform::Self& self = platform_.Whoami();
  if (!reader.machine().empty() && reader.machine() != self.machine) {
    return Untrusted(
        "it was written on another machine, " + reader.machine(), reader.steps(),
        "Convert the export again on " + reader.machine() + ": it puts right what was left there.");
  }
  if (!reader.process().empty() && reader.process() != self.tag &&
      platform_.ProcessRunning(reader.process())) {
    journal_.reset();
    return Busy();
  }
  found->steps = std::move(reader.steps());
  return Error();
}

// Decides what the steps call for: refused where a move would take back a
// file that the export at hand does not name; else rolled forward from a
// commit that stands, or back.
Error Transaction::Judge(Found& found, const MediaFiles& media) {
  std::vector<JournalStep>& steps = found.steps;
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
  for (const JournalStep& step : steps) {
    if (step.kind == JournalStep::kCommit) found.commit = &step;
    // A run that failed never finished, whatever it wrote before.
    if (step.kind == JournalStep::kVoid || step.kind == JournalStep::kFailed) {
      found.commit = nullptr;
    }
    found.failed_run = found.failed_run || step.kind == JournalStep::kFailed;
  }
  return Error();
}

// Finishes a run that had committed, or takes back one that had not; what
// was rolled back or forward is then made durable (fsync).
Error Transaction::Replay(Found& found, std::vector<std::string>* failed, size_t* moved) {
  if (found.commit != nullptr) {
    FinishCommitted(found.steps, *found.commit, failed);
  } else {
    bool stopped = false;
    *moved = UndoPlanned(found.steps, failed, &stopped);
    if (stopped) return Stopped();
  }
  if (failed->empty() && !found.steps.empty()) {
    SyncPutRight(found.steps, found.commit != nullptr, failed);
  }
  return Error();
}

// Tells what was done, and empties the journal once all of it was; what
// could not be done stays in the journal for the run after.
Error Transaction::Report(const Found& found, size_t moved, std::vector<std::string> failed) {
  if (!failed.empty()) {
    journal_.reset();
    std::string body = "Could not finish an earlier run in " + folder_ + ":";
    const auto listed =
        failed.begin() + static_cast<std::ptrdiff_t>(std::min(failed.size(), kListed));
    AppendListed(&body, std::vector<std::string_view>(failed.begin(), listed), failed.size());
    return Error::Failure(std::move(body)).Titled("Error");
  }
  if (!found.steps.empty()) {
    std::string done = "An earlier run in " + folder_;
    if (found.commit != nullptr) {
      done += " was stopped after it had finished: its import file was put in place.";
    } else {
      done += found.failed_run ? " failed before it finished: its "
                               : " was stopped before it finished: its ";
      AppendUintGrouped(&done, moved);
      done += " media files were moved back.";
    }
    platform_.PrintLine(done);
  }
  if (Error err = journal_->Clear()) {
    journal_.reset();
    return std::move(err).Titled("Error");
  }
  return Error();
}

// The import file was complete: the run is finished, not undone.
void Transaction::FinishCommitted(const std::vector<JournalStep>& steps, const JournalStep& commit,
                                  std::vector<std::string>* failed) {
  if (entryExists(platform_, *upload_, Name(commit.from))) {
    if (Error err = PlaceFile(Name(commit.from), Name(commit.to))) {
      failed->push_back(
          std::move(err)
              .Reworded("write " + PathIn(platform_, *upload_, Name(commit.to)) + ": ",
                        "write " + commit.to + ": ")
              .text());
    }
  }
  for (const JournalStep& step : steps) {
    if (step.kind != JournalStep::kAside || !entryExists(platform_, *upload_, Name(step.to))) {
      continue;
    }
    if (Error err = platform_.Remove(*upload_, Name(step.to), false)) {
      failed->push_back(std::move(err)
                            .Reworded("remove " + PathIn(platform_, *upload_, Name(step.to)) + ": ",
                                      "remove " + step.to + ": ")
                            .text());
    }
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
  const size_t moved = PlayBack(platform_, *upload_, sources_, order, Playback::kRecovery,
                                "Moving media files back", failed, stopped);
  if (failed->empty() && !*stopped && entryExists(platform_, *upload_, names_.Temp())) {
    if (Error err = platform_.Remove(*upload_, names_.Temp(), false)) {
      failed->push_back(err.text());
    }
  }
  return moved;
}

// The renames of a roll back or roll forward are on the disk (fsync of
// each folder) before the journal is emptied: the names renamed back or removed in the upload
// folder, and those moved back into the render folders.
void Transaction::SyncPutRight(const std::vector<JournalStep>& steps, bool committed,
                               std::vector<std::string>* failed) {
  if (Error err = platform_.SyncFolder(*upload_)) failed->push_back(err.text());
  if (committed) return;
  std::set<const Folder*> synced;
  for (const JournalStep& step : steps) {
    if (step.kind != JournalStep::kMove) continue;
    const Folder* folder = nullptr;
    std::string name;
    if (sources_.Reach(step.from, &folder, &name) || !synced.insert(folder).second) continue;
    if (Error err = platform_.SyncFolder(*folder)) failed->push_back(err.text());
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

// The two ends of a step, each reached through a folder held open: its
// target (always in the upload folder) and its source (in the upload
// folder for a file set aside, in a render folder for a move).
struct Ends {
  const Folder* to = nullptr;
  std::string to_name;
  const Folder* from = nullptr;
  std::string from_name;
  Error unreachable;  // why the source's folder could not be opened
};

Ends Reach(Platform& platform, const Folder& upload, Folders& sources, const JournalStep& step) {
  Ends ends;
  ends.to = &upload;
  ends.to_name = SplitPath(platform, step.to).base;
  if (step.kind == JournalStep::kMove) {
    ends.unreachable = sources.Reach(step.from, &ends.from, &ends.from_name);
  } else {
    ends.from = &upload;
    ends.from_name = SplitPath(platform, step.from).base;
  }
  return ends;
}

// The platform's error text for an entry, reworded with the step's own path.
Error AsStep(Platform& platform, Error err, const Folder& folder, const std::string& name,
             const std::string& path) {
  const std::string shown = PathIn(platform, folder, name);
  if (shown == path) return err;
  for (const char* op : {"stat ", "remove "}) {
    err = std::move(err).Reworded(op + shown + ": ", op + path + ": ");
  }
  return err;
}

// freed: sources that steps taken back before this one free.
Stand Look(Platform& platform, const JournalStep& step, const Ends& ends, bool done,
           const std::unordered_set<std::string>& freed, std::vector<std::string>* failed) {
  FileIdentity now;
  Error there =
      AsStep(platform, platform.Look(ends.to, ends.to_name, &now), *ends.to, ends.to_name, step.to);
  // A folder moved whole is recognised by its file number, which a stat on Windows
  // does not give: its handle does.
  if (!there && now.folder && !now.known()) {
    std::unique_ptr<Folder> folder;
    if (!platform.OpenFolder(ends.to, ends.to_name, false, &folder, nullptr)) {
      const FileIdentity& held = folder->identity();
      now.volume = held.volume;
      now.high = held.high;
      now.low = held.low;
    }
  }
  const auto source_exists = [&] {
    if (ends.from == nullptr) return !ends.unreachable.not_found();
    FileIdentity source;
    const Error err = platform.Look(ends.from, ends.from_name, &source);
    return !err || !err.not_found();
  };
  if (there || !StillTheFile(step.id, now)) {
    if (!done && source_exists()) return Stand::kDone;
    // A set-aside planned with the moves and never made, whose file is
    // gone since: nothing to give back, nothing in the way.
    if (!done && step.kind == JournalStep::kAside && there.not_found()) return Stand::kDone;
    failed->push_back(there ? there.text()
                            : CannotUndo(step, "the file there is not the one the run put there"));
    return Stand::kOther;
  }
  if (ends.from == nullptr) {
    // The system's message for why its folder could not be opened.
    failed->push_back(CannotUndo(step, ends.unreachable.message()));
    return Stand::kOther;
  }
  // Both ends one entry: the same name in the same folder, however the
  // paths were written. The file is where it came from already.
  if (step.kind == JournalStep::kMove && SameEntry(ends.from->identity(), ends.to->identity()) &&
      FreedKey(platform, ends.from_name) == FreedKey(platform, ends.to_name)) {
    return Stand::kDone;
  }
  FileIdentity source;
  const Error at_source = platform.Look(ends.from, ends.from_name, &source);
  if (at_source.not_found() || freed.count(FreedKey(platform, step.from)) != 0) {
    return Stand::kMoveBack;
  }
  // Decided by what is at both places now (lstat): the file at the target is the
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

// Takes a step of this run back by one rename, as fast as it was made,
// and only where the file at its target is still the one the step put
// there (the identity read from the rename's handle on Windows, an lstat just before it
// elsewhere): true when that settled the step (*taken_back says how),
// false where it was not tried or failed (*renamed holds why) and an lstat
// of both ends must decide what the step needs.
bool RenameBack(Platform& platform, const JournalStep& step, const Ends& ends,
                std::vector<std::string>* failed, bool* taken_back, Error* renamed) {
  if (ends.from == nullptr) return false;
  // Both ends one entry (the same name in the same folder): nothing to do,
  // which the lstat finds.
  if (step.kind == JournalStep::kMove && SameEntry(ends.from->identity(), ends.to->identity()) &&
      FreedKey(platform, ends.from_name) == FreedKey(platform, ends.to_name)) {
    return false;
  }
  FileIdentity recorded = step.id;
  *renamed = platform.Rename(*ends.to, ends.to_name, *ends.from, ends.from_name,
                             Replace::kNeverIfStill, &recorded);
  if (!*renamed) {
    *taken_back = true;
    return true;
  }
  if (renamed->foreign()) {
    failed->push_back(CannotUndo(step, "the file there is not the one the run put there"));
    return true;
  }
  return false;
}

// The error of the rename that takes the step back, with the step's own
// paths.
Error UndoError(Platform& platform, const JournalStep& step, const Ends& ends, Error err) {
  if (!err) return err;
  return std::move(err).Reworded("rename " + PathIn(platform, *ends.to, ends.to_name) + " " +
                                     PathIn(platform, *ends.from, ends.from_name) + ": ",
                                 "rename " + step.to + " " + step.from + ": ");
}

// Takes the step back as it stands; true when it did so.
bool Act(Platform& platform, const JournalStep& step, const Ends& ends, Stand stand,
         std::vector<std::string>* failed) {
  Error err;
  if (stand == Stand::kMoveBack) {
    err = UndoError(platform, step, ends,
                    platform.Rename(*ends.to, ends.to_name, *ends.from, ends.from_name,
                                    Replace::kNever, nullptr));
  } else if (stand == Stand::kRemove) {
    err = AsStep(platform, platform.Remove(*ends.to, ends.to_name, false), *ends.to, ends.to_name,
                 step.to);
  } else {
    return false;
  }
  if (err) failed->push_back(err.text());
  return !err;
}

}  // namespace

size_t PlayBack(Platform& platform, const Folder& upload, Folders& sources,
                const std::vector<JournalStep>& steps, Playback mode, const char* stage,
                std::vector<std::string>* failed, bool* stopped) {
  const bool done = mode == Playback::kRollback;
  const std::unordered_set<std::string> none;
  size_t moved = 0;
  const auto count = [&moved](const JournalStep& step, bool taken_back) {
    if (taken_back && step.kind == JournalStep::kMove) ++moved;
  };
  const auto stop = [&platform, stopped, mode] {
    if (mode != Playback::kRecovery || stopped == nullptr || !platform.Interrupted()) return false;
    *stopped = true;
    return true;
  };
  const uint64_t shown = stage != nullptr ? steps.size() : 0;
  // The stage that moves files back counts media files, not records: the
  // moves to take back, and of them those taken so far.
  const auto is_move = [](const JournalStep& step) { return step.kind == JournalStep::kMove; };
  if (mode == Playback::kRollback) {
    // Each step is looked at just before it is taken back, so that what
    // the steps before it freed is free indeed. Allocates nothing but the
    // lines of what stays: memory may have run out.
    const uint64_t moves =
        stage != nullptr ? static_cast<uint64_t>(std::count_if(steps.begin(), steps.end(), is_move))
                         : 0;
    Progress progress(platform, stage != nullptr ? stage : "", moves);
    uint64_t ticked = 0;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      const Ends ends = Reach(platform, upload, sources, *it);
      bool taken_back = false;
      Error renamed;
      if (!RenameBack(platform, *it, ends, failed, &taken_back, &renamed)) {
        const Stand stand = Look(platform, *it, ends, done, none, failed);
        if (renamed && stand == Stand::kMoveBack) {
          // Both ends as the step left them: the rename was due, and its
          // failure is the step's.
          failed->push_back(UndoError(platform, *it, ends, std::move(renamed)).text());
        } else {
          taken_back = Act(platform, *it, ends, stand, failed);
        }
      }
      count(*it, taken_back);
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
      const Stand stand =
          Look(platform, *it, Reach(platform, upload, sources, *it), done, freed, failed);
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
    count(*it, Act(platform, *it, Reach(platform, upload, sources, *it), stands[i], failed));
    if (stage != nullptr && is_move(*it) &&
        (stands[i] == Stand::kMoveBack || stands[i] == Stand::kRemove)) {
      progress.Tick(++ticked);
    }
  }
  return moved;
}
