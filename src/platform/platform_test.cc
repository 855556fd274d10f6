// One set of contract tests run against the real platform of the system and
// against the fake, on the real file system in a temporary folder.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fake_platform.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A path for std::filesystem; long paths need the \\?\ form on Windows.
fs::path FsPath(const Platform& p, const std::string& path) {
  std::string s = p.WindowsPaths() ? "\\\\?\\" + path : path;
  return fs::path(std::u8string(s.begin(), s.end()));
}

void MakeReadOnly(const Platform& p, const std::string& path) {
  fs::permissions(FsPath(p, path),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

size_t EntriesIn(const Platform& p, const std::string& dir) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(FsPath(p, dir)); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

class PlatformContract : public testing::TestWithParam<bool> {
 protected:
  Platform& P() { return GetParam() ? static_cast<Platform&>(fake_) : SystemPlatform(); }
  std::string Join(const std::string& a, const std::string& b) { return joinPath(P(), a, b); }

  TempDir tmp_;
  FakePlatform fake_;
};

TEST_P(PlatformContract, RoundTripOnLongNonAsciiPath) {
  std::string dir = tmp_.path();
  for (int i = 0; i < 8; ++i) {
    dir = Join(dir, "\xC3\x86r\xC3\xB8-\xE6\x97\xA5\xE6\x9C\xAC-folder-with-a-long-name-" +
                        std::to_string(i));
  }
  ASSERT_GT(dir.size(), 300u);
  ASSERT_FALSE(P().MakeDirs(dir));
  ASSERT_FALSE(P().MakeDirs(dir)) << "an existing folder is no error";
  EXPECT_FALSE(P().Stat(dir));

  const std::string a = Join(dir, "take \xC3\x86.mov");
  const std::string b = Join(dir, "moved \xE6\x97\xA5.mov");
  const std::string bytes("line\r\nnext\nend\0z", 16);
  ASSERT_FALSE(P().WriteFile(a, bytes));
  EXPECT_FALSE(P().Stat(a));
  ASSERT_FALSE(P().RenameFile(a, b));
  Error gone = P().Stat(a);
  EXPECT_TRUE(gone && gone.not_found()) << gone.text();
  EXPECT_FALSE(pathExists(P(), a));
  EXPECT_TRUE(pathExists(P(), b));

  std::string back;
  ASSERT_FALSE(P().ReadFile(b, &back));
  EXPECT_EQ(back, bytes);

  MakeReadOnly(P(), b);
  ASSERT_FALSE(P().RemoveFile(b));
  EXPECT_FALSE(pathExists(P(), b));
}

TEST_P(PlatformContract, WriteReplacesAndLeavesNoTemporaryFile) {
  const std::string f = Join(tmp_.path(), "import.xml");
  ASSERT_FALSE(P().WriteFile(f, "first, longer content"));
  ASSERT_FALSE(P().WriteFile(f, "second"));
  std::string got;
  ASSERT_FALSE(P().ReadFile(f, &got));
  EXPECT_EQ(got, "second");
  EXPECT_EQ(EntriesIn(P(), tmp_.path()), 1u);
}

TEST_P(PlatformContract, WriteIntoMissingFolderFailsWithoutLeavingAFile) {
  const std::string f = Join(Join(tmp_.path(), "missing"), "import.xml");
  Error err = P().WriteFile(f, "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err.text(), "open " + f + ": ")) << err.text();
  EXPECT_EQ(EntriesIn(P(), tmp_.path()), 0u);
}

TEST_P(PlatformContract, RenameReplacesExistingTarget) {
  const std::string a = Join(tmp_.path(), "a.mov");
  const std::string b = Join(tmp_.path(), "b.mov");
  ASSERT_FALSE(P().WriteFile(a, "new"));
  ASSERT_FALSE(P().WriteFile(b, "old"));
  ASSERT_FALSE(P().RenameFile(a, b));
  std::string got;
  ASSERT_FALSE(P().ReadFile(b, &got));
  EXPECT_EQ(got, "new");
}

TEST_P(PlatformContract, ErrorTexts) {
  const std::string missing = Join(tmp_.path(), "missing.mov");
  const std::string file = Join(tmp_.path(), "file.txt");
  ASSERT_FALSE(P().WriteFile(file, "x"));

  Error err = P().RenameFile(missing, Join(tmp_.path(), "b.mov"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err.text(), "rename " + missing + " " + Join(tmp_.path(), "b.mov") + ": "))
      << err.text();

  std::string unused;
  err = P().ReadFile(missing, &unused);
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err.text(), "open " + missing + ": ")) << err.text();

  err = P().RemoveFile(missing);
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err.text(), "remove " + missing + ": ")) << err.text();

  err = P().MakeDirs(Join(file, "sub"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(StartsWith(err.text(), "mkdir " + file)) << err.text();

  std::string contents;
  err = P().ReadFile(tmp_.path(), &contents);
  ASSERT_TRUE(err) << "a folder is no file";
  EXPECT_TRUE(StartsWith(err.text(), "open " + tmp_.path() + ": ") ||
              StartsWith(err.text(), "read " + tmp_.path() + ": "))
      << err.text();
}

TEST_P(PlatformContract, StatClassification) {
  const std::string file = Join(tmp_.path(), "file.txt");
  ASSERT_FALSE(P().WriteFile(file, "x"));
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {file, true},
      {tmp_.path(), true},
      {Join(tmp_.path(), "missing.txt"), false},
      {Join(Join(tmp_.path(), "missing"), "x.txt"), false},
      {Join(file, "x.txt"), false},  // a path part is a file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathExists(P(), c.path), c.exists);
  }
}

INSTANTIATE_TEST_SUITE_P(RealAndFake, PlatformContract, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Fake") : std::string("Real");
                         });

TEST(FakePlatformTest, FailsTheNamedCallAndLogsEveryCall) {
  TempDir tmp;
  FakePlatform fake;
  fake.FailCall("rename", 2);
  const std::string a = joinPath(fake, tmp.path(), "a");
  const std::string b = joinPath(fake, tmp.path(), "b");
  ASSERT_FALSE(fake.WriteFile(a, "x"));
  ASSERT_FALSE(fake.RenameFile(a, b));
  Error err = fake.RenameFile(b, a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "rename " + b + " " + a + ": injected failure");
  EXPECT_TRUE(pathExists(fake, b)) << "the failed call did nothing";
  EXPECT_FALSE(fake.RenameFile(b, a)) << "only the second call fails";
  EXPECT_EQ(fake.Calls("rename ").size(), 3u);
}

}  // namespace
