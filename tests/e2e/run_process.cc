// Process running for the end-to-end tests; output goes through files so a
// full pipe can never stall the child.
#include "run_process.h"

#include "platform/platform.h"

namespace {
std::string Slurp(const std::string& path) {
  std::string contents;
  SystemPlatform().ReadFile(path, &contents);
  return contents;
}
}  // namespace

#ifdef _WIN32
#include <windows.h>

namespace {
std::wstring Wide(const std::string& s) {
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Quotes one argument by the rules CommandLineToArgvW reads back.
void AppendQuoted(std::wstring& cmd, const std::wstring& arg) {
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
    if (c == L'"') backslashes = backslashes * 2 + 1;
    cmd.append(backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

HANDLE OpenCapture(const std::wstring& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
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
  buffer.resize(GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()));
  old_cwd_ = Narrow(buffer);
  buffer.assign(32768, L'\0');
  const DWORD n =
      GetEnvironmentVariableW(L"PATH", buffer.data(), static_cast<DWORD>(buffer.size()));
  had_path_ = n > 0 && n < buffer.size();
  buffer.resize(had_path_ ? n : 0);
  old_path_ = Narrow(buffer);
  ok_ = SetCurrentDirectoryW(Wide(cwd).c_str()) &&
        SetEnvironmentVariableW(L"PATH", Wide(path).c_str());
}

ScopedSearchSetting::~ScopedSearchSetting() {
  SetCurrentDirectoryW(Wide(old_cwd_).c_str());
  SetEnvironmentVariableW(L"PATH", had_path_ ? Wide(old_path_).c_str() : nullptr);
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::string&) {
  ProcessResult result;
  const std::string out_path = cwd + "\\.stdout", err_path = cwd + "\\.stderr";
  std::wstring cmd;
  AppendQuoted(cmd, Wide(program));
  for (const std::string& a : args) {
    cmd += L' ';
    AppendQuoted(cmd, Wide(a));
  }
  HANDLE out = OpenCapture(Wide(out_path));
  HANDLE err = OpenCapture(Wide(err_path));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::wstring wprogram = Wide(program), wcwd = Wide(cwd);
  if (CreateProcessW(wprogram.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, wcwd.c_str(),
                     &si, &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    result.exit_code = static_cast<int>(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  CloseHandle(out);
  CloseHandle(err);
  result.out = Slurp(out_path);
  result.err = Slurp(err_path);
  DeleteFileW(Wide(out_path).c_str());
  DeleteFileW(Wide(err_path).c_str());
  return result;
}

#else
#include <fcntl.h>
#include <spawn.h>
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

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::string& extra_path) {
  ProcessResult result;
  const std::string out_path = cwd + "/.stdout", err_path = cwd + "/.stderr";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("PATH=", 0) == 0) continue;
    env.push_back(entry);
  }
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + extra_path + ":" + (path ? path : "/usr/bin:/bin"));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store{program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = Slurp(out_path);
  result.err = Slurp(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}
#endif
