// Tests of what only the Windows platform does: standard handles, the
// fallback of a notice, Windows path forms and process start.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "platform/platform.h"
#include "platform/win32_text.h"
#include "testing/expect_ok.h"
#include "testing/media_tree.h"
#include "testing/temp_dir.h"

namespace {

using win32::Widen;

// What fn writes to the standard handle, read back through a pipe. Only the
// bytes already in the pipe are read: under Wine the first message box can
// start a desktop process that inherits the write end, so no end of file
// would ever come.
std::string Capture(DWORD which, const std::function<void()>& fn) {
  HANDLE read_end, write_end;
  // The buffer is requested at 65,536 bytes because fn writes while nothing reads: once the pipe
  // is full, a further write would block fn and the test would hang.
  if (!CreatePipe(&read_end, &write_end, nullptr, 1 << 16)) return "<no pipe>";
  const HANDLE saved = GetStdHandle(which);
  SetStdHandle(which, write_end);
  fn();
  // The saved handle goes back before write_end is closed, so the process is not left with a
  // closed handle as its standard handle.
  SetStdHandle(which, saved);
  CloseHandle(write_end);
  std::string out;
  DWORD available = 0;
  // The peek gives the byte count without waiting. When it finds nothing, the read is skipped,
  // since a read from an empty pipe blocks while some process still holds the write end; the
  // result is then an empty string.
  if (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    out.resize(available);
    DWORD got = 0;
    if (!::ReadFile(read_end, out.data(), available, &got, nullptr)) got = 0;
    out.resize(got);
  }
  CloseHandle(read_end);
  return out;
}

// Wine is told from Windows by an extra export of its ntdll, wine_get_version.
bool UnderWineWithoutDisplay() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  // With no buffer the call returns the size needed, counting the NUL, so 0 means the variable is
  // not set.
  return wine && GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0 &&
         GetEnvironmentVariableW(L"WAYLAND_DISPLAY", nullptr, 0) == 0;
}

// GoogleTest builds a new fixture object for each test, so tmp_ starts afresh every time, while p_
// only refers to the platform object it is given.
class WindowsPlatformTest : public testing::Test {
 protected:
  Platform& p_ = SystemPlatform();
  TempDir tmp_;
};

TEST_F(WindowsPlatformTest, StdoutGetsTheBytesWithoutCarriageReturns) {
  // A lone line feed, two-byte characters and a ready-made CR LF are mixed: a stream in text mode
  // would put a carriage return before each line feed and break the equality.
  const std::string bytes = "one\ntwo \xC3\x86r\xC3\xB8\r\nthree\n";
  EXPECT_EQ(Capture(STD_OUTPUT_HANDLE,
                    [&] {
                      p_.WriteStdout(bytes);
                      // The flush belongs inside the captured call: bytes still buffered when
                      // Capture restores the handle would miss the pipe.
                      p_.FlushStdout();
                    }),
            bytes);
}

TEST_F(WindowsPlatformTest, NoticeWithoutDisplayGoesToStandardError) {
  // With a display the box would wait for someone to close it.
  if (!UnderWineWithoutDisplay()) GTEST_SKIP() << "needs Wine without a display";
  // The "%d" must come out as it is, which fails if the body is ever used as a format string.
  EXPECT_EQ(Capture(STD_ERROR_HANDLE, [&] { p_.ShowNotice("Titl\xC3\xA9", "Body 100%d\nnext"); }),
            "Titl\xC3\xA9\nBody 100%d\nnext\n");
  // An empty title still gets its line feed, so the output starts with an empty line.
  EXPECT_EQ(Capture(STD_ERROR_HANDLE, [&] { p_.ShowNotice("", "x"); }), "\nx\n");
}

TEST_F(WindowsPlatformTest, PrintNoticeGoesToStandardErrorNeverToABox) {
  // With a display a box would wait for someone to close it: no skip here.
  EXPECT_EQ(Capture(STD_ERROR_HANDLE, [&] { p_.PrintNotice("Error", "Interrupted.\nnext"); }),
            "Error\nInterrupted.\nnext\n");
}

TEST_F(WindowsPlatformTest, ArgsComeFromTheCommandLine) {
  // The arguments passed are 0 and nullptr, so a non-empty result has to come from the system's
  // own command line.
  const std::vector<std::string> args = p_.Args(0, nullptr);
  ASSERT_FALSE(args.empty());
  EXPECT_FALSE(args[0].empty());
}

TEST_F(WindowsPlatformTest, SystemMessageHasNoLineEnd) {
  const std::string missing = tmp_.Sub("missing.mov");
  Error err = p_.Stat(missing);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.not_found());
  const std::string prefix = "stat " + missing + ": ";
  ASSERT_TRUE(err.text().starts_with(prefix)) << err.text();
  // Without this check a bare prefix would pass the two tests below, because its last character is
  // a blank.
  ASSERT_GT(err.text().size(), prefix.size()) << "a system message follows";
  EXPECT_NE(err.text().back(), '\n');
  EXPECT_NE(err.text().back(), '\r');
}

TEST_F(WindowsPlatformTest, PathFormsNameTheSameEntry) {
  ASSERT_OK(p_.MakeDirs(tmp_.Sub("a")));
  const std::string file = tmp_.Sub("a\\x.xml");
  ASSERT_OK(p_.WriteFile(file, "x"));
  // No folder b exists: the path works only if "b/.." is resolved as text before the file system
  // is asked.
  std::string slashes = tmp_.path() + "/b/../a/./x.xml";
  const std::string forms[] = {
      slashes,
      "\\\\?\\" + file,
      tmp_.path() + "\\a\\\\x.xml",
  };
  for (const std::string& form : forms) {
    EXPECT_OK(p_.Stat(form)) << form;
    std::string got;
    EXPECT_OK(p_.ReadFile(form, &got)) << form;
    EXPECT_EQ(got, "x") << form;
  }
}

TEST_F(WindowsPlatformTest, MakeDirsResolvesParentReferencesFirst) {
  ASSERT_OK(p_.MakeDirs(tmp_.path() + "/side/../made\\deeper/"));
  EXPECT_OK(p_.Stat(tmp_.Sub("made\\deeper")));
  EXPECT_TRUE(p_.Stat(tmp_.Sub("side")).not_found()) << "no detour through side";
}

TEST_F(WindowsPlatformTest, MakeDirsOfVolumes) {
  // The volume of the temporary folder exists and is never created.
  const std::string root = tmp_.path().substr(0, 3);
  // The rest needs a drive path: from "C:\Temp" root is "C:\", and its first two characters, "C:",
  // name the current folder of that drive.
  ASSERT_EQ(root.substr(1), ":\\");
  EXPECT_OK(p_.MakeDirs(root)) << root;
  EXPECT_OK(p_.MakeDirs(root.substr(0, 2))) << "the working folder of the drive";

  const DWORD drives = GetLogicalDrives();
  // Bit 0 of the mask is A and bit 25 is Z. The search runs down from Z to the first clear bit:
  // with only C and D in use it stops at 25 and missing is "Z". With all 26 letters taken it ends
  // at -1 and the rest is left out.
  int unused = 25;
  while (unused >= 0 && (drives & (1u << unused)) != 0) --unused;
  if (unused < 0) return;
  const std::string missing(1, static_cast<char>('A' + unused));
  for (const std::string& path : {missing + ":\\", missing + ":\\a\\b"}) {
    Error err = p_.MakeDirs(path);
    ASSERT_TRUE(err) << path;
    EXPECT_TRUE(err.text().starts_with("mkdir " + missing + ":\\")) << err.text();
  }
}

TEST_F(WindowsPlatformTest, WriteNextToTheLongestName) {
  // A temporary name derived from the final one would be too long here.
  const std::string file = tmp_.Sub(std::string(251, 'n') + ".xml");
  // 251 letters and the four characters of ".xml" make 255, the longest name NTFS takes for one
  // path component.
  ASSERT_OK(p_.WriteFile(file, "content"));
  std::string got;
  ASSERT_OK(p_.ReadFile(file, &got));
  EXPECT_EQ(got, "content");
  // One entry means that just the file itself is left in the folder.
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);
}

TEST_F(WindowsPlatformTest, WriteOverReadOnlyFileLeavesNoTemporaryFile) {
  const std::string file = tmp_.Sub("import.xml");
  ASSERT_OK(p_.WriteFile(file, "old"));
  ASSERT_TRUE(SetFileAttributesW(Widen(file).c_str(), FILE_ATTRIBUTE_READONLY));
  // Windows refuses to replace a read-only file; Wine replaces it.
  Error err = p_.WriteFile(file, "new");
  std::string got;
  ASSERT_OK(p_.ReadFile(file, &got));
  // Both outcomes are accepted, but each must be complete: an error keeps the old content, a
  // success shows the new.
  if (err) {
    EXPECT_TRUE(err.text().starts_with("write " + file + ": ")) << err.text();
    EXPECT_EQ(got, "old");
  } else {
    EXPECT_EQ(got, "new");
  }
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);
  // After a refused write the file can still be read-only, and RemoveFile has to succeed even
  // then.
  EXPECT_OK(p_.RemoveFile(file));
}

TEST_F(WindowsPlatformTest, WriteOntoAFolderFails) {
  ASSERT_OK(p_.MakeDirs(tmp_.Sub("dir")));
  Error err = p_.WriteFile(tmp_.Sub("dir"), "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("write " + tmp_.Sub("dir") + ": ")) << err.text();
  // The one entry is the folder dir itself, so the failed write left nothing beside it.
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);
}

TEST_F(WindowsPlatformTest, RemoveFileRefusesAFolderWithContent) {
  ASSERT_OK(p_.MakeDirs(tmp_.Sub("dir\\inner")));
  Error err = p_.RemoveFile(tmp_.Sub("dir"));
  ASSERT_TRUE(err);
  // The folder is there, so its refusal must not look like a missing entry to a caller that tests
  // not_found.
  EXPECT_FALSE(err.not_found());
  EXPECT_OK(p_.Stat(tmp_.Sub("dir")));
}

TEST_F(WindowsPlatformTest, PathsHoldingNulAreRefused) {
  const std::string cut = tmp_.Sub("a");
  ASSERT_OK(p_.WriteFile(cut, "x"));
  // The length is given because a string built from the bare literal would end at the NUL and add
  // nothing to cut.
  const std::string path = cut + std::string("\0b", 2);
  std::string got;
  EXPECT_TRUE(p_.Stat(path));
  EXPECT_TRUE(p_.ReadFile(path, &got));
  EXPECT_TRUE(p_.RemoveFile(path));
  EXPECT_OK(p_.Stat(cut)) << "the file before the NUL is untouched";
}

TEST_F(WindowsPlatformTest, StartProcess) {
  Error err = p_.StartProcess("no-such-program-t2p", {"x"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("start no-such-program-t2p: ")) << err.text();
  EXPECT_OK(p_.StartProcess("cmd", {"/c", "exit"}));
  // The length 4 keeps the NUL and the "x" in the argument. A command line ends at its first NUL,
  // so such an argument could not reach the program whole and has to be refused.
  EXPECT_TRUE(p_.StartProcess("cmd", {std::string("/c\0x", 4)}));
}

TEST_F(WindowsPlatformTest, NowIsALocalTime) {
  const LocalTime t = p_.Now();
  EXPECT_GE(t.year, 2024);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31);
  EXPECT_TRUE(t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59);
}

}  // namespace
