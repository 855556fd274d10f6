// Behaviour of the POSIX platform that the shared contract tests cannot show.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/platform.h"
#include "testing/temp_dir.h"

namespace {

TEST(PosixPlatformTest, OutputToAClosedPipeDoesNotEndTheProcess) {
  Platform& platform = SystemPlatform();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  platform.WriteStdout("PROJECT DATA key value\n");  // would raise SIGPIPE
  dup2(saved, STDOUT_FILENO);
  close(saved);
  SUCCEED() << "still running";
}

TEST(PosixPlatformTest, WritesNextToTheLongestName) {
  TempDir tmp;
  const std::string path = tmp.path() + "/" + std::string(255, 'n');
  ASSERT_FALSE(SystemPlatform().WriteFile(path, "x"));
  std::string back;
  ASSERT_FALSE(SystemPlatform().ReadFile(path, &back));
  EXPECT_EQ(back, "x");
}

}  // namespace
