// The test platform: a logging, fault-injecting wrapper over the real one.
#include "testing/fake_platform.h"

#include <filesystem>
#include <new>

#include "journal.h"
#include "notice.h"
#include "testing/files.h"
#include "testing/media_tree.h"

// A folder the fake opened: the real platform's handle under the fake's
// name for it.
class FakePlatform::FakeFolder final : public Folder {
 public:
  // path and identity are what the tool sees, and they may differ from those of the wrapped
  // handle: OpenFolder passes the fake's path and, where one was set, the told identity.
  FakeFolder(std::string path, const FileIdentity& identity, std::unique_ptr<Folder> real)
      : Folder(std::move(path), identity), real_(std::move(real)) {}
  const Folder& real() const { return *real_; }

 private:
  // Owned, so the real folder stays open as long as this one does. RealFolder hands out plain
  // references to it.
  std::unique_ptr<Folder> real_;
};

namespace {

// A name the tool gives a file it sets aside, under either system's rules.
bool AsideName(const std::string& name) {
  return OwnNames(false).IsAside(name) || OwnNames(true).IsAside(name);
}

}  // namespace

// The static counter gives each fake in the test process a tag of its own ("fake-1", then
// "fake-2"), so Whoami tells two of them apart on one machine.
FakePlatform::FakePlatform(Platform& real) : PlatformWrapper(real), real_(real) {
  static int fakes = 0;
  process_tag = "fake-" + std::to_string(++fakes);
  // Each write to standard output is seen in out at once.
  hold_stdout_ = false;
}

// These words are the keys under which Enter counts calls and looks up failures. Each must equal
// the literal that the matching method passes to Enter, or a failure set through FailCall would
// not fire.
const char* OpName(FakeOp op) {
  switch (op) {
    case FakeOp::kStat:
      return "stat";
    case FakeOp::kRead:
      return "read";
    case FakeOp::kWrite:
      return "write";
    case FakeOp::kMkdir:
      return "mkdir";
    case FakeOp::kRemove:
      return "remove";
    case FakeOp::kRename:
      return "rename";
    case FakeOp::kAside:
      return "aside";
    case FakeOp::kIdentify:
      return "identify";
    case FakeOp::kList:
      return "list";
    case FakeOp::kStart:
      return "start";
    case FakeOp::kLock:
      return "lock";
    case FakeOp::kJournal:
      return "journal";
    case FakeOp::kPlace:
      return "place";
    case FakeOp::kSync:
      return "sync";
    case FakeOp::kRmdir:
      return "rmdir";
    case FakeOp::kOpen:
      return "open";
  }
  return "";
}

// Gives -1 where run reports no error, so that case cannot be mistaken for an exit code of 0.
// Otherwise the code comes from tellOutcome, and the log ends with it. A FakeKill thrown inside
// run passes through uncaught.
int ExitCodeOf(FakePlatform& fake, const std::function<Error()>& run) {
  const Error outcome = run();
  if (!outcome) return -1;
  const int code = tellOutcome(fake, outcome);
  fake.log.push_back("exit " + std::to_string(code));
  return code;
}

// nth counts from 1 among the calls of that op alone. An empty text makes Enter compose one from
// the op and its operands. Setting the same op and nth again replaces the text.
void FakePlatform::FailCall(FakeOp op, int nth, std::string text) {
  failures_[OpName(op)][nth] = std::move(text);
}

// The gate that the logged calls pass before they touch the real platform, so an injected failure
// or death leaves the disk as it was. The entry is logged first: even a call that dies here shows
// in the log.
Error FakePlatform::Enter(const std::string& op, const std::string& operands) {
  log.push_back(op + " " + operands);
  // Positions count from 1 over the whole log, with its notices and progress lines, but are
  // compared only here. With kill_at_ 5 and a stderr line as the fifth entry, nothing is thrown.
  if (kill_at_ > 0 && log.size() == static_cast<size_t>(kill_at_)) throw FakeKill{};
  if (act_at_ > 0 && log.size() == static_cast<size_t>(act_at_)) {
    // Disarmed before it runs, so the action happens once, even if the log is emptied later and
    // grows to this length again.
    act_at_ = 0;
    act_();
  }
  ++calls_;
  // Counted per op, so the third "write" gets n = 3 however many other calls lie between. A call
  // killed above is not counted.
  int n = ++counts_[op];
  auto alloc = alloc_failures_.find(op);
  // Looked up before the failures: where both are set for one call, the exception wins.
  if (alloc != alloc_failures_.end() && alloc->second.count(n) != 0) throw std::bad_alloc();
  auto fails = failures_.find(op);
  if (fails == failures_.end()) return Error();
  auto it = fails->second.find(n);
  if (it == fails->second.end()) return Error();
  return Error::Failure(it->second.empty() ? op + " " + operands + ": injected failure"
                                           : it->second);
}

// --- Folders and their entries --------------------------------------------

std::string FakePlatform::PathOf(const Folder* folder, const std::string& name) const {
  // Without a folder the name is itself the whole path.
  return folder == nullptr ? name : JoinPath(*this, folder->path(), name);
}

// Turns the fake's folder and name into what the real platform is to be called with. Logging,
// failures and told identities go by the path before this step, reverts by target.path after it.
// target.folder is a bare pointer, so the folder passed in must outlive the target.
FakePlatform::Target FakePlatform::Resolve(const Folder* folder, const std::string& name) {
  Target target;
  if (folder != nullptr) target.folder = &RealFolder(*folder);
  target.name = name;
  target.path = PathOf(folder, name);
  auto alias = aliases_.find(target.path);
  if (alias == aliases_.end()) return target;
  target.path = alias->second;
  if (folder == nullptr) {
    target.name = alias->second;
    return target;
  }
  const PathParts parts = SplitPath(*this, alias->second);
  target.name = parts.base;
  // Both sides are joined with an empty name to bring them to one form, so a trailing separator
  // does not make one folder look like two.
  if (JoinPath(*this, parts.dir, "") != JoinPath(*this, folder->path(), "")) {
    // In another folder: the call goes to that one, opened by its path.
    bool made = false;
    // Opened with create off, so that following an alias makes no folder. target.held owns the
    // handle and keeps target.folder valid for as long as the target lives.
    if (!real_.OpenFolder(nullptr, parts.dir, false, &target.held, &made)) {
      target.folder = target.held.get();
    }
  }
  return target;
}

// A folder that this fake did not open is passed on as it is.
const Folder& FakePlatform::RealFolder(const Folder& folder) {
  const auto* fake = dynamic_cast<const FakeFolder*>(&folder);
  return fake != nullptr ? fake->real() : folder;
}

// A call that would make the folder logs two entries, "open" and then "mkdir", so a test can fail
// either one. Both come before the real call, and a failure at "mkdir" leaves nothing made.
Error FakePlatform::OpenFolder(const Folder* parent, const std::string& name, bool create,
                               std::unique_ptr<Folder>* folder, bool* made) {
  const std::string path = PathOf(parent, name);
  if (Error err = Enter("open", path)) return err;
  Target target = Resolve(parent, name);
  if (create && WouldMake(target)) {
    if (Error err = Enter("mkdir", path)) return err;
  }
  std::unique_ptr<Folder> opened;
  bool made_here = false;
  if (Error err = real_.OpenFolder(target.folder, target.name, create, &opened, &made_here)) {
    return err;
  }
  if (made != nullptr) *made = made_here;
  auto known = identities_.find(path);
  // Looked up by the path before aliases. The folder then carries the same told identity that Look
  // gives for that path.
  const FileIdentity identity = known != identities_.end() ? known->second : opened->identity();
  *folder = std::make_unique<FakeFolder>(path, identity, std::move(opened));
  return Error();
}

// Tells whether an open with create would really make a folder, so that "mkdir" is logged only
// then. Something already there, or a look that fails for another reason, gives false.
bool FakePlatform::WouldMake(const Target& target) {
  // Not calls of the run's: neither logged nor counted.
  FileIdentity there;
  if (!real_.Look(target.folder, target.name, &there).not_found()) return false;
  if (target.folder != nullptr) return true;
  const PathParts parts = SplitPath(real_, target.name);
  // Without a parent handle, the folder above must exist already. For "a/b" with no "a", no
  // "mkdir" is logged and the real open reports the outcome.
  return parts.dir.empty() || !real_.Look(nullptr, parts.dir, &there, LookFor::kMedia);
}

// Logged as "identify" only for an entry looked up inside an open folder, and as "stat" otherwise.
// The two are counted apart, so a failure set for one does not touch the other.
Error FakePlatform::Look(const Folder* folder, const std::string& name, FileIdentity* identity,
                         LookFor what) {
  const std::string path = PathOf(folder, name);
  const bool entry = folder != nullptr && what == LookFor::kEntry;
  if (Error err = Enter(entry ? "identify" : "stat", path)) return err;
  auto known = identities_.find(path);
  // A folded name answers what it was told to, whatever is there.
  if (entry && known != identities_.end()) {
    *identity = known->second;
    return Error();
  }
  Target target = Resolve(folder, name);
  if (Error err = real_.Look(target.folder, target.name, identity, what)) return err;
  // Here the real look had to succeed first: a told identity replaces the answer but does not hide
  // a missing file.
  if (known != identities_.end()) *identity = known->second;
  return Error();
}

// The names are those of the real folder; aliases are not applied to them.
Error FakePlatform::List(const Folder& folder, std::vector<std::string>* names) {
  if (Error err = Enter("list", folder.path())) return err;
  return real_.List(RealFolder(folder), names);
}

// One real call logged under three names, so tests can fail each kind by itself: "aside" for a
// name the tool sets files aside under, "place" for a replacing rename from a name ending in
// "import.tmp", and "rename" for the rest.
Error FakePlatform::Rename(const Folder& from, const std::string& from_name, const Folder& to,
                           const std::string& to_name, Replace replace, FileIdentity* moved) {
  const std::string from_path = PathOf(&from, from_name);
  const std::string to_path = PathOf(&to, to_name);
  const bool aside = AsideName(to_name);
  const bool place = !aside && replace == Replace::kFile && from_name.ends_with("import.tmp");
  if (aside) {
    // Only the old path is logged; the new one is put in asides once the rename has succeeded.
    if (Error err = Enter("aside", from_path)) return err;
  } else if (Error err = Enter(place ? "place" : "rename", from_path + " " + to_path)) {
    return err;
  }
  Target source = Resolve(&from, from_name);
  Target target = Resolve(&to, to_name);
  if (replace == Replace::kNeverIfStill) {
    // The file there as this fake's lstat gives it (a folded name answers the
    // identity SetIdentity gave it), as the system's rename would see it.
    // Where the lstat fails (nothing there), the rename reports why.
    FileIdentity now;
    auto known = identities_.find(from_path);
    // The comma expression copies the told identity and yields true. Otherwise told says whether
    // the real look succeeded.
    const bool told = known != identities_.end() ? (now = known->second, true)
                                                 : !real_.Look(source.folder, source.name, &now);
    // With kNeverIfStill, moved is also an input: it holds the identity the caller expects and
    // must not be null.
    if (told && !StillTheFile(*moved, now)) {
      return Error::Foreign("rename " + from_path + " " + to_path + ": another file is there");
    }
    // The comparison is done, and it took told identities into account, which the real platform
    // does not know. What is left to ask of it is not to replace anything.
    replace = Replace::kNever;
  }
  // What a replacing rename takes away, for a power cut to bring back.
  std::string replaced;
  const bool was = replace == Replace::kFile && !testfs::Read(real_, target.path, &replaced);
  Error err =
      real_.Rename(*source.folder, source.name, *target.folder, target.name, replace, moved);
  auto known = identities_.find(from_path);
  // Done before the error is returned, so a rename that fails but has filled in moved also reports
  // the told identity.
  if (moved != nullptr && known != identities_.end() && moved->known()) *moved = known->second;
  if (err) return err;
  if (aside) asides.push_back(to_path);
  if (replace == Replace::kNeverKnownFree) vouched.push_back(to_path);
  Platform& real = real_;
  const std::string real_from = source.path;
  const std::string real_to = target.path;
  // Keyed to the target's folder alone: flushing that one makes the rename last. The revert moves
  // the file back before it restores the replaced bytes; the other way round, the old bytes would
  // be overwritten or end up under the wrong name.
  Changed("", FolderOf(real_to), [&real, real_from, real_to, replaced, was] {
    (void)testfs::Rename(real, real_to, real_from);
    if (was) (void)testfs::Write(real, real_to, replaced);
  });
  return Error();
}

Error FakePlatform::Remove(const Folder& folder, const std::string& name, bool is_folder) {
  const std::string path = PathOf(&folder, name);
  if (Error err = Enter(is_folder ? "rmdir" : "remove", path)) return err;
  Target target = Resolve(&folder, name);
  const std::string real_path = target.path;
  // open_journals holds paths after aliases, hence real_path here, while the message shows the
  // caller's path. The refused call is already logged and counted.
  if (!is_folder && !removes_open_files && open_journals.count(real_path) != 0) {
    return Error::Failure("remove " + path + ": Device or resource busy");
  }
  // Not calls of the run's: neither logged nor counted. A removal that had
  // not reached the disk leaves the entry as it was, a folder's identity
  // too, as a real file system does.
  std::string bytes;
  // An entry whose bytes cannot be read is treated as a folder from here on.
  const bool file = !testfs::Read(real_, real_path, &bytes);
  FileIdentity was;
  bool told = false;
  if (!file) {
    auto known = identities_.find(real_path);
    told = known != identities_.end() ? (was = known->second, true)
                                      : !testfs::Identify(real_, real_path, &was);
  }
  if (Error err = real_.Remove(*target.folder, target.name, is_folder)) return err;
  Platform& real = real_;
  Changed("", FolderOf(real_path), [this, &real, real_path, bytes, file, was, told] {
    if (file) {
      (void)testfs::Write(real, real_path, bytes);
      return;
    }
    (void)testfs::MakeDirs(real, real_path);
    // A folder made anew may get another identity from the system. Telling the old one again makes
    // later looks see the folder that was there before.
    if (told) identities_[real_path] = was;
  });
  return Error();
}

// The log and the failure text carry shown, not the path built from folder and name.
Error FakePlatform::WriteFile(const Folder& folder, const std::string& name,
                              const std::string& shown,
                              const std::function<Error(FileSink&)>& produce,
                              const std::function<void(uint64_t)>& progress) {
  if (Error err = Enter("write", shown)) return err;
  // As the real one does once it sees the request: nothing is left behind.
  if (Interrupted()) return WriteInterrupted(shown);
  Target target = Resolve(&folder, name);
  FileIdentity there;
  // Only a clear "not found" counts as absent. After any other failed look, no revert is recorded
  // that would delete the file.
  const bool was = !real_.Look(target.folder, target.name, &there).not_found();
  if (Error err = real_.WriteFile(*target.folder, target.name, shown, produce, progress)) {
    return err;
  }
  // Its bytes are flushed before it returns; its name is not.
  if (!was) {
    Platform& real = real_;
    const std::string real_path = target.path;
    Changed("", FolderOf(real_path), [&real, real_path] { (void)testfs::Remove(real, real_path); });
  }
  return Error();
}

Error FakePlatform::MapFile(const Folder* folder, const std::string& name,
                            std::unique_ptr<FileBytes>* file) {
  if (Error err = Enter("read", PathOf(folder, name))) return err;
  Target target = Resolve(folder, name);
  return real_.MapFile(target.folder, target.name, file);
}

Error FakePlatform::SyncFolder(const Folder& folder) {
  if (Error err = Enter("sync", folder.path())) return err;
  if (Error err = real_.SyncFolder(RealFolder(folder))) return err;
  // "x" is a placeholder that FolderOf strips again: "/a/b" becomes "/a/b/x" and then the folder
  // "/a/b", in the same cleaned form that Changed was given.
  FlushedNames(FolderOf(JoinPath(*this, folder.path(), "x")));
  return Error();
}

bool FakePlatform::KeepsFileNumbers(const Folder& folder) {
  // Three states: negative asks the real platform, 0 says no and a positive value says yes.
  if (keeps_file_numbers >= 0) return keeps_file_numbers != 0;
  return real_.KeepsFileNumbers(RealFolder(folder));
}

namespace {

// The fake's journal: the real one under it, every call logged (and able to
// fail or die like any other), every change and flush told to the fake.
class FakeJournal final : public Journal {
 public:
  // path is the one after aliases. enter logs every operation under the one op "journal", so after
  // an Append, a failure set for the second journal call hits the Sync that follows it.
  FakeJournal(FakePlatform& fake, std::unique_ptr<Journal> real, std::string path,
              std::string bytes, std::function<Error(const std::string&)> enter)
      : fake_(fake),
        real_(std::move(real)),
        path_(std::move(path)),
        bytes_(std::move(bytes)),
        enter_(std::move(enter)) {
    fake_.open_journals.insert(path_);
  }
  ~FakeJournal() override { fake_.open_journals.erase(path_); }

  Error Append(std::string_view bytes) override {
    if (Error err = enter_("append " + path_)) return err;
    if (Error err = real_->Append(bytes)) return err;
    const size_t before = bytes_.size();
    bytes_.append(bytes);
    const std::string path = path_;
    // The revert cuts the file back to its length before this append. It holds a copy of the path
    // and not the journal, which may be gone when the power is cut. Appends of 10 and then 5 bytes
    // to an empty file are undone to 10 and then to 0.
    fake_.Changed(path_, "",
                  [path, before] { std::filesystem::resize_file(FsPath(path), before); });
    return Error();
  }

  Error Sync() override {
    if (Error err = enter_("sync " + path_)) return err;
    if (Error err = real_->Sync()) return err;
    fake_.FlushedData(path_);
    // The first flush through this journal also covers the name changes in its folder, such as the
    // journal's own creation. Later ones cover the data only.
    if (!named_) fake_.FlushedNames(fake_.FolderOf(path_));
    named_ = true;
    return Error();
  }

  Error Clear() override {
    if (Error err = enter_("clear " + path_)) return err;
    if (Error err = real_->Clear()) return err;
    bytes_.clear();
    // The clearing counts as flushed at once, so its revert does nothing. FlushedData also covers
    // the earlier appends; their reverts would otherwise stretch the emptied file back to its old
    // length.
    fake_.Changed(path_, "", [] {});
    fake_.FlushedData(path_);
    if (!named_) fake_.FlushedNames(fake_.FolderOf(path_));
    named_ = true;
    return Error();
  }

  Error Read(unsigned long long offset, size_t n, std::string* bytes) override {
    if (Error err = enter_("read " + path_)) return err;
    return real_->Read(offset, n, bytes);
  }

  Error Remove() override {
    if (Error err = enter_("remove " + path_)) return err;
    // Kept here: where the journal is open to no one else, it cannot be read.
    const std::string bytes = bytes_;
    // The real journal closes its file before it removes the name.
    fake_.open_journals.erase(path_);
    if (Error err = real_->Remove()) return err;
    Platform& real = fake_.real();
    const std::string path = path_;
    // The bytes include appends not yet flushed. Their own reverts are older and run after this
    // one: with 10 bytes synced and 5 appended, a cut that keeps nothing writes 15 back and then
    // trims to 10.
    fake_.Changed("", fake_.FolderOf(path_),
                  [&real, path, bytes] { (void)testfs::Write(real, path, bytes); });
    return Error();
  }

 private:
  // Must outlive the journal, whose destructor still uses it.
  FakePlatform& fake_;
  std::unique_ptr<Journal> real_;
  std::string path_;
  std::string bytes_;  // what the file holds
  // Whether a Sync or Clear of this journal has already covered its name.
  bool named_ = false;
  std::function<Error(const std::string&)> enter_;
};

}  // namespace

// The entry names the folder, not the journal file. The look and the first read go straight to the
// real platform, so they do not shift the count of journal calls.
Error FakePlatform::LockJournal(const Folder& folder, const std::string& name,
                                std::unique_ptr<Journal>* journal, unsigned long long* size,
                                FileFacts* facts) {
  if (Error err = Enter("lock", folder.path())) return err;
  Target target = Resolve(&folder, name);
  FileIdentity there;
  const bool was = !real_.Look(target.folder, target.name, &there).not_found();
  std::unique_ptr<Journal> real;
  if (Error err = real_.LockJournal(*target.folder, target.name, &real, size, facts)) return err;
  // Can only take the claim away: with the switch off, the real platform's answer stands.
  if (locks_stay_local) facts->lock_reaches_every_client = false;
  // The fake keeps its own copy of the bytes, for a power cut.
  std::string earlier;
  // Journals above 64 MiB (67,108,864 bytes) are not copied into memory.
  if (*size <= (size_t{64} << 20)) {
    if (Error err = real->Read(0, static_cast<size_t>(*size), &earlier)) return err;
  }
  const std::string path = target.path;
  // The lock has created the file, so until its name is flushed a power cut takes it away again.
  if (!was) {
    Platform& r = real_;
    Changed("", FolderOf(path), [&r, path] { (void)testfs::Remove(r, path); });
  }
  *journal = std::make_unique<FakeJournal>(
      *this, std::move(real), path, std::move(earlier),
      [this](const std::string& operands) { return Enter("journal", operands); });
  return Error();
}

Error FakePlatform::AbsolutePath(const std::string& path, std::string* absolute) {
  if (Error err = real_.AbsolutePath(path, absolute)) return err;
  // With forward-slash rules on a Windows system, "C:\t\x" is given as "C:/t/x". This call is
  // neither logged nor counted.
  if (!windows_paths && real_.WindowsPaths()) {
    for (char& c : *absolute) {
      if (c == '\\') c = '/';
    }
  }
  return Error();
}

// --- Power cuts --------------------------------------------------------------

std::string FakePlatform::FolderOf(const std::string& path) const {
  // Cleaned: "a//b/" and "a/b" are one folder to flush.
  return JoinPath(real_, SplitPath(real_, path).dir, "");
}

// Kept in the order the changes happened, which CutPower relies on. An empty dataFile or
// nameFolder means that kind of flush does not cover the change.
void FakePlatform::Changed(const std::string& dataFile, const std::string& nameFolder,
                           std::function<void()> revert) {
  changes_.push_back(Change{dataFile, nameFolder, std::move(revert)});
}

// Covers only what has happened so far; a later append to the same file starts uncovered.
void FakePlatform::FlushedData(const std::string& file) {
  for (Change& change : changes_) {
    if (!change.dataFile.empty() && change.dataFile == file) change.covered = true;
  }
}

void FakePlatform::FlushedNames(const std::string& folder) {
  for (Change& change : changes_) {
    if (!change.nameFolder.empty() && change.nameFolder == folder) change.covered = true;
  }
}

// The largest keep that makes a difference to CutPower: a test can run from 0 up to this number to
// try each point of loss.
size_t FakePlatform::Unflushed() const {
  size_t n = 0;
  for (const Change& change : changes_) n += change.covered ? 0 : 1;
  return n;
}

// Keeps the first changes not yet flushed, as many as keep says, and undoes the rest. Of four
// changes with the second covered, a keep of 1 leaves the first and loses the third and fourth.
// The pointers stay valid because no revert records a new change.
void FakePlatform::CutPower(size_t keep) {
  std::vector<Change*> lost;
  size_t kept = 0;
  for (Change& change : changes_) {
    if (change.covered) continue;
    if (kept < keep) {
      ++kept;
    } else {
      lost.push_back(&change);
    }
  }
  // Newest first, since each revert expects the state its own change left behind.
  for (auto it = lost.rbegin(); it != lost.rend(); ++it) (*it)->revert();
  // What is on the disk now is the new starting point; a second cut does not undo these changes
  // again.
  changes_.clear();
}

// --- The process -------------------------------------------------------------

std::vector<std::string> FakePlatform::Args(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void FakePlatform::Exit(int code) {
  // Nothing below the entry ends the process: a test that gets here has
  // found a path that does.
  log.push_back("exit " + std::to_string(code));
  std::abort();
}

// Starts nothing: the program and its arguments are only recorded in started, and not even that
// where a failure is injected.
Error FakePlatform::StartProcess(const std::string& program, const std::vector<std::string>& args) {
  FlushStdout();
  std::string operands = program;
  for (const std::string& a : args) operands += " " + a;
  if (Error err = Enter("start", operands)) return err;
  std::vector<std::string> call{program};
  call.insert(call.end(), args.begin(), args.end());
  started.push_back(std::move(call));
  return Error();
}

const Platform::Self& FakePlatform::Whoami() {
  // Built anew on each call, so a test may change machine or process_tag in between. The reference
  // returned shows the latest values.
  self_ = Self{machine, process_tag};
  return self_;
}

bool FakePlatform::Interrupted() {
  // Stays true once the log has reached that length, unlike kill_at_, which must be hit exactly.
  // Zero means no interruption.
  return interrupt_at_ > 0 && log.size() >= static_cast<size_t>(interrupt_at_);
}

// The log without the entries that only look at the file system. "read", "sync" and "lock" stay
// in, and so do notices and progress lines.
std::vector<std::string> FakePlatform::Effects() const {
  std::vector<std::string> found;
  for (const std::string& entry : log) {
    if (entry.starts_with("open ") || entry.starts_with("stat ") ||
        entry.starts_with("identify ") || entry.starts_with("list ")) {
      continue;
    }
    found.push_back(entry);
  }
  return found;
}

std::vector<std::string> FakePlatform::Calls(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& entry : log) {
    // A plain prefix: "re" would match "read", "remove" and "rename", so a test that means one op
    // adds the blank after it.
    if (entry.compare(0, prefix.size(), prefix) == 0) found.push_back(entry);
  }
  return found;
}

// --- The console -------------------------------------------------------------

bool FakePlatform::ShowBox(std::string_view title, std::string_view body) {
  log.push_back("notice " + std::string(title) + "|" + std::string(body));
  notices.push_back(Notice{std::string(title), std::string(body)});
  return true;
}

void FakePlatform::Write(Stream stream, std::string_view bytes) {
  if (stream == Stream::kOut) {
    // Not logged, so text on standard output does not shift the positions that kill_at_, act_at_
    // and interrupt_at_ refer to.
    out.append(bytes);
    return;
  }
  if (bytes.starts_with('\r')) {
    // The progress line: "\r<text>" and what wipes the rest of the line.
    std::string_view text = bytes.substr(1);
    // Cuts at the next carriage return or escape character, so "\rCopy 40%  \x1B[K" is recorded as
    // "Copy 40%". With neither present the whole text is kept.
    const size_t end = text.find_first_of("\r\x1B");
    text = text.substr(0, end);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty()) return;  // the line blanked
    log.push_back("progress " + std::string(text));
    progress.emplace_back(text);
    return;
  }
  // Takes off a single line end; a text of several lines stays one entry.
  if (bytes.ends_with('\n')) bytes.remove_suffix(1);
  log.push_back("stderr " + std::string(bytes));
  err_lines.emplace_back(bytes);
}
