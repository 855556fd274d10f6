// Preloaded into the tool (LD_PRELOAD) by the tests of its commit point: a
// rename whose source path ends in T2P_KILL_AT_RENAME_OF kills the process
// (SIGKILL, as kill -9 or a power cut ends it) before the rename is made.
// The tool puts its import file in place with rename(); renameat and
// renameat2 are caught as well, so that a change of call does not make the
// tests pass without a kill.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace {

void KillAtRenameOf(const char* from) {
  static const char* const suffix = std::getenv("T2P_KILL_AT_RENAME_OF");
  if (suffix == nullptr || *suffix == '\0' || from == nullptr) return;
  if (std::string_view(from).ends_with(suffix)) ::kill(::getpid(), SIGKILL);
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  KillAtRenameOf(from);
  return next(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  KillAtRenameOf(from);
  return next(from_dir, from, to_dir, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  static const auto next =
      Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  KillAtRenameOf(from);
  return next(from_dir, from, to_dir, to, flags);
}
