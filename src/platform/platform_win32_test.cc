// Tests of what only the Windows platform does: standard handles, the
// fallback of a notice, Windows path forms and names, junctions and
// symbolic links, process start and tags, the journal's access list and the
// file system's file numbers.
#include <gtest/gtest.h>
#include <windows.h>
// aclapi.h, sddl.h and winioctl.h use the types of windows.h.
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32_text.h"
#include "testing/expect_ok.h"
#include "testing/files.h"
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

bool IsReparsePoint(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The mount point form of a reparse point's data (ntifs.h, which user-mode
// headers leave out).
struct MountPointData {
  ULONG tag;
  USHORT length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
  wchar_t names[1024];
};

// Makes a junction at link to the folder target. Empty, or why it cannot.
std::string MakeJunction(const std::string& link, const std::string& target) {
  const std::wstring wide_link = Widen(link);
  const std::wstring substitute = L"\\??\\" + Widen(target);
  if (!CreateDirectoryW(wide_link.c_str(), nullptr)) return "no folder for the junction";
  MountPointData data{};
  data.tag = IO_REPARSE_TAG_MOUNT_POINT;
  data.substitute_length = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  data.print_offset = static_cast<USHORT>(data.substitute_length + sizeof(wchar_t));
  std::memcpy(data.names, substitute.c_str(), data.substitute_length);
  // Four offsets and lengths, then both names and their NULs.
  data.length = static_cast<USHORT>(8 + data.print_offset + sizeof(wchar_t));
  const HANDLE folder =
      CreateFileW(wide_link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD returned = 0;
  const bool made = folder != INVALID_HANDLE_VALUE &&
                    DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, &data, 8 + data.length,
                                    nullptr, 0, &returned, nullptr);
  const DWORD err = GetLastError();
  if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
  if (!made || !IsReparsePoint(link)) {
    RemoveDirectoryW(wide_link.c_str());
    return "FSCTL_SET_REPARSE_POINT makes no junction here (error " + std::to_string(err) + ")";
  }
  return "";
}

// Makes a symbolic link at link to the folder target. Empty, or why it
// cannot (without the right to make links, or developer mode).
std::string MakeFolderSymlink(const std::string& link, const std::string& target) {
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!CreateSymbolicLinkW(Widen(link).c_str(), Widen(target).c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged)) {
    return "CreateSymbolicLinkW failed (error " + std::to_string(GetLastError()) + ")";
  }
  // Wine answers success and makes nothing.
  if (!IsReparsePoint(link)) return "CreateSymbolicLinkW made no link";
  return "";
}

using MakeLink = std::string (*)(const std::string& link, const std::string& target);

class WindowsPlatformTest : public testing::Test {
 protected:
  // The test folder, held open.
  std::unique_ptr<Folder> Top() {
    std::unique_ptr<Folder> top;
    EXPECT_OK(testfs::Open(p_, tmp_.path(), &top));
    return top;
  }
  Error Put(const Folder& folder, const std::string& name, std::string_view bytes) {
    return p_.WriteFile(folder, name, PathIn(p_, folder, name),
                        [bytes](FileSink& sink) {
                          sink.Append(bytes);
                          return Error();
                        },
                        {});
  }
  std::string Contents(const std::string& path) {
    std::string got;
    if (Error err = testfs::Read(p_, path, &got)) return "<" + err.text() + ">";
    return got;
  }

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
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  const std::string missing = tmp_.Sub("missing.mov");
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "in its folder" : "by its path");
    FileIdentity identity;
    Error err = relative ? p_.Look(top.get(), "missing.mov", &identity)
                         : p_.Look(nullptr, missing, &identity);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.not_found());
    const std::string prefix = "stat " + missing + ": ";
    ASSERT_TRUE(err.text().starts_with(prefix)) << err.text();
    ASSERT_GT(err.text().size(), prefix.size()) << "a system message follows";
    EXPECT_NE(err.text().back(), '\n');
    EXPECT_NE(err.text().back(), '\r');
  }
}

TEST_F(WindowsPlatformTest, PathFormsNameTheSameEntry) {
  ASSERT_OK(testfs::MakeDirs(p_, tmp_.Sub("a")));
  const std::string file = tmp_.Sub("a\\x.xml");
  ASSERT_OK(testfs::Write(p_, file, "x"));
  std::string slashes = tmp_.path() + "/b/../a/./x.xml";
  const std::string forms[] = {
      slashes,
      "\\\\?\\" + file,
      tmp_.path() + "\\a\\\\x.xml",
  };
  for (const std::string& form : forms) {
    FileIdentity identity;
    EXPECT_OK(p_.Look(nullptr, form, &identity)) << form;
    EXPECT_EQ(Contents(form), "x") << form;
  }
}

// A name in a folder is looked up as Win32 looks up a path's last part:
// in any letter case, and with the dots and blanks that end it dropped.
TEST_F(WindowsPlatformTest, NamesInAFolderAreTakenAsWin32TakesThem) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  ASSERT_OK(Put(*top, "Take.mov", "take"));
  for (const char* name : {"take.MOV", "Take.mov.", "Take.mov .", "TAKE.MOV  "}) {
    SCOPED_TRACE(name);
    FileIdentity identity;
    EXPECT_OK(p_.Look(top.get(), name, &identity));
    EXPECT_EQ(identity.size, 4u);
    std::unique_ptr<FileBytes> bytes;
    ASSERT_OK(p_.MapFile(top.get(), name, &bytes));
    EXPECT_EQ(bytes->bytes(), "take");
  }
  std::vector<std::string> names;
  ASSERT_OK(p_.List(*top, &names));
  EXPECT_EQ(names, std::vector<std::string>{"Take.mov"}) << "listed by its exact name";
}

TEST_F(WindowsPlatformTest, MakeDirsResolvesParentReferencesFirst) {
  ASSERT_OK(testfs::MakeDirs(p_, tmp_.path() + "/side/../made\\deeper/"));
  FileIdentity identity;
  EXPECT_OK(p_.Look(nullptr, tmp_.Sub("made\\deeper"), &identity));
  EXPECT_TRUE(p_.Look(nullptr, tmp_.Sub("side"), &identity).not_found())
      << "no detour through side";
}

TEST_F(WindowsPlatformTest, MakeDirsOfVolumes) {
  // The volume of the temporary folder exists and is never created.
  const std::string root = tmp_.path().substr(0, 3);
  ASSERT_EQ(root.substr(1), ":\\");
  EXPECT_OK(testfs::MakeDirs(p_, root)) << root;
  EXPECT_OK(testfs::MakeDirs(p_, root.substr(0, 2))) << "the working folder of the drive";

  const DWORD drives = GetLogicalDrives();
  int unused = 25;
  while (unused >= 0 && (drives & (1u << unused)) != 0) --unused;
  if (unused < 0) return;
  const std::string missing(1, static_cast<char>('A' + unused));
  for (const std::string& path : {missing + ":\\", missing + ":\\a\\b"}) {
    Error err = testfs::MakeDirs(p_, path);
    ASSERT_TRUE(err) << path;
    EXPECT_TRUE(err.text().starts_with("mkdir " + missing + ":\\")) << err.text();
  }
}

TEST_F(WindowsPlatformTest, WriteNextToTheLongestName) {
  const std::string file = tmp_.Sub(std::string(251, 'n') + ".xml");
  ASSERT_OK(testfs::Write(p_, file, "content"));
  EXPECT_EQ(Contents(file), "content");
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);
}

// A file marked read-only at the name is replaced by a write, and removed;
// a rename over one replaces it or fails leaving both files as they were
// (Windows refuses to replace a read-only file; Wine replaces it).
TEST_F(WindowsPlatformTest, ReadOnlyFilesAtTheName) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  const std::string file = tmp_.Sub("import.xml");
  auto make_read_only = [&] {
    ASSERT_OK(testfs::Write(p_, file, "old"));
    ASSERT_TRUE(SetFileAttributesW(Widen(file).c_str(), FILE_ATTRIBUTE_READONLY));
  };

  make_read_only();
  ASSERT_OK(Put(*top, "import.xml", "written"));
  EXPECT_EQ(Contents(file), "written");

  make_read_only();
  ASSERT_OK(Put(*top, "import.tmp", "renamed"));
  Error err = p_.Rename(*top, "import.tmp", *top, "import.xml", Replace::kFile, nullptr);
  if (err) {
    EXPECT_TRUE(err.text().starts_with("rename " + tmp_.Sub("import.tmp") + " " + file + ": "))
        << err.text();
    EXPECT_EQ(Contents(file), "old");
    EXPECT_EQ(Contents(tmp_.Sub("import.tmp")), "renamed");
    ASSERT_OK(p_.Remove(*top, "import.tmp", false));
  } else {
    EXPECT_EQ(Contents(file), "renamed");
  }
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);

  make_read_only();
  EXPECT_OK(p_.Remove(*top, "import.xml", false));
  EXPECT_EQ(EntriesIn(tmp_.path()), 0u);
}

// Nothing is written into or over a folder that holds files.
TEST_F(WindowsPlatformTest, WritingOntoAFolderLeavesIt) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  ASSERT_OK(testfs::MakeDirs(p_, tmp_.Sub("dir")));
  ASSERT_OK(testfs::Write(p_, tmp_.Sub("dir\\inner.mov"), "inner"));
  Error err = Put(*top, "dir", "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("open " + tmp_.Sub("dir") + ": ")) << err.text();

  ASSERT_OK(Put(*top, "import.tmp", "x"));
  err = p_.Rename(*top, "import.tmp", *top, "dir", Replace::kFile, nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.text().starts_with("rename " + tmp_.Sub("import.tmp") + " " + tmp_.Sub("dir") + ": "))
      << err.text();
  EXPECT_EQ(Contents(tmp_.Sub("dir\\inner.mov")), "inner");
  EXPECT_EQ(EntriesIn(tmp_.path()), 2u);
}

TEST_F(WindowsPlatformTest, RemoveRefusesAFolderWithContent) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  ASSERT_OK(testfs::MakeDirs(p_, tmp_.Sub("dir\\inner")));
  for (const bool is_folder : {false, true}) {
    Error err = p_.Remove(*top, "dir", is_folder);
    ASSERT_TRUE(err) << is_folder;
    EXPECT_FALSE(err.not_found());
    EXPECT_TRUE(entryExists(p_, *top, "dir"));
  }
}

// A path or name cut short by a NUL would name another entry, and a name
// that is a path, or only dots, another folder: each is refused, and
// nothing else is touched.
TEST_F(WindowsPlatformTest, NamesThatAreNoEntryOfTheFolderAreRefused) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  ASSERT_OK(testfs::MakeDirs(p_, tmp_.Sub("sub")));
  ASSERT_OK(testfs::Write(p_, tmp_.Sub("a"), "x"));
  const std::string cut = tmp_.Sub("a") + std::string("\0b", 2);
  FileIdentity identity;
  std::unique_ptr<FileBytes> bytes;
  std::unique_ptr<Folder> folder;
  EXPECT_TRUE(p_.Look(nullptr, cut, &identity));
  EXPECT_TRUE(p_.MapFile(nullptr, cut, &bytes));
  EXPECT_TRUE(p_.OpenFolder(nullptr, cut, true, &folder, nullptr));
  EXPECT_TRUE(testfs::Remove(p_, cut));

  for (const std::string& name :
       {std::string("a\0b", 3), std::string("."), std::string(".."), std::string("..."),
        std::string("sub\\a"), std::string("sub/a"), std::string()}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(p_.Look(top.get(), name, &identity));
    EXPECT_TRUE(p_.MapFile(top.get(), name, &bytes));
    EXPECT_TRUE(p_.OpenFolder(top.get(), name, true, &folder, nullptr));
    EXPECT_TRUE(p_.Remove(*top, name, false));
    EXPECT_TRUE(p_.Remove(*top, name, true));
    EXPECT_TRUE(Put(*top, name, "y"));
    EXPECT_TRUE(p_.Rename(*top, "a", *top, name, Replace::kFile, nullptr));
    EXPECT_TRUE(p_.Rename(*top, name, *top, "b", Replace::kNever, nullptr));
  }
  EXPECT_EQ(Contents(tmp_.Sub("a")), "x") << "the file before the NUL is untouched";
  EXPECT_EQ(EntriesIn(tmp_.path()), 2u);
  EXPECT_EQ(EntriesIn(tmp_.Sub("sub")), 0u);
}

// Where the tool opens a folder of its own in a parent, a link there is
// refused, made or not; the operator's path through it is followed.
void ExpectLinkRefusedInItsParentAndFollowedByPath(Platform& p, const TempDir& tmp, MakeLink make) {
  ASSERT_OK(testfs::MakeDirs(p, tmp.Sub("target")));
  if (const std::string why = make(tmp.Sub("link"), tmp.Sub("target")); !why.empty()) {
    GTEST_SKIP() << why;
  }
  std::unique_ptr<Folder> top, target, folder;
  ASSERT_OK(testfs::Open(p, tmp.path(), &top));
  ASSERT_OK(testfs::Open(p, tmp.Sub("target"), &target));
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create ? "made where missing" : "opened");
    bool made = true;
    Error err = p.OpenFolder(top.get(), "link", create, &folder, &made);
    EXPECT_TRUE(err.link()) << err.text();
    EXPECT_TRUE(err.text().starts_with("open " + tmp.Sub("link") + ": ")) << err.text();
    EXPECT_FALSE(made);
  }
  ASSERT_OK(p.OpenFolder(nullptr, tmp.Sub("link"), false, &folder, nullptr));
  EXPECT_TRUE(SameEntry(folder->identity(), target->identity())) << "the folder it leads to";
  EXPECT_EQ(folder->path(), tmp.Sub("link"));
}

TEST_F(WindowsPlatformTest, OpenFolderInAParentRefusesAJunction) {
  ExpectLinkRefusedInItsParentAndFollowedByPath(p_, tmp_, MakeJunction);
}

TEST_F(WindowsPlatformTest, OpenFolderInAParentRefusesASymbolicLink) {
  ExpectLinkRefusedInItsParentAndFollowedByPath(p_, tmp_, MakeFolderSymlink);
}

// A folder held open can be renamed by its path (it is held shared for
// deletion), and a file renamed into it through its handle lands in it
// there, not in a folder put at its old path.
TEST_F(WindowsPlatformTest, RenameThroughAHeldFolderFollowsItWhereverItWent) {
  ASSERT_OK(testfs::MakeDirs(p_, tmp_.Sub("upload")));
  ASSERT_OK(testfs::Write(p_, tmp_.Sub("take.mov"), "take"));
  const std::unique_ptr<Folder> top = Top();
  std::unique_ptr<Folder> upload;
  ASSERT_TRUE(top);
  ASSERT_OK(testfs::Open(p_, tmp_.Sub("upload"), &upload));
  ASSERT_TRUE(MoveFileExW(Widen(tmp_.Sub("upload")).c_str(), Widen(tmp_.Sub("moved")).c_str(), 0))
      << "error " << GetLastError();
  ASSERT_OK(testfs::MakeDirs(p_, tmp_.Sub("upload")));
  if (UnderWine()) {
    // Wine 8 resolves a rename's RootDirectory by the path the folder was
    // opened by: the file would land in the folder now at that path.
    GTEST_SKIP() << "Wine renames into a folder by its old path";
  }
  FileIdentity moved;
  ASSERT_OK(p_.Rename(*top, "take.mov", *upload, "take.mov", Replace::kNever, &moved));
  EXPECT_EQ(Contents(tmp_.Sub("moved\\take.mov")), "take");
  EXPECT_EQ(EntriesIn(tmp_.Sub("upload")), 0u);
  EXPECT_TRUE(moved.known());
  EXPECT_EQ(moved.size, 4u);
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

TEST_F(WindowsPlatformTest, NewJournalGrantsOnlyTheUserAndSystemAndIsTakenAgain) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  const std::string path = tmp_.Sub("~t2p-journal");
  std::unique_ptr<Journal> journal;
  unsigned long long size = 1;
  FileFacts facts;
  ASSERT_OK(p_.LockJournal(*top, "~t2p-journal", &journal, &size, &facts));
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

  facts.owned = false;
  ASSERT_OK(p_.LockJournal(*top, "~t2p-journal", &journal, &size, &facts));
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(facts.kind, FileFacts::kFile);
  EXPECT_EQ(facts.links, 1u);
  EXPECT_TRUE(facts.owned) << facts.owner;
  EXPECT_FALSE(facts.others_may_write) << "the journal made is the user's own";
}

// A journal whose access list was changed after it was made: others may
// write to it when anyone but the user, SYSTEM, the administrators or the
// owner may, not when the change grants no such right. Wine keeps only
// what the file's mode can say (an Everyone entry): rows it cannot keep are
// skipped.
TEST_F(WindowsPlatformTest, JournalFactsTellWhetherOthersMayWrite) {
  const std::wstring own = L"D:P(A;;FA;;;" + UserSid() + L")(A;;FA;;;SY)";
  struct Case {
    const char* name;
    const wchar_t* entry;  // added to the list the journal was made with; null: no list
    bool others_may_write;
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
    std::unique_ptr<Folder> folder;
    ASSERT_OK(testfs::Open(p_, dir.path(), &folder));
    const std::string path = dir.Sub("~t2p-journal");
    std::unique_ptr<Journal> journal;
    unsigned long long size = 0;
    FileFacts facts;
    ASSERT_OK(p_.LockJournal(*folder, "~t2p-journal", &journal, &size, &facts));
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
    if (c.others_may_write && c.entry != nullptr) {
      void* entry = nullptr;
      ASSERT_TRUE(GetAce(dacl, dacl->AceCount - 1, &entry));
      if (!Holds(now.dacl, *static_cast<ACCESS_ALLOWED_ACE*>(entry))) {
        std::printf("[ SKIPPED  ] %s: the system keeps no such entry\n", c.name);
        continue;
      }
    }

    ASSERT_OK(p_.LockJournal(*folder, "~t2p-journal", &journal, &size, &facts));
    EXPECT_EQ(facts.others_may_write, c.others_may_write);
    EXPECT_TRUE(facts.owners_kept);
    EXPECT_TRUE(facts.owned) << facts.owner;
    journal.reset();
  }
}

// What stands at the journal's name is told as it is; what is no file is
// taken no lock on.
TEST_F(WindowsPlatformTest, LockJournalTellsWhatStandsThere) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // empty, or why it cannot
    FileFacts::Kind kind;
    unsigned links;  // of a file
  } cases[] = {
      {"a folder",
       [](const TempDir& dir) {
         return CreateDirectoryW(Widen(dir.Sub("journal")).c_str(), nullptr) ? "" : "no folder";
       },
       FileFacts::kOther, 1},
      {"a junction",
       [](const TempDir& dir) {
         CreateDirectoryW(Widen(dir.Sub("target")).c_str(), nullptr);
         return MakeJunction(dir.Sub("journal"), dir.Sub("target"));
       },
       FileFacts::kLink, 1},
      {"a file with a second name",
       [this](const TempDir& dir) -> std::string {
         if (testfs::Write(p_, dir.Sub("journal"), "")) return "no file";
         if (!CreateHardLinkW(Widen(dir.Sub("other")).c_str(), Widen(dir.Sub("journal")).c_str(),
                              nullptr)) {
           return "CreateHardLinkW failed (error " + std::to_string(GetLastError()) + ")";
         }
         return "";
       },
       FileFacts::kFile, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (const std::string why = c.make(dir); !why.empty()) {
      std::printf("[ SKIPPED  ] %s: %s\n", c.name, why.c_str());
      continue;
    }
    std::unique_ptr<Folder> folder;
    ASSERT_OK(testfs::Open(p_, dir.path(), &folder));
    std::unique_ptr<Journal> journal;
    unsigned long long size = 0;
    FileFacts facts;
    Error err = p_.LockJournal(*folder, "journal", &journal, &size, &facts);
    EXPECT_EQ(facts.kind, c.kind);
    if (c.kind == FileFacts::kFile) {
      EXPECT_OK(err);
      EXPECT_EQ(facts.links, c.links);
    } else {
      EXPECT_TRUE(err.foreign()) << err.text();
      EXPECT_TRUE(err.text().starts_with("open " + dir.Sub("journal") + ": ")) << err.text();
      EXPECT_EQ(journal, nullptr);
    }
  }
}

TEST_F(WindowsPlatformTest, WhoamiIsAskedOnce) {
  const Platform::Self& self = p_.Whoami();
  EXPECT_FALSE(self.machine.empty());
  EXPECT_EQ(self.machine.find('\0'), std::string::npos);
  EXPECT_EQ(&p_.Whoami(), &self);
  EXPECT_EQ(p_.Whoami().machine, self.machine);
}

// The creation time of the process, as a FILETIME count.
unsigned long long CreatedAt(HANDLE process) {
  FILETIME created{}, exited, kernel, user;
  GetProcessTimes(process, &created, &exited, &kernel, &user);
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

TEST_F(WindowsPlatformTest, ProcessTagTellsWhetherTheProcessRuns) {
  const std::string& tag = p_.Whoami().tag;
  EXPECT_EQ(tag, std::to_string(GetCurrentProcessId()) + "-" +
                     std::to_string(CreatedAt(GetCurrentProcess())));
  EXPECT_EQ(&p_.Whoami().tag, &tag);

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
// A folder that cannot be opened has nothing to ask.
TEST_F(WindowsPlatformTest, KeepsFileNumbersAsksTheFileSystem) {
  for (const std::string& path : {tmp_.path(), tmp_.path() + "\\"}) {
    std::unique_ptr<Folder> folder;
    ASSERT_OK(testfs::Open(p_, path, &folder)) << path;
    EXPECT_TRUE(p_.KeepsFileNumbers(*folder)) << path;
  }
  std::unique_ptr<Folder> folder;
  EXPECT_TRUE(testfs::Open(p_, tmp_.Sub("missing"), &folder).not_found());
  EXPECT_TRUE(testfs::Open(p_, std::string("a\0b", 3), &folder));
}

TEST_F(WindowsPlatformTest, NowIsALocalTime) {
  const LocalTime t = p_.Now();
  EXPECT_GE(t.year, 2024);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31);
  EXPECT_TRUE(t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59);
}

}  // namespace
