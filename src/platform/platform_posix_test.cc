// Behaviour of the POSIX platform that the shared contract tests cannot show.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// A mapped file that shrinks while it is read ends neither the process nor
// the reading: the lost bytes read as zeros, and Finish tells.
TEST(PosixPlatformTest, MappedFileThatShrinksFailsTheReadingNotTheProcess) {
  Platform& platform = SystemPlatform();
  TempDir tmp;
  const std::string path = tmp.path() + "/export.xml";
  ASSERT_OK(platform.WriteFile(path, std::string(size_t{1} << 20, 'x')));
  std::unique_ptr<FileBytes> file;
  ASSERT_OK(platform.MapFile(path, &file));
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  const std::string_view seen = file->bytes();
  ASSERT_EQ(seen.size(), size_t{1} << 20);
  EXPECT_EQ(std::count(seen.begin(), seen.begin() + 4096, 'x'), 4096);
  EXPECT_EQ(static_cast<size_t>(std::count(seen.begin() + 4096, seen.end(), '\0')),
            seen.size() - 4096);
  EXPECT_EQ(file->Finish().text(), "read " + path + ": " + std::strerror(EIO));

  // The next file starts afresh.
  file.reset();
  ASSERT_OK(platform.MapFile(path, &file));
  EXPECT_EQ(file->bytes(), std::string(4096, 'x'));
  EXPECT_OK(file->Finish());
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

}  // namespace
