// The test platform: a logging, fault-injecting wrapper over the real one.
#include "platform/fake_platform.h"

#include <new>

// The real platform is held by reference and must outlive the fake. Its path rules are only the
// starting value of windows_paths.
FakePlatform::FakePlatform(Platform& real) : windows_paths(real.WindowsPaths()), real_(real) {}

// FailCall() files failures under these words and Enter() looks them up by the word each method
// passes, so the two must agree or an injected failure does not fire.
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
  }
  return "";
}

// Gives the code with which run ended through Exit(), or -1 when it returned normally. Exceptions
// other than FakeExit pass through.
int ExitCodeOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const FakeExit& e) {
    return e.code;
  }
  return -1;
}

// nth is compared with a count that Enter() has already raised, so 1 means the first call. Setting
// the same op and nth again replaces the text, and an empty text makes Enter() compose one.
void FakePlatform::FailCall(FakeOp op, int nth, std::string text) {
  failures_[OpName(op)][nth] = std::move(text);
}

// The operations call this before they do anything else. The call is logged and counted before a
// failure is looked up, so failed calls show in the log too. When both kinds of failure are set
// for the same call, the exception wins over the returned error.
Error FakePlatform::Enter(const std::string& op, const std::string& operands) {
  log.push_back(op + " " + operands);
  ++calls_;
  int n = ++counts_[op];
  auto alloc = alloc_failures_.find(op);
  if (alloc != alloc_failures_.end() && alloc->second.count(n) != 0) throw std::bad_alloc();
  auto fails = failures_.find(op);
  if (fails == failures_.end()) return Error();
  auto it = fails->second.find(n);
  if (it == fails->second.end()) return Error();
  // With an empty text, a failing read of a.mov reports "read a.mov: injected failure".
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

// Not logged, so output does not bring a planned interrupt nearer.
void FakePlatform::WriteStdout(std::string_view bytes) { out.append(bytes); }

void FakePlatform::Exit(int code) {
  log.push_back("exit " + std::to_string(code));
  // Exit() must not return. Throwing keeps that promise while the test goes on, and ExitCodeOf()
  // turns the exception into a code.
  throw FakeExit{code};
}

// The log and an injected error carry the path as the caller gave it; only the real platform gets
// the resolved one.
Error FakePlatform::Stat(const std::string& path) {
  if (Error err = Enter("stat", path)) return err;
  return real_.Stat(Resolve(path));
}

Error FakePlatform::ReadFile(const std::string& path, std::string* contents) {
  if (Error err = Enter("read", path)) return err;
  return real_.ReadFile(path, contents);
}

Error FakePlatform::WriteFileWith(const std::string& path,
                                  const std::function<Error(FileSink&)>& produce) {
  // Enter() logs the write first, so an interrupt planned for this very log entry takes effect
  // before produce runs.
  if (Error err = Enter("write", path)) return err;
  // As the real one does once it sees the request: nothing is left behind.
  if (Interrupted()) return WriteInterrupted(path);
  return real_.WriteFileWith(path, produce);
}

Error FakePlatform::MakeDirs(const std::string& path) {
  if (Error err = Enter("mkdir", path)) return err;
  return real_.MakeDirs(path);
}

Error FakePlatform::RemoveFile(const std::string& path) {
  if (Error err = Enter("remove", path)) return err;
  return real_.RemoveFile(Resolve(path));
}

Error FakePlatform::RenameFile(const std::string& from, const std::string& to) {
  if (Error err = Enter("rename", from + " " + to)) return err;
  return real_.RenameFile(Resolve(from), Resolve(to));
}

// Shares the word "rename" with RenameFile(), so both advance one count: one call of each makes
// calls 1 and 2.
Error FakePlatform::RenameNoReplace(const std::string& from, const std::string& to) {
  if (Error err = Enter("rename", from + " " + to)) return err;
  return real_.RenameNoReplace(Resolve(from), Resolve(to));
}

Error FakePlatform::SetAside(const std::string& path, const char* op, std::string* aside) {
  if (Error err = Enter("aside", path)) return err;
  Error err = real_.SetAside(Resolve(path), op, aside);
  // Recorded only after success, so asides lists moves that took place.
  if (!err) asides.push_back(*aside);
  return err;
}

Error FakePlatform::Identify(const std::string& path, FileIdentity* identity) {
  if (Error err = Enter("identify", path)) return err;
  // Looked up by the caller's spelling, not the resolved path. A planted identity replaces the
  // real answer, but an injected failure comes before both.
  auto it = identities_.find(path);
  if (it == identities_.end()) return real_.Identify(Resolve(path), identity);
  *identity = it->second;
  return Error();
}

Error FakePlatform::ListFolder(const std::string& folder, std::vector<std::string>* names) {
  if (Error err = Enter("list", folder)) return err;
  return real_.ListFolder(folder, names);
}

// Starts no process. A call that fails by injection appears in the log but not in started.
Error FakePlatform::StartProcess(const std::string& program, const std::vector<std::string>& args) {
  std::string operands = program;
  for (const std::string& a : args) operands += " " + a;
  if (Error err = Enter("start", operands)) return err;
  std::vector<std::string> call{program};
  call.insert(call.end(), args.begin(), args.end());
  started.push_back(std::move(call));
  return Error();
}

// Matches plain text at the start of an entry: "re" finds reads, removes and renames alike, "read
// " only the reads. An empty prefix gives the whole log.
std::vector<std::string> FakePlatform::Calls(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& entry : log) {
    if (entry.compare(0, prefix.size(), prefix) == 0) found.push_back(entry);
  }
  return found;
}

bool FakePlatform::Interrupted() {
  // Counts log entries of every kind, notices and progress included: with interrupt_at_ at 3, this
  // turns true once the third entry is logged. Zero or less turns it off.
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
