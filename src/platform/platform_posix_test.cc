// Behaviour of the POSIX platform that the shared contract tests cannot show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "testing/expect_ok.h"
#include "testing/temp_dir.h"

namespace {

// Held-back output meets a pipe whose reader has gone, flushed on request or
// at the exit. In a child, so that a SIGPIPE ends the child and the test sees
// it. The child sets up the process as main does, over the default that test
// runners start with.
TEST(PosixPlatformTest, OutputToAClosedPipeDoesNotEndTheProcess) {
  constexpr int kWentOn = 42;
  const struct {
    const char* name;
    bool flush_first;
  } cases[] = {{"flushed on request", true}, {"flushed at the exit", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int fds[2];
      if (pipe(fds) != 0) _exit(1);
      close(fds[0]);
      if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(1);
      close(fds[1]);
      SetProcessPolicy();
      Platform& platform = SystemPlatform();
      platform.WriteStdout("PROJECT DATA key value\n");
      if (c.flush_first) {
        platform.FlushStdout();
        _exit(kWentOn);
      }
      platform.Exit(kWentOn);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) {
      ADD_FAILURE() << "the write to the closed pipe ended the process by SIGPIPE";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kWentOn) << "status " << status;
    }
  }
}

// What a child process running fn writes to standard output and standard
// error, which share one pipe as they do under "2>&1", and its exit status.
std::string BothStreamsOf(const std::function<void()>& fn, int* status) {
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    fn();
    _exit(99);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, status, 0);
  return got;
}

TEST(PosixPlatformTest, HeldBackOutputComesBeforeTheNoticeAndAtExit) {
  int status = 0;
  const std::string got = BothStreamsOf(
      [] {
        Platform& platform = SystemPlatform();
        platform.WriteStdout("SHOT DATA Lens 50mm\n");
        platform.WriteStdout("SHOT DATA ISO 800\n");
        platform.ShowNotice("Invalid Width", "Could not parse source width");
        platform.WriteStdout("PROJECT DATA Colorist Sam\n");
        platform.PrintNotice("Error", "Interrupted.");
        platform.WriteStdout("PROJECT DATA Runtime 92\n");
        platform.Exit(3);
      },
      &status);
  EXPECT_EQ(got,
            "SHOT DATA Lens 50mm\nSHOT DATA ISO 800\n"
            "Invalid Width\nCould not parse source width\n"
            "PROJECT DATA Colorist Sam\n"
            "Error\nInterrupted.\n"
            "PROJECT DATA Runtime 92\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
}

TEST(PosixPlatformTest, WritesNextToTheLongestName) {
  TempDir tmp;
  const std::string path = tmp.path() + "/" + std::string(255, 'n');
  ASSERT_OK(SystemPlatform().WriteFile(path, "x"));
  std::string back;
  ASSERT_OK(SystemPlatform().ReadFile(path, &back));
  EXPECT_EQ(back, "x");
}

// What fn writes to standard error.
std::string CaptureStderr(const std::function<void()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  fn();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

// Writes 1 MiB of 'x' to path, maps the file, cuts it to its first page
// while it is mapped, reads it and maps it once more. Returns what is wrong,
// or nothing.
std::string ReadFileThatShrinks(Platform& platform, const std::string& path) {
  if (Error err = platform.WriteFile(path, std::string(size_t{1} << 20, 'x'))) return err.text();
  std::unique_ptr<FileBytes> file;
  if (Error err = platform.MapFile(path, &file)) return "map: " + err.text();
  if (::truncate(path.c_str(), 4096) != 0) return "truncate: " + std::string(std::strerror(errno));
  const std::string_view seen = file->bytes();
  if (seen.size() != size_t{1} << 20) return "size " + std::to_string(seen.size());
  if (std::count(seen.begin(), seen.begin() + 4096, 'x') != 4096) return "the kept page changed";
  if (static_cast<size_t>(std::count(seen.begin() + 4096, seen.end(), '\0')) !=
      seen.size() - 4096) {
    return "the lost bytes do not read as zeros";
  }
  const Error lost = file->Finish();
  if (lost.text() != "read " + path + ": " + std::strerror(EIO)) return "Finish: " + lost.text();

  // The next file starts afresh.
  file.reset();
  if (Error err = platform.MapFile(path, &file)) return "map again: " + err.text();
  if (file->bytes() != std::string(4096, 'x')) return "the bytes mapped again";
  if (Error err = file->Finish()) return "Finish again: " + err.text();
  return "";
}

// A mapped file that shrinks while it is read ends neither the process nor
// the reading: the lost bytes read as zeros, and Finish tells. In a child
// set up as main sets up the program, whose handling of SIGBUS that is.
TEST(PosixPlatformTest, MappedFileThatShrinksFailsTheReadingNotTheProcess) {
  TempDir tmp;
  EXPECT_EXIT(
      {
        SetProcessPolicy();
        const std::string problem = ReadFileThatShrinks(SystemPlatform(), tmp.path() + "/export");
        std::fputs(problem.c_str(), stderr);
        std::exit(problem.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

// Touches a page of a file of its own that is gone: a SIGBUS that is none of
// the platform's business.
void TouchLostPageElsewhere(const std::string& path) {
  if (SystemPlatform().WriteFile(path, std::string(8192, 'y'))) std::exit(2);
  const int fd = ::open(path.c_str(), O_RDWR);
  void* data = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  if (fd < 0 || data == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::exit(2);
  (void)static_cast<const volatile char*>(data)[4096];
}

struct BusCase {
  const char* name;
  bool ignored_at_start;
  bool export_mapped;
  bool fault;  // else sent
  bool goes_on;
};
constexpr int kWentOn = 42;

// The child of a BusCase: set up as main sets up the program, it meets the
// SIGBUS, then maps and reads a file that shrinks. Ends with kWentOn when
// that read as it should.
[[noreturn]] void MeetBusError(const BusCase& c, const std::string& dir) {
  const struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Whatever the test runner set.
  ::signal(SIGBUS, c.ignored_at_start ? SIG_IGN : SIG_DFL);
  SetProcessPolicy();
  std::unique_ptr<FileBytes> file;
  if (c.export_mapped) {
    if (SystemPlatform().WriteFile(dir + "/export", std::string(size_t{1} << 20, 'x')) ||
        SystemPlatform().MapFile(dir + "/export", &file)) {
      std::exit(2);
    }
  }
  if (c.fault) {
    TouchLostPageElsewhere(dir + "/other");
  } else {
    ::raise(SIGBUS);
  }
  file.reset();
  const std::string problem = ReadFileThatShrinks(SystemPlatform(), dir + "/later");
  std::fputs(problem.c_str(), stderr);
  std::exit(problem.empty() ? kWentOn : 1);
}

// Any other SIGBUS meets the action there was before: the default ends the
// process, also while a file is mapped; a fault ends it even where SIGBUS
// was ignored. A SIGBUS sent to a process that ignores it is ignored, and a
// file mapped later is still read to its end.
TEST(PosixPlatformTest, OtherBusErrorsKeepTheirAction) {
  const BusCase cases[] = {
      {"a fault elsewhere", false, false, true, false},
      {"a fault elsewhere while the export is mapped", false, true, true, false},
      {"a fault where SIGBUS was ignored", true, true, true, false},
      {"sent", false, false, false, false},
      {"sent while the export is mapped", false, true, false, false},
      {"sent where SIGBUS was ignored", true, true, false, true},
  };
  for (const BusCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto ended = [&c](int status) {
      return c.goes_on ? WIFEXITED(status) && WEXITSTATUS(status) == kWentOn
                       : WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS;
    };
    EXPECT_EXIT(MeetBusError(c, tmp.path()), ended, "");
  }
}

TEST(PosixPlatformTest, PrintNoticeGoesToStandardError) {
  EXPECT_EQ(CaptureStderr([] { SystemPlatform().PrintNotice("Error", "Interrupted."); }),
            "Error\nInterrupted.\n");
}

// Each request to stop sets the flag and the process goes on, also when the
// request comes twice (a second Ctrl+C while the moves are undone). In a
// child: the flag stays set for the rest of the process.
TEST(PosixPlatformTest, StopSignalsSetTheFlagAndNeverEndTheProcess) {
  struct Case {
    const char* name;
    int sig;
  } cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ::signal(c.sig, SIG_DFL);  // whatever the test runner ignores
          SetProcessPolicy();
          const bool before = SystemPlatform().Interrupted();
          ::kill(::getpid(), c.sig);
          ::kill(::getpid(), c.sig);
          std::exit(!before && SystemPlatform().Interrupted() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

// nohup, or a shell starting a background job, makes a signal ignored: the
// run is to outlive it, so it stays ignored.
TEST(PosixPlatformTest, SignalIgnoredAtStartStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        ::signal(SIGINT, SIG_DFL);
        SetProcessPolicy();
        ::kill(::getpid(), SIGHUP);
        const bool after_hangup = SystemPlatform().Interrupted();
        ::kill(::getpid(), SIGINT);
        std::exit(!after_hangup && SystemPlatform().Interrupted() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The look follows a link to tell whether it leads to a file, as the checks
// of the media files do, and tells the link's own identity, as the rename
// moves the link.
TEST(PosixPlatformTest, LookFollowsALinkButTellsTheLinkItself) {
  TempDir tmp;
  Platform& p = SystemPlatform();
  const std::string file = tmp.Sub("a.mov");
  const std::string link = tmp.Sub("link.mov");
  const std::string dangling = tmp.Sub("dangling.mov");
  ASSERT_OK(p.WriteFile(file, "a"));
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Sub("gone.mov").c_str(), dangling.c_str()), 0);
  FileIdentity looked, own, target;
  ASSERT_OK(p.Look(link, &looked));
  ASSERT_OK(p.Identify(link, &own));
  ASSERT_OK(p.Identify(file, &target));
  EXPECT_TRUE(OneFile(looked, own));
  EXPECT_FALSE(SameEntry(looked, target));
  EXPECT_TRUE(p.Look(dangling, &looked).not_found());
}

}  // namespace

namespace {

// How many of this process's open files are path, or were and have been
// removed since ("<path> (deleted)").
int OpenFilesNaming(const std::string& path) {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[4096];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t len = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (len <= 0) continue;
    const std::string target(link, static_cast<size_t>(len));
    if (target == path || target == path + " (deleted)") ++n;
  }
  return n;
}

// Removing the journal leaves nothing open and nothing named: no run
// after it finds a journal, nor a file a share would keep open.
TEST(PosixPlatformTest, RemovedJournalIsNeitherOpenNorNamed) {
  Platform& platform = SystemPlatform();
  TempDir tmp;
  const std::string path = tmp.Sub(".t2p-journal");
  std::unique_ptr<Journal> journal;
  unsigned long long size = 0;
  ASSERT_OK(platform.LockJournal(path, &journal, &size));
  ASSERT_OK(journal->Append("record\n"));
  ASSERT_OK(journal->Sync());
  EXPECT_EQ(OpenFilesNaming(path), 1);
  std::unique_ptr<Journal> second;
  EXPECT_TRUE(platform.LockJournal(path, &second, &size).busy());
  ASSERT_OK(journal->Remove());
  EXPECT_EQ(OpenFilesNaming(path), 0);
  EXPECT_FALSE(pathExists(platform, path));
  ASSERT_OK(platform.LockJournal(path, &second, &size));
  EXPECT_EQ(size, 0u);
}

// A process is recognised by its tag while it runs, and not once it is
// gone, also when another process gets its id.
TEST(PosixPlatformTest, ProcessTagTellsARunningProcessFromAGoneOne) {
  Platform& platform = SystemPlatform();
  EXPECT_FALSE(platform.MachineName().empty());
  const std::string own = platform.ProcessTag();
  EXPECT_EQ(platform.ProcessTag(), own);
  EXPECT_TRUE(platform.ProcessRunning(own));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string rest = own.substr(own.find('-'));
  const std::string boot = own.substr(own.find('-', own.find('-') + 1));
  struct Case {
    std::string tag;
    bool running;
  } cases[] = {
      {own, true},
      {std::to_string(child) + rest, false},              // gone
      {std::to_string(::getpid()) + "-1" + boot, false},  // the id, taken over
      {own.substr(0, own.rfind('-')) + "-another-boot", false},
      {"not a tag", true},  // cannot tell
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(platform.ProcessRunning(c.tag), c.running);
  }
}

}  // namespace
