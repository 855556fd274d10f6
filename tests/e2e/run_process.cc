// Process running for the end-to-end tests; output goes through files so a
// full pipe can never stall the child.
#include "run_process.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/platform.h"
#include "testing/files.h"

namespace {
// The captured output of a child; one that cannot be read shows as such
// rather than as an empty output.
std::string Slurp(const std::string& path) {
  std::string contents;
  // A failed read yields the error's text in angle brackets, so a comparison in a test fails with
  // the reason in view.
  if (Error err = testfs::Read(SystemPlatform(), path, &contents)) return "<" + err.text() + ">";
  return contents;
}

// Children started so far, to name their capture files.
std::atomic<unsigned> g_captures{0};
}  // namespace

#ifdef _WIN32
#include <windows.h>

namespace {
std::wstring Wide(const std::string& s) {
  // The conversion call reports a zero length as an error, so empty input is answered before it.
  if (s.empty()) return std::wstring();
  // The first call, with no buffer, only measures. The explicit length means no terminator is
  // counted, so n is exactly the size of the result.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quotes one argument by the rules CommandLineToArgvW reads back.
void AppendQuoted(std::wstring& cmd, const std::wstring& arg) {
  // Backslashes alone need no quoting, as they are literal unless a double quote follows. An empty
  // argument does need the quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character shows what they mean. Before a quote they
    // are doubled and one more escapes the quote: one backslash and a quote become three
    // backslashes and a quote. Before any other character they go out unchanged.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    cmd.append(backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  // The closing quote follows, so trailing backslashes are doubled to keep it from being escaped:
  // a folder argument with a blank that ends in one backslash ends in two here.
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

HANDLE OpenCapture(const std::wstring& path) {
  // TRUE makes the handle inheritable; without it the child could not use the handle as its
  // standard output.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Console control events travel only inside a console. Under Wine a test
// run from a pipe has a console that cannot carry them; a fresh one can
// (measured with Wine 8.0).
void ShareAConsole() {
  // The static initializer runs once per process, even when several threads start children, so
  // later children join the same console.
  static const bool done = [] {
    // A process can be attached to only one console, so the old one must be let go before
    // AllocConsole can succeed.
    FreeConsole();
    AllocConsole();
    SetConsoleCtrlHandler(nullptr, TRUE);
    return true;
  }();
  (void)done;
}
}  // namespace

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

ScopedSearchSetting::ScopedSearchSetting(const std::string& cwd, const std::string& path) {
  std::wstring buffer(32768, L'\0');
  // On success the return value is the length without the terminator, so the resize trims the
  // buffer to the path itself.
  buffer.resize(GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()));
  old_cwd_ = Narrow(buffer);
  buffer.assign(32768, L'\0');
  const DWORD n =
      GetEnvironmentVariableW(L"PATH", buffer.data(), static_cast<DWORD>(buffer.size()));
  // The call returns 0 on failure and the size needed when the buffer is too small, so only a
  // value in between is a length that was read.
  had_path_ = n > 0 && n < buffer.size();
  buffer.resize(had_path_ ? n : 0);
  old_path_ = Narrow(buffer);
  // When the folder cannot be set, PATH is left alone; the destructor puts both back in either
  // case.
  ok_ = SetCurrentDirectoryW(Wide(cwd).c_str()) &&
        SetEnvironmentVariableW(L"PATH", Wide(path).c_str());
}

ScopedSearchSetting::~ScopedSearchSetting() {
  SetCurrentDirectoryW(Wide(old_cwd_).c_str());
  // A null value removes the variable instead of setting it.
  SetEnvironmentVariableW(L"PATH", had_path_ ? Wide(old_path_).c_str() : nullptr);
}

ChildProcess StartProcess(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, const std::string&,
                          const ProcessOptions& options) {
  ChildProcess child;
  // Numbered, so that children running side by side keep apart.
  const std::string n = std::to_string(g_captures++);
  child.out_path = cwd + "\\.stdout-" + n;
  if (!options.errors_with_output) child.err_path = cwd + "\\.stderr-" + n;
  std::wstring cmd;
  AppendQuoted(cmd, Wide(program));
  for (const std::string& a : args) {
    cmd += L' ';
    AppendQuoted(cmd, Wide(a));
  }
  if (options.interruptible) ShareAConsole();
  HANDLE out = OpenCapture(Wide(child.out_path));
  // With one handle for both streams, they share one file position, so neither overwrites the
  // other and their order is kept.
  HANDLE err = child.err_path.empty() ? out : OpenCapture(Wide(child.err_path));
  child.out = out;
  // Left null when the handle is shared, so that WaitProcess does not close it twice.
  child.err = err != out ? err : nullptr;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::wstring wprogram = Wide(program), wcwd = Wide(cwd);
  const DWORD flags = options.interruptible ? CREATE_NEW_PROCESS_GROUP : 0;
  // CreateProcessW may write into the command line, hence the mutable buffer. On failure the
  // handle stays null, and WaitProcess then just closes and collects the capture files, leaving
  // exit_code at -1.
  if (CreateProcessW(wprogram.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                     wcwd.c_str(), &si, &pi)) {
    CloseHandle(pi.hThread);
    child.handle = pi.hProcess;
    child.pid = static_cast<long>(pi.dwProcessId);
  }
  return child;
}

bool InterruptProcess(const ChildProcess& child, int) {
  return child.handle != nullptr &&
         GenerateConsoleCtrlEvent(CTRL_C_EVENT, static_cast<DWORD>(child.pid));
}

bool KillProcess(const ChildProcess& child) {
  // 137 is 128 + 9, the code the POSIX WaitProcess gives for a child ended by SIGKILL, so tests
  // can expect one number on both.
  return child.handle != nullptr && TerminateProcess(child.handle, 137);
}

ProcessResult WaitProcess(ChildProcess& child, int time_limit_ms) {
  ProcessResult result;
  if (child.handle != nullptr) {
    const DWORD limit = time_limit_ms > 0 ? static_cast<DWORD>(time_limit_ms) : INFINITE;
    if (WaitForSingleObject(child.handle, limit) == WAIT_TIMEOUT) {
      result.hung = true;
      TerminateProcess(child.handle, 1);
      // TerminateProcess only begins the ending; the exit code is final once this second wait
      // returns.
      WaitForSingleObject(child.handle, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(child.handle, &code);
    result.exit_code = static_cast<int>(code);
    CloseHandle(child.handle);
    child.handle = nullptr;
  }
  // The capture files were opened without delete sharing, so DeleteFileW below would fail while
  // these handles are open.
  CloseHandle(child.out);
  if (child.err != nullptr) CloseHandle(child.err);
  result.out = Slurp(child.out_path);
  DeleteFileW(Wide(child.out_path).c_str());
  if (!child.err_path.empty()) {
    result.err = Slurp(child.err_path);
    DeleteFileW(Wide(child.err_path).c_str());
  }
  return result;
}

#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

ScopedSearchSetting::ScopedSearchSetting(const std::string& cwd, const std::string& path) {
  char* here = getcwd(nullptr, 0);
  old_cwd_ = here != nullptr ? here : "/";
  std::free(here);
  const char* old_path = std::getenv("PATH");
  had_path_ = old_path != nullptr;
  // Copied now, because the setenv below may invalidate the pointer from getenv.
  old_path_ = had_path_ ? old_path : "";
  ok_ = chdir(cwd.c_str()) == 0 && setenv("PATH", path.c_str(), 1) == 0;
}

ScopedSearchSetting::~ScopedSearchSetting() {
  if (had_path_) {
    setenv("PATH", old_path_.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
  // Nothing more to be done when the old folder has gone meanwhile.
  if (chdir(old_cwd_.c_str()) != 0) return;
}

ChildProcess StartProcess(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, const std::string& extra_path,
                          const ProcessOptions& options) {
  ChildProcess child;
  // Numbered, so that children running side by side keep apart.
  const std::string n = std::to_string(g_captures++);
  child.out_path = cwd + "/.stdout-" + n;
  if (!options.errors_with_output) child.err_path = cwd + "/.stderr-" + n;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // The inherited PATH is dropped so that the child gets just the one built below.
    if (entry.rfind("PATH=", 0) == 0) continue;
    env.push_back(entry);
  }
  const char* path = std::getenv("PATH");
  // With extra_path "/t/bin" and PATH "/usr/bin" the child gets "PATH=/t/bin:/usr/bin". PATH is
  // read at each start, so a ScopedSearchSetting in force counts.
  env.push_back("PATH=" + extra_path + ":" + (path ? path : "/usr/bin:/bin"));
  std::vector<char*> envp;
  // These pointers lead into the strings of env, which must not change from here to the execve.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // fork and exec rather than posix_spawn, as the child's own limits are set
  // in between. Everything is prepared above: only async-signal-safe calls
  // after the fork.
  const pid_t pid = fork();
  if (pid == 0) {
    auto redirect = [](int fd, const char* file, int flags) {
      const int opened = open(file, flags, 0644);
      if (opened < 0 || dup2(opened, fd) < 0) _exit(127);
      close(opened);
    };
    redirect(0, "/dev/null", O_RDONLY);
    redirect(1, child.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    if (child.err_path.empty()) {
      // Duplicating descriptor 1 shares its file offset, which keeps the two streams in order;
      // opening the file a second time would let them overwrite each other.
      if (dup2(1, 2) < 0) _exit(127);
    } else {
      redirect(2, child.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    }
    // Comes after the capture files are opened: their paths begin with cwd, so a relative cwd
    // would otherwise be applied twice. A relative program path is looked up from the new folder.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (options.address_space_limit != 0) {
      const struct rlimit limit = {options.address_space_limit, options.address_space_limit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    // Ignored signals and the signal mask survive an exec, so both are reset here, or the child
    // could miss a stop signal that the test runner ignores or blocks.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. The parent sees this, like a failed step above, just as exit
    // code 127.
    _exit(127);
  }
  child.pid = pid;
  return child;
}

bool InterruptProcess(const ChildProcess& child, int sig) {
  // The guard matters: kill with pid -1 would signal every process it may, and -1 is what a failed
  // fork or a finished WaitProcess leaves.
  return child.pid > 0 && kill(static_cast<pid_t>(child.pid), sig) == 0;
}

bool KillProcess(const ChildProcess& child) {
  return child.pid > 0 && kill(static_cast<pid_t>(child.pid), SIGKILL) == 0;
}

ProcessResult WaitProcess(ChildProcess& child, int time_limit_ms) {
  ProcessResult result;
  if (child.pid > 0) {
    const pid_t pid = static_cast<pid_t>(child.pid);
    int status = 0;
    struct rusage usage = {};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(time_limit_ms);
    // wait4 returns 0 while the child runs. Once it has ended, this call reaps it and fills in
    // status and usage, and the loop stops.
    while (time_limit_ms > 0 && wait4(pid, &status, WNOHANG, &usage) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result.hung = true;
        kill(pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Blocks when there is no limit, or to reap the child just killed. Otherwise the loop has
    // already reaped it, and there is nothing left to wait for.
    if (time_limit_ms <= 0 || result.hung) wait4(pid, &status, 0, &usage);
    // A child that exits with 3 gives 3; one ended by SIGKILL gives 128 + 9 = 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_memory_kb = usage.ru_maxrss;
    child.pid = -1;
  }
  result.out = Slurp(child.out_path);
  unlink(child.out_path.c_str());
  if (!child.err_path.empty()) {
    result.err = Slurp(child.err_path);
    unlink(child.err_path.c_str());
  }
  return result;
}
#endif

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::string& extra_path,
                         const ProcessOptions& options, int time_limit_ms) {
  ChildProcess child = StartProcess(program, args, cwd, extra_path, options);
  // The time limit counts from this call, not from the start of the child.
  return WaitProcess(child, time_limit_ms);
}
