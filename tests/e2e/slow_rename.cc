// Preloaded into the tool by the terminal tests (LD_PRELOAD): every rename
// takes at least T2P_SLOW_RENAME_US microseconds more, as on the network
// share where render folders usually are, so that the moves and the moves
// back last long enough to show their progress on any machine.
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>

namespace {

// Waited out on the clock rather than slept: a sleep this short costs many
// times its length in a virtual machine, and the moves would take minutes.
void Delay() {
  static const std::chrono::microseconds delay([] {
    const char* us = std::getenv("T2P_SLOW_RENAME_US");
    return us != nullptr ? std::atol(us) : 0L;
  }());
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
  }
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  Delay();
  return next(from, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  static const auto next =
      Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  Delay();
  return next(from_dir, from, to_dir, to, flags);
}
