// Tests of what only the Windows platform does: standard handles, the
// fallback of a notice, Windows path forms, process start and tags, the
// journal's access list and the file system's file numbers.
#include <gtest/gtest.h>
#include <windows.h>
// aclapi.h and sddl.h use the types of windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <functional>
#include <memory>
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
  if (!CreatePipe(&read_end, &write_end, nullptr, 1 << 16)) return "<no pipe>";
  const HANDLE saved = GetStdHandle(which);
  SetStdHandle(which, write_end);
  fn();
  SetStdHandle(which, saved);
  CloseHandle(write_end);
  std::string out;
  DWORD available = 0;
  if (PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    out.resize(available);
    DWORD got = 0;
    if (!::ReadFile(read_end, out.data(), available, &got, nullptr)) got = 0;
    out.resize(got);
  }
  CloseHandle(read_end);
  return out;
}

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool UnderWineWithoutDisplay() {
  return UnderWine() && GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0 &&
         GetEnvironmentVariableW(L"WAYLAND_DISPLAY", nullptr, 0) == 0;
}

// The user the tests run as, in SDDL form ("S-1-5-21-...").
std::wstring UserSid() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  alignas(8) BYTE buffer[512];
  DWORD size = 0;
  wchar_t* text = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  }
  CloseHandle(token);
  std::wstring sid = text != nullptr ? text : L"";
  LocalFree(text);
  return sid;
}

// A security descriptor read from SDDL, freed with LocalFree.
struct Descriptor {
  explicit Descriptor(const std::wstring& sddl) {
    ok = ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr);
  }
  ~Descriptor() { LocalFree(sd); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  PACL Dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!ok || !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) {
      return nullptr;
    }
    return dacl;
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  bool ok = false;
};

// The access list of the file at path as the system answers it, and the
// descriptor's control bits.
struct ReadAccessList {
  explicit ReadAccessList(const std::string& path) {
    ok = GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS;
    DWORD revision = 0;
    if (ok) GetSecurityDescriptorControl(sd, &control, &revision);
  }
  ~ReadAccessList() { LocalFree(sd); }
  ReadAccessList(const ReadAccessList&) = delete;
  ReadAccessList& operator=(const ReadAccessList&) = delete;
  bool ok = false;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
};

ACCESS_MASK FileRights(ACCESS_MASK mask) {
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  MapGenericMask(&mask, &mapping);
  return mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// True when the list holds an entry like the one given: of its type, for
// its account and its inheritance, with one of its rights to change the
// file.
bool Holds(PACL list, const ACCESS_ALLOWED_ACE& want) {
  if (list == nullptr) return false;
  for (DWORD i = 0; i < list->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(list, i, &ace)) return false;
    auto* got = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    constexpr ACCESS_MASK kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                    FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | DELETE;
    const ACCESS_MASK rights = FileRights(want.Mask) & kWrites;
    if (got->Header.AceType == want.Header.AceType &&
        (got->Header.AceFlags & INHERIT_ONLY_ACE) == (want.Header.AceFlags & INHERIT_ONLY_ACE) &&
        EqualSid(&got->SidStart, const_cast<DWORD*>(&want.SidStart)) &&
        (FileRights(got->Mask) & rights) != 0) {
      return true;
    }
  }
  return false;
}

class WindowsPlatformTest : public testing::Test {
 protected:
  Platform& p_ = SystemPlatform();
  TempDir tmp_;
};

TEST_F(WindowsPlatformTest, StdoutGetsTheBytesWithoutCarriageReturns) {
  const std::string bytes = "one\ntwo \xC3\x86r\xC3\xB8\r\nthree\n";
  EXPECT_EQ(Capture(STD_OUTPUT_HANDLE,
                    [&] {
                      p_.WriteStdout(bytes);
                      p_.FlushStdout();
                    }),
            bytes);
}

TEST_F(WindowsPlatformTest, NoticeWithoutDisplayGoesToStandardError) {
  // With a display the box would wait for someone to close it.
  if (!UnderWineWithoutDisplay()) GTEST_SKIP() << "needs Wine without a display";
  EXPECT_EQ(Capture(STD_ERROR_HANDLE, [&] { p_.ShowNotice("Titl\xC3\xA9", "Body 100%d\nnext"); }),
            "Titl\xC3\xA9\nBody 100%d\nnext\n");
  EXPECT_EQ(Capture(STD_ERROR_HANDLE, [&] { p_.ShowNotice("", "x"); }), "\nx\n");
}

TEST_F(WindowsPlatformTest, PrintNoticeGoesToStandardErrorNeverToABox) {
  // With a display a box would wait for someone to close it: no skip here.
  EXPECT_EQ(Capture(STD_ERROR_HANDLE, [&] { p_.PrintNotice("Error", "Interrupted.\nnext"); }),
            "Error\nInterrupted.\nnext\n");
}

TEST_F(WindowsPlatformTest, ArgsComeFromTheCommandLine) {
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
  ASSERT_GT(err.text().size(), prefix.size()) << "a system message follows";
  EXPECT_NE(err.text().back(), '\n');
  EXPECT_NE(err.text().back(), '\r');
}

TEST_F(WindowsPlatformTest, PathFormsNameTheSameEntry) {
  ASSERT_OK(p_.MakeDirs(tmp_.Sub("a")));
  const std::string file = tmp_.Sub("a\\x.xml");
  ASSERT_OK(p_.WriteFile(file, "x"));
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
  ASSERT_EQ(root.substr(1), ":\\");
  EXPECT_OK(p_.MakeDirs(root)) << root;
  EXPECT_OK(p_.MakeDirs(root.substr(0, 2))) << "the working folder of the drive";

  const DWORD drives = GetLogicalDrives();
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
  ASSERT_OK(p_.WriteFile(file, "content"));
  std::string got;
  ASSERT_OK(p_.ReadFile(file, &got));
  EXPECT_EQ(got, "content");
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
  if (err) {
    EXPECT_TRUE(err.text().starts_with("write " + file + ": ")) << err.text();
    EXPECT_EQ(got, "old");
  } else {
    EXPECT_EQ(got, "new");
  }
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);
  EXPECT_OK(p_.RemoveFile(file));
}

TEST_F(WindowsPlatformTest, WriteOntoAFolderFails) {
  ASSERT_OK(p_.MakeDirs(tmp_.Sub("dir")));
  Error err = p_.WriteFile(tmp_.Sub("dir"), "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("write " + tmp_.Sub("dir") + ": ")) << err.text();
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);
}

TEST_F(WindowsPlatformTest, RemoveFileRefusesAFolderWithContent) {
  ASSERT_OK(p_.MakeDirs(tmp_.Sub("dir\\inner")));
  Error err = p_.RemoveFile(tmp_.Sub("dir"));
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.not_found());
  EXPECT_OK(p_.Stat(tmp_.Sub("dir")));
}

TEST_F(WindowsPlatformTest, PathsHoldingNulAreRefused) {
  const std::string cut = tmp_.Sub("a");
  ASSERT_OK(p_.WriteFile(cut, "x"));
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
  EXPECT_TRUE(p_.StartProcess("cmd", {std::string("/c\0x", 4)}));
}

TEST_F(WindowsPlatformTest, NewJournalGrantsOnlyTheUserAndSystemAndIsTakenAgain) {
  const std::string path = tmp_.Sub(p_.OwnPrefix() + "journal");
  std::unique_ptr<Journal> journal;
  unsigned long long size = 1;
  ASSERT_OK(p_.LockJournal(path, &journal, &size));
  EXPECT_EQ(size, 0u);
  ASSERT_OK(journal->Append("record\n"));
  ASSERT_OK(journal->Sync());
  journal.reset();

  EXPECT_NE(GetFileAttributesW(Widen(path).c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  const ReadAccessList list(path);
  ASSERT_TRUE(list.ok);
  ASSERT_NE(list.dacl, nullptr) << "a NULL DACL grants everyone everything";
  PSID user = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(UserSid().c_str(), &user));
  for (DWORD i = 0; i < list.dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(list.dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    EXPECT_TRUE(EqualSid(&allowed->SidStart, user) ||
                IsWellKnownSid(&allowed->SidStart, WinLocalSystemSid))
        << "entry " << i << " grants someone else";
  }
  LocalFree(user);
  // Wine answers a list made from the file's mode, never a protected one.
  if (!UnderWine()) {
    EXPECT_NE(list.control & SE_DACL_PROTECTED, 0) << "inherits from the folder";
  }

  ASSERT_OK(p_.LockJournal(path, &journal, &size)) << "the journal made is the program's own";
  EXPECT_EQ(size, 7u);
}

// A journal whose access list was changed after it was made: refused when
// anyone but the user, SYSTEM, the administrators or the owner may write to
// it, taken when the change grants no such right. Wine keeps only what the
// file's mode can say (an Everyone entry): rows it cannot keep are skipped.
TEST_F(WindowsPlatformTest, JournalThatOthersMayWriteToIsRefused) {
  const std::wstring own = L"D:P(A;;FA;;;" + UserSid() + L")(A;;FA;;;SY)";
  struct Case {
    const char* name;
    const wchar_t* entry;  // added to the list the journal was made with; null: no list
    bool refused;
  } cases[] = {
      {"Everyone: write", L"(A;;FW;;;WD)", true},
      {"Everyone: append only", L"(A;;0x4;;;WD)", true},
      {"Everyone: generic write", L"(A;;GW;;;WD)", true},
      {"Everyone: generic all", L"(A;;GA;;;WD)", true},
      {"Everyone: delete", L"(A;;SD;;;WD)", true},
      {"Authenticated Users: modify", L"(A;;0x1301bf;;;AU)", true},
      {"Users: change the access list", L"(A;;WD;;;BU)", true},
      {"Users: take ownership", L"(A;;WO;;;BU)", true},
      {"Users: write attributes", L"(A;;0x100;;;BU)", true},
      {"no access list at all (a NULL DACL)", nullptr, true},
      {"Everyone: read", L"(A;;FR;;;WD)", false},
      {"Administrators: full", L"(A;;FA;;;BA)", false},
      {"Owner Rights: full", L"(A;;FA;;;OW)", false},
      {"Everyone: write, for new children only", L"(A;OIIO;FW;;;WD)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Sub(p_.OwnPrefix() + "journal");
    std::unique_ptr<Journal> journal;
    unsigned long long size = 0;
    ASSERT_OK(p_.LockJournal(path, &journal, &size));
    journal.reset();

    const Descriptor changed(c.entry != nullptr ? own + c.entry : own);
    ASSERT_TRUE(changed.ok);
    PACL dacl = c.entry != nullptr ? changed.Dacl() : nullptr;
    ASSERT_EQ(SetNamedSecurityInfoW(Widen(path).data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
    const ReadAccessList now(path);
    ASSERT_TRUE(now.ok);
    if (c.refused && c.entry != nullptr) {
      void* entry = nullptr;
      ASSERT_TRUE(GetAce(dacl, dacl->AceCount - 1, &entry));
      if (!Holds(now.dacl, *static_cast<ACCESS_ALLOWED_ACE*>(entry))) {
        std::printf("[ SKIPPED  ] %s: the system keeps no such entry\n", c.name);
        continue;
      }
    }

    Error err = p_.LockJournal(path, &journal, &size);
    if (c.refused) {
      EXPECT_TRUE(err.foreign()) << err.text();
      EXPECT_EQ(err.text(), "others may write to it");
      EXPECT_EQ(journal, nullptr);
    } else {
      EXPECT_OK(err);
    }
    journal.reset();
  }
}

TEST_F(WindowsPlatformTest, MachineNameIsAskedOnce) {
  const std::string& name = p_.MachineName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\0'), std::string::npos);
  EXPECT_EQ(&p_.MachineName(), &name);
  EXPECT_EQ(p_.MachineName(), name);
}

// The creation time of the process, as a FILETIME count.
unsigned long long CreatedAt(HANDLE process) {
  FILETIME created{}, exited, kernel, user;
  GetProcessTimes(process, &created, &exited, &kernel, &user);
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

TEST_F(WindowsPlatformTest, ProcessTagTellsWhetherTheProcessRuns) {
  const std::string& tag = p_.ProcessTag();
  EXPECT_EQ(tag, std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(CreatedAt(GetCurrentProcess())));
  EXPECT_EQ(&p_.ProcessTag(), &tag);

  // A process that has ended, still held open here and then let go.
  wchar_t system[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH + 1);
  ASSERT_TRUE(n > 0 && n <= MAX_PATH);
  const std::wstring cmd = std::wstring(system, n) + L"\\cmd.exe";
  std::wstring line = L"cmd /c exit 3";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child = {};
  ASSERT_TRUE(CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &child));
  CloseHandle(child.hThread);
  ASSERT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
  const std::string ended =
      std::to_string(child.dwProcessId) + "-" + std::to_string(CreatedAt(child.hProcess));
  EXPECT_FALSE(p_.ProcessRunning(ended)) << ended << ", still held open";
  CloseHandle(child.hProcess);

  const std::string pid = std::to_string(GetCurrentProcessId());
  struct Case {
    std::string tag;
    bool running;
  } cases[] = {
      {tag, true},
      {pid + "-" + std::to_string(CreatedAt(GetCurrentProcess()) + 1), false},  // id reused
      {ended, false},
      {"4294967292-1", false},  // an id no process has
      // Anything else cannot be read, and counts as running.
      {"", true},
      {"-", true},
      {pid, true},
      {pid + "-", true},
      {"-" + tag, true},
      {"+" + tag, true},
      {" " + tag, true},
      {tag + " ", true},
      {tag + "x", true},
      {pid + "--1", true},
      {"99999999999-1", true},
      {pid + "-99999999999999999999999", true},
      {"x-1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p_.ProcessRunning(c.tag), c.running) << '"' << c.tag << '"';
  }
}

// The temporary folder is on NTFS on Windows; Wine names its drives NTFS.
TEST_F(WindowsPlatformTest, KeepsFileNumbersAsksTheFileSystem) {
  EXPECT_TRUE(p_.KeepsFileNumbers(tmp_.path()));
  EXPECT_TRUE(p_.KeepsFileNumbers(tmp_.path() + "\\"));
  EXPECT_FALSE(p_.KeepsFileNumbers(tmp_.Sub("missing")));
  EXPECT_FALSE(p_.KeepsFileNumbers(std::string("a\0b", 3)));
}

TEST_F(WindowsPlatformTest, NowIsALocalTime) {
  const LocalTime t = p_.Now();
  EXPECT_GE(t.year, 2024);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31);
  EXPECT_TRUE(t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59);
}

}  // namespace
