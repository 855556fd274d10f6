// The test platform: a logging, fault-injecting wrapper over the real one.
#include "testing/fake_platform.h"

#include <filesystem>
#include <new>

#include "notice.h"
#include "testing/media_tree.h"

FakePlatform::FakePlatform(Platform& real) : windows_paths(real.WindowsPaths()), real_(real) {
  static int fakes = 0;
  process_tag = "fake-" + std::to_string(++fakes);
}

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
    case FakeOp::kListed:
      return "listed";
    case FakeOp::kRmdir:
      return "rmdir";
  }
  return "";
}

int ExitCodeOf(FakePlatform& fake, const std::function<Error()>& run) {
  const Error outcome = run();
  if (!outcome) return -1;
  const int code = tellOutcome(fake, outcome);
  fake.log.push_back("exit " + std::to_string(code));
  return code;
}

void FakePlatform::FailCall(FakeOp op, int nth, std::string text) {
  failures_[OpName(op)][nth] = std::move(text);
}

Error FakePlatform::Enter(const std::string& op, const std::string& operands) {
  log.push_back(op + " " + operands);
  if (kill_at_ > 0 && log.size() == static_cast<size_t>(kill_at_)) throw FakeKill{};
  if (act_at_ > 0 && log.size() == static_cast<size_t>(act_at_)) {
    act_at_ = 0;
    act_();
  }
  ++calls_;
  int n = ++counts_[op];
  auto alloc = alloc_failures_.find(op);
  if (alloc != alloc_failures_.end() && alloc->second.count(n) != 0) throw std::bad_alloc();
  auto fails = failures_.find(op);
  if (fails == failures_.end()) return Error();
  auto it = fails->second.find(n);
  if (it == fails->second.end()) return Error();
  return Error::Failure(it->second.empty() ? op + " " + operands + ": injected failure"
                                           : it->second);
}

std::vector<std::string> FakePlatform::Args(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void FakePlatform::ShowNotice(std::string_view title, std::string_view body) {
  log.push_back("notice " + std::string(title) + "|" + std::string(body));
  notices.push_back(Notice{std::string(title), std::string(body)});
}

void FakePlatform::WriteStdout(std::string_view bytes) { out.append(bytes); }

void FakePlatform::Exit(int code) {
  // Nothing below the entry ends the process: a test that gets here has
  // found a path that does.
  log.push_back("exit " + std::to_string(code));
  std::abort();
}

Error FakePlatform::Stat(const std::string& path) {
  if (Error err = Enter("stat", path)) return err;
  return real_.Stat(Resolve(path));
}

Error FakePlatform::Look(const std::string& path, FileIdentity* identity) {
  if (Error err = Enter("stat", path)) return err;
  if (Error err = real_.Look(Resolve(path), identity)) return err;
  auto it = identities_.find(path);
  if (it != identities_.end()) *identity = it->second;
  return Error();
}

Error FakePlatform::ReadFile(const std::string& path, std::string* contents) {
  if (Error err = Enter("read", path)) return err;
  return real_.ReadFile(path, contents);
}

Error FakePlatform::WriteFileWith(const std::string& path,
                                  const std::function<Error(FileSink&)>& produce,
                                  const std::function<void(uint64_t)>& progress) {
  if (Error err = Enter("write", path)) return err;
  // As the real one does once it sees the request: nothing is left behind.
  if (Interrupted()) return WriteInterrupted(path);
  return real_.WriteFileWith(path, produce, progress);
}

namespace {

// The fake's journal: the real one under it, every call logged (and able to
// fail or die like any other), every change and flush told to the fake.
class FakeJournal final : public Journal {
 public:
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
    fake_.Changed(path_, "",
                  [path, before] { std::filesystem::resize_file(FsPath(path), before); });
    return Error();
  }

  Error Sync() override {
    if (Error err = enter_("sync " + path_)) return err;
    if (Error err = real_->Sync()) return err;
    fake_.FlushedData(path_);
    if (!named_) fake_.FlushedNames(fake_.FolderOf(path_));
    named_ = true;
    return Error();
  }

  Error Clear() override {
    if (Error err = enter_("clear " + path_)) return err;
    if (Error err = real_->Clear()) return err;
    bytes_.clear();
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
    fake_.Changed("", fake_.FolderOf(path_),
                  [&real, path, bytes] { (void)real.WriteFile(path, bytes); });
    return Error();
  }

 private:
  FakePlatform& fake_;
  std::unique_ptr<Journal> real_;
  std::string path_;
  std::string bytes_;  // what the file holds
  bool named_ = false;
  std::function<Error(const std::string&)> enter_;
};

}  // namespace

Error FakePlatform::WriteTemp(const std::string& temp, const std::string& path,
                              const std::function<Error(FileSink&)>& produce,
                              const std::function<void(uint64_t)>& progress) {
  if (Error err = Enter("write", path)) return err;
  // As the real one does once it sees the request: nothing is left behind.
  if (Interrupted()) return WriteInterrupted(path);
  const bool was = !real_.Stat(temp);
  if (Error err = real_.WriteTemp(temp, path, produce, progress)) return err;
  // Its bytes are flushed before it returns; its name is not.
  if (!was) {
    Platform& real = real_;
    Changed("", FolderOf(temp), [&real, temp] { (void)real.RemoveFile(temp); });
  }
  return Error();
}

Error FakePlatform::PlaceFile(const std::string& temp, const std::string& path) {
  if (Error err = Enter("place", temp + " " + path)) return err;
  if (Error err = real_.PlaceFile(temp, path)) return err;
  FlushedNames(FolderOf(path));
  return Error();
}

Error FakePlatform::SyncFolder(const std::string& folder) {
  if (Error err = Enter("sync", folder)) return err;
  if (Error err = real_.SyncFolder(folder)) return err;
  FlushedNames(FolderOf(JoinPath(*this, folder, "x")));
  return Error();
}

Error FakePlatform::LockJournal(const std::string& path, std::unique_ptr<Journal>* journal,
                                unsigned long long* size) {
  std::string folder = SplitPath(*this, path).dir;
  if (folder.size() > 1) folder.pop_back();  // logged as the folder is named
  if (Error err = Enter("lock", folder)) return err;
  const bool was = !real_.Stat(path);
  std::unique_ptr<Journal> real;
  if (Error err = real_.LockJournal(path, &real, size)) return err;
  // The fake keeps its own copy of the bytes, for a power cut.
  std::string earlier;
  if (*size <= (size_t{64} << 20)) {
    if (Error err = real->Read(0, static_cast<size_t>(*size), &earlier)) return err;
  }
  if (!was) {
    Platform& r = real_;
    Changed("", FolderOf(path), [&r, path] { (void)r.RemoveFile(path); });
  }
  *journal = std::make_unique<FakeJournal>(
      *this, std::move(real), path, std::move(earlier),
      [this](const std::string& operands) { return Enter("journal", operands); });
  return Error();
}

Error FakePlatform::ListedName(const std::string& path, std::string* name) {
  if (Error err = Enter("listed", path)) return err;
  return real_.ListedName(Resolve(path), name);
}

void FakePlatform::PrintLine(std::string_view line) {
  log.push_back("stderr " + std::string(line));
  err_lines.emplace_back(line);
}

Error FakePlatform::AbsolutePath(const std::string& path, std::string* absolute) {
  if (Error err = real_.AbsolutePath(path, absolute)) return err;
  if (!windows_paths && real_.WindowsPaths()) {
    for (char& c : *absolute) {
      if (c == '\\') c = '/';
    }
  }
  return Error();
}

std::string FakePlatform::FolderOf(const std::string& path) const {
  // Cleaned: "a//b/" and "a/b" are one folder to flush.
  return JoinPath(real_, SplitPath(real_, path).dir, "");
}

void FakePlatform::Changed(const std::string& dataFile, const std::string& nameFolder,
                           std::function<void()> revert) {
  changes_.push_back(Change{dataFile, nameFolder, std::move(revert)});
}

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

size_t FakePlatform::Unflushed() const {
  size_t n = 0;
  for (const Change& change : changes_) n += change.covered ? 0 : 1;
  return n;
}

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
  for (auto it = lost.rbegin(); it != lost.rend(); ++it) (*it)->revert();
  changes_.clear();
}

Error FakePlatform::MakeDirs(const std::string& path, std::vector<std::string>* made) {
  if (Error err = Enter("mkdir", path)) return err;
  return real_.MakeDirs(path, made);
}

Error FakePlatform::RemoveFolder(const std::string& path) {
  if (Error err = Enter("rmdir", path)) return err;
  const std::string real_path = Resolve(path);
  // Not a call of the run's: its lstat is neither logged nor counted.
  FileIdentity was;
  auto known = identities_.find(real_path);
  const bool told =
      known != identities_.end() ? (was = known->second, true) : !real_.Identify(real_path, &was);
  if (Error err = real_.RemoveFolder(real_path)) return err;
  Platform& real = real_;
  // A removal that had not reached the disk leaves the folder as it was,
  // its identity too, as a real file system does.
  Changed("", FolderOf(real_path), [this, &real, real_path, was, told] {
    (void)real.MakeDirs(real_path);
    if (told) identities_[real_path] = was;
  });
  return Error();
}

Error FakePlatform::RemoveFile(const std::string& path) {
  if (Error err = Enter("remove", path)) return err;
  const std::string real_path = Resolve(path);
  if (!removes_open_files && open_journals.count(real_path) != 0) {
    return Error::Failure("remove " + path + ": Device or resource busy");
  }
  std::string bytes;
  const bool file = !real_.ReadFile(real_path, &bytes);
  if (Error err = real_.RemoveFile(real_path)) return err;
  Platform& real = real_;
  Changed("", FolderOf(real_path), [&real, real_path, bytes, file] {
    if (file) {
      (void)real.WriteFile(real_path, bytes);
    } else {
      (void)real.MakeDirs(real_path);
    }
  });
  return Error();
}

Error FakePlatform::RenameFile(const std::string& from, const std::string& to) {
  if (Error err = Enter("rename", from + " " + to)) return err;
  const std::string real_from = Resolve(from);
  const std::string real_to = Resolve(to);
  std::string replaced;
  const bool was = !real_.ReadFile(real_to, &replaced);
  if (Error err = real_.RenameFile(real_from, real_to)) return err;
  Platform& real = real_;
  Changed("", FolderOf(real_to), [&real, real_from, real_to, replaced, was] {
    (void)real.RenameFile(real_to, real_from);
    if (was) (void)real.WriteFile(real_to, replaced);
  });
  return Error();
}

Error FakePlatform::RenameNoReplace(const std::string& from, const std::string& to,
                                    FileIdentity* moved) {
  if (Error err = Enter("rename", from + " " + to)) return err;
  const std::string real_from = Resolve(from);
  const std::string real_to = Resolve(to);
  Error err = real_.RenameNoReplace(real_from, real_to, moved);
  auto it = identities_.find(from);
  if (moved != nullptr && it != identities_.end() && moved->known()) *moved = it->second;
  if (err) return err;
  Platform& real = real_;
  Changed("", FolderOf(real_to),
          [&real, real_from, real_to] { (void)real.RenameFile(real_to, real_from); });
  return Error();
}

Error FakePlatform::SetAside(const std::string& path, const char* op, std::string* aside) {
  if (Error err = Enter("aside", path)) return err;
  const std::string real_path = Resolve(path);
  Error err = real_.SetAside(real_path, op, aside);
  if (err) return err;
  asides.push_back(*aside);
  Platform& real = real_;
  const std::string set = *aside;
  Changed("", FolderOf(real_path),
          [&real, real_path, set] { (void)real.RenameFile(set, real_path); });
  return err;
}

Error FakePlatform::Identify(const std::string& path, FileIdentity* identity) {
  if (Error err = Enter("identify", path)) return err;
  auto it = identities_.find(path);
  if (it == identities_.end()) return real_.Identify(Resolve(path), identity);
  *identity = it->second;
  return Error();
}

Error FakePlatform::ListFolder(const std::string& folder, std::vector<std::string>* names) {
  if (Error err = Enter("list", folder)) return err;
  return real_.ListFolder(folder, names);
}

Error FakePlatform::StartProcess(const std::string& program, const std::vector<std::string>& args) {
  std::string operands = program;
  for (const std::string& a : args) operands += " " + a;
  if (Error err = Enter("start", operands)) return err;
  std::vector<std::string> call{program};
  call.insert(call.end(), args.begin(), args.end());
  started.push_back(std::move(call));
  return Error();
}

std::vector<std::string> FakePlatform::Effects() const {
  std::vector<std::string> found;
  for (const std::string& entry : log) {
    if (entry.starts_with("stat ") || entry.starts_with("identify ") ||
        entry.starts_with("list ") || entry.starts_with("listed ")) {
      continue;
    }
    found.push_back(entry);
  }
  return found;
}

std::vector<std::string> FakePlatform::Calls(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& entry : log) {
    if (entry.compare(0, prefix.size(), prefix) == 0) found.push_back(entry);
  }
  return found;
}

bool FakePlatform::Interrupted() {
  return interrupt_at_ > 0 && log.size() >= static_cast<size_t>(interrupt_at_);
}

void FakePlatform::PrintNotice(std::string_view title, std::string_view body) {
  log.push_back("stderr-notice " + std::string(title) + "|" + std::string(body));
  stderr_notices.push_back(Notice{std::string(title), std::string(body)});
}

void FakePlatform::ShowProgress(std::string_view text) {
  log.push_back("progress " + std::string(text));
  progress.emplace_back(text);
}

void FakePlatform::WriteTerminalLine(std::string_view line) {
  log.push_back("terminal " + std::string(line));
  terminal_lines.emplace_back(line);
}
