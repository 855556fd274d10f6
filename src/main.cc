// Entry of torvane2palvo: sets up the process, builds the platform of this
// system and hands it the command line. The only owner of process-wide
// state: the handling of exhausted memory, and through SetProcessPolicy the
// system's part (requests to stop, signals, the heap, where libraries load
// from). The one place where the process ends, but for the last resort
// below.
#include <cstdlib>
#include <exception>
#include <new>

#include "args.h"
#include "notice.h"
#include "platform/platform.h"

namespace {

// Memory held back from the start and given up when an allocation fails, so
// that undoing the moves and showing the notice still find some.
constexpr size_t kReserveBytes = size_t{4} << 20;
void* g_reserve = nullptr;

void OnAllocationFailure() {
  std::free(g_reserve);
  g_reserve = nullptr;
  // Fail the allocation at once rather than retry it: whoever catches this
  // gets the reserve in full.
  throw std::bad_alloc();
}

// The last resort, and the one other place where the process ends: a
// std::bad_alloc that leaves a function that may not throw comes here, with
// nothing left to return to. The operator gets the notice all the same,
// never a runtime message and an abort.
[[noreturn]] void OnTerminate() {
  if (std::exception_ptr pending = std::current_exception()) {
    try {
      std::rethrow_exception(pending);
    } catch (const std::bad_alloc&) {
      Platform& platform = SystemPlatform();
      try {
        (void)tellOutcome(platform, OutOfMemory());
      } catch (const std::bad_alloc&) {
        // Not even the notice fits: the exit code still tells.
      }
      platform.Exit(1);
    } catch (...) {
    }
  }
  std::abort();
}

// Everything the process keeps for its whole life, set once before the run
// starts. The reserve is taken before the heap is shaped: with glibc it is
// then a mapping of its own, which goes back to the system whole when it is
// given up.
void SetUpProcess() {
  g_reserve = std::malloc(kReserveBytes);
  std::set_new_handler(OnAllocationFailure);
  std::set_terminate(OnTerminate);
  SetProcessPolicy();
}

}  // namespace

int main(int argc, char** argv) {
  SetUpProcess();
  Platform& platform = SystemPlatform();
  Error outcome;
  try {
    outcome = parseArgs(platform, platform.Args(argc, argv));
  } catch (const std::bad_alloc&) {
    outcome = OutOfMemory();
  }
  int code = 1;
  try {
    code = tellOutcome(platform, outcome);
  } catch (const std::bad_alloc&) {
    // Not even the notice fits: the exit code still tells.
  }
  platform.Exit(code);
}
