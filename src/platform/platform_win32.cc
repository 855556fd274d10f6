// The platform on Windows: UTF-8 at the interface, the wide Win32 API on
// extended-length paths below it, so any path length and character works.
#include <windows.h>
// shellapi.h uses the types of windows.h.
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/output_buffer.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/screen.h"
#include "platform/win32_text.h"

namespace {

using win32::ExtendedPath;
using win32::Narrow;
using win32::Widen;

std::string SystemMessage(DWORD code) {
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // English first, as the texts end up next to English notices.
  const DWORD languages[] = {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0};
  for (DWORD language : languages) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(flags, nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0,
                             nullptr);
    if (n == 0) continue;
    while (n > 0 && (buffer[n - 1] == L'\r' || buffer[n - 1] == L'\n')) --n;
    std::string text = Narrow(std::wstring_view(buffer, n));
    LocalFree(buffer);
    return text;
  }
  return "system error " + std::to_string(code);
}

// The one place where a system error code becomes an error value.
Error WindowsError(std::string_view op, std::string_view path, DWORD code) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(SystemMessage(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH) {
    return Error::NotFound(std::move(text));
  }
  return Error::Failure(std::move(text));
}

// Reads the attributes of the entry at path; returns 0 or the system error
// code, which GetLastError would not keep until the caller asks for it.
DWORD Attributes(std::string_view path, DWORD* attributes) {
  std::wstring wide;
  if (DWORD err = ExtendedPath(path, &wide)) return err;
  *attributes = GetFileAttributesW(wide.c_str());
  return *attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
}

bool IsFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

long long FileTimeValue(const FILETIME& time) {
  return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime);
}

// An identity from the system's answers: the 128-bit id where id is given
// (ReFS ids can share their low 64 bits), else the file index.
void TellIdentity(const BY_HANDLE_FILE_INFORMATION& info, const FILE_ID_INFO* id,
                  FileIdentity* identity) {
  if (id != nullptr) {
    unsigned long long parts[2];
    static_assert(sizeof parts == sizeof id->FileId.Identifier);
    std::memcpy(parts, id->FileId.Identifier, sizeof parts);
    identity->volume = id->VolumeSerialNumber;
    identity->low = parts[0];
    identity->high = parts[1];
  } else {
    identity->volume = info.dwVolumeSerialNumber;
    identity->high = info.nFileIndexHigh;
    identity->low = info.nFileIndexLow;
  }
  // A file index of zero is no index: the volume alone names no file.
  if (identity->high == 0 && identity->low == 0) identity->volume = 0;
  identity->folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  identity->size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  identity->mtime = FileTimeValue(info.ftLastWriteTime);
  identity->links = info.nNumberOfLinks;
}

// The identity of the entry a handle holds, in full: 0, or the system's
// error code.
DWORD FullIdentity(HANDLE handle, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return GetLastError();
  FILE_ID_INFO id{};
  const bool wide_id = GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id);
  TellIdentity(info, wide_id ? &id : nullptr, identity);
  return 0;
}

// What a folder's file system tells of the ids of its files, learnt once
// per folder: the 128-bit id comes with the volume's serial number, and
// asking for that can cost a round trip to the system's volume manager.
// Where the ids are the 64-bit file numbers (their high half zero, as on
// NTFS and FAT), a file's number then stands for its id.
struct FolderIds {
  std::string folder;
  unsigned long long volume = 0;
  bool numbers_are_ids = false;
};

// The identity of the entry a handle holds, for a move: two questions (the
// file's number; its size and times) and the folder's volume as learnt
// once, told as Identify tells it. The number of names does not matter
// there. Where the folder's ids are more than numbers, the full id is asked
// for each file; where the system answers none of this, its full answer.
bool HandleIdentity(HANDLE handle, const std::string& folder, FolderIds* ids,
                    FileIdentity* identity) {
  FILE_INTERNAL_INFORMATION number{};
  FILE_NETWORK_OPEN_INFORMATION open{};
  IO_STATUS_BLOCK io{};
  if (NT_SUCCESS(
          NtQueryInformationFile(handle, &io, &open, sizeof open, FileNetworkOpenInformation)) &&
      NT_SUCCESS(
          NtQueryInformationFile(handle, &io, &number, sizeof number, FileInternalInformation))) {
    BY_HANDLE_FILE_INFORMATION info{};
    info.dwFileAttributes = open.FileAttributes;
    info.nFileSizeHigh = static_cast<DWORD>(open.EndOfFile.QuadPart >> 32);
    info.nFileSizeLow = static_cast<DWORD>(open.EndOfFile.QuadPart);
    info.ftLastWriteTime.dwHighDateTime = static_cast<DWORD>(open.LastWriteTime.QuadPart >> 32);
    info.ftLastWriteTime.dwLowDateTime = static_cast<DWORD>(open.LastWriteTime.QuadPart);
    const auto file_number = static_cast<unsigned long long>(number.IndexNumber.QuadPart);
    const bool learnt = ids->folder == folder && ids->numbers_are_ids;
    FILE_ID_INFO id{};
    if (learnt) {
      id.VolumeSerialNumber = ids->volume;
      std::memcpy(id.FileId.Identifier, &file_number, sizeof file_number);
    } else if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
      ids->folder = folder;
      ids->volume = id.VolumeSerialNumber;
    } else {
      ids->folder.clear();
      return FullIdentity(handle, identity) == 0;
    }
    TellIdentity(info, &id, identity);
    if (!learnt) ids->numbers_are_ids = identity->high == 0 && identity->low == file_number;
    return true;
  }
  return FullIdentity(handle, identity) == 0;
}

// Set by the console control handler, which runs on a thread of its own.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Set by Exit: the run has ended, so a closing console may end the process.
HANDLE g_run_ended = nullptr;

// The system ends the process once the handler returns from a close, logoff
// or shutdown event, and at the latest about five seconds after the event;
// waiting a little less lets the run undo its moves and say so first.
constexpr DWORD kCloseWaitMs = 4000;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  g_interrupted.store(true);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    if (g_run_ended != nullptr) WaitForSingleObject(g_run_ended, kCloseWaitMs);
  }
  return TRUE;
}

void CatchInterruptions() {
  // Never closed: the handler may still wait on it while the process ends.
  g_run_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  // Started in a process group of its own (or by "start /b"), a program
  // inherits Ctrl+C switched off; this one stops cleanly on it, so it takes
  // it back.
  SetConsoleCtrlHandler(nullptr, FALSE);
}

void LoadLibrariesFromTheSystemOnly() {
  // Libraries load from the system folder only, never from the current
  // one. Looked up rather than called: Windows 7 has it only with an update.
  using SetDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  const auto set_dll_directories =
      reinterpret_cast<SetDllDirectoriesFn>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (set_dll_directories != nullptr) set_dll_directories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // A search of the default path puts the system folders before the
  // current one; StartProcess leaves the current folder out altogether.
  SetSearchPathMode(BASE_SEARCH_PATH_ENABLE_SAFE_SEARCHMODE | BASE_SEARCH_PATH_PERMANENT);
}

// Writes all bytes; returns 0 or the system error code.
DWORD WriteAll(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return GetLastError();
    bytes.remove_prefix(written);
  }
  return 0;
}

// Writes text to a console as UTF-16, which it shows whatever its code page.
void WriteConsoleText(HANDLE handle, std::string_view bytes) {
  const std::wstring text = Widen(bytes);
  std::wstring_view rest = text;
  while (!rest.empty()) {
    // Older consoles refuse large writes; a pair of surrogates stays whole.
    size_t chunk = std::min<size_t>(rest.size(), 8192);
    if (chunk < rest.size() && rest[chunk - 1] >= 0xD800 && rest[chunk - 1] <= 0xDBFF) --chunk;
    DWORD written = 0;
    if (!WriteConsoleW(handle, rest.data(), static_cast<DWORD>(chunk), &written, nullptr) ||
        written == 0) {
      return;
    }
    rest.remove_prefix(written);
  }
}

bool IsConsole(HANDLE handle) {
  DWORD mode;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// A console shows text in its own code page, so UTF-8 bytes written to it
// come out garbled: a console gets the text as UTF-16 instead. Pipes and
// files get the bytes unchanged. True when the bytes went to a console.
bool WriteStdHandle(DWORD which, std::string_view bytes) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  if (!IsConsole(handle)) {
    WriteAll(handle, bytes);
    return false;
  }
  WriteConsoleText(handle, bytes);
  return true;
}

std::string NoticeText(std::string_view title, std::string_view body) {
  std::string text;
  text.reserve(title.size() + body.size() + 2);
  text.append(title).append("\n").append(body).append("\n");
  return text;
}

// How the console stands now that the run ends, asked of the system only
// when something printed on it would be lost.
ConsoleEnd ConsoleAtEnd(bool printed, bool cut_notice) {
  ConsoleEnd end;
  end.printed_to_console = printed;
  end.cut_notice_to_console = cut_notice;
  if (!printed && !cut_notice) return end;
  DWORD processes[2];
  end.processes_on_console = GetConsoleProcessList(processes, 2);
  end.input_is_console = IsConsole(GetStdHandle(STD_INPUT_HANDLE));
  USEROBJECTFLAGS flags = {};
  end.visible_desktop = GetUserObjectInformationW(GetProcessWindowStation(), UOI_FLAGS, &flags,
                                                  sizeof flags, nullptr) &&
                        (flags.dwFlags & WSF_VISIBLE) != 0;
  return end;
}

// Asks for Enter on the console and waits for it. Keys pressed during the
// run do not count. Ctrl+C ends the wait too; closing the window ends the
// process.
void WaitForEnter() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (screen != INVALID_HANDLE_VALUE) {
    WriteConsoleText(screen, kPressEnterPrompt);
    CloseHandle(screen);
  }
  FlushConsoleInputBuffer(input);
  wchar_t buffer[64];
  for (;;) {
    DWORD read = 0;
    if (!ReadConsoleW(input, buffer, 64, &read, nullptr) || read == 0) return;
    for (DWORD i = 0; i < read; ++i) {
      if (buffer[i] == L'\r' || buffer[i] == L'\n') return;
    }
  }
}

// Length of the volume at the start of path with the separator after it:
// the part MakeDirs never tries to create.
size_t RootLength(std::string_view path) {
  auto separator = [&](size_t i) { return path[i] == '\\' || path[i] == '/'; };
  auto skip_name = [&](size_t i) {
    while (i < path.size() && !separator(i)) ++i;
    return i;
  };
  size_t n = 0;
  if (path.size() >= 4 && separator(0) && separator(1) && (path[2] == '?' || path[2] == '.') &&
      separator(3)) {
    n = 4;
    std::string_view rest = path.substr(4);
    if (rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') &&
        (rest[1] == 'N' || rest[1] == 'n') && (rest[2] == 'C' || rest[2] == 'c') && separator(7)) {
      n = skip_name(8);
      if (n < path.size()) n = skip_name(n + 1);
    } else {
      n = skip_name(4);
    }
  } else if (path.size() >= 2 && separator(0) && separator(1)) {
    n = skip_name(2);
    if (n < path.size()) n = skip_name(n + 1);
  } else if (path.size() >= 2 && path[1] == ':') {
    n = 2;
  }
  if (n < path.size() && separator(n)) ++n;
  return n;
}

// 0 when the folder holds no entry, ERROR_DIR_NOT_EMPTY when it does, or the
// error of the failure to look.
DWORD FolderEmptyError(const std::wstring& folder) {
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? 0 : err;
  }
  DWORD result = 0;
  do {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") {
      result = ERROR_DIR_NOT_EMPTY;
      break;
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return result;
}

// The journal: a file opened without sharing, so that no other process can
// open, rename or remove it while this one holds it; the system closes it
// when the process dies, however it dies.
class WindowsJournal final : public Journal {
 public:
  WindowsJournal(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~WindowsJournal() override { CloseHandle(handle_); }
  WindowsJournal(const WindowsJournal&) = delete;
  WindowsJournal& operator=(const WindowsJournal&) = delete;

  Error Append(std::string_view bytes) override {
    if (DWORD err = WriteAll(handle_, bytes)) return WindowsError("write", path_, err);
    return Error();
  }

  Error Sync() override {
    if (!FlushFileBuffers(handle_)) return WindowsError("write", path_, GetLastError());
    return Error();
  }

  Error Clear() override {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_)) {
      return WindowsError("write", path_, GetLastError());
    }
    return Sync();
  }

  // Marks the file for deletion through the handle held, rather than
  // closing it and deleting the name: the lock is the handle itself (opened
  // without sharing), so a name deleted after the close would be open to
  // another run in between. The system deletes the name as the handle
  // closes, at the object's end, and a share honours the mark as well, as
  // it travels on the open handle. The lock goes with the handle.
  Error Remove() override {
    // Emptied first, so that a name the system keeps after all shows the
    // next run nothing.
    LARGE_INTEGER start{};
    if (SetFilePointerEx(handle_, start, nullptr, FILE_BEGIN)) (void)SetEndOfFile(handle_);
    FILE_DISPOSITION_INFO remove{};
    remove.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(handle_, FileDispositionInfo, &remove, sizeof remove)) {
      return WindowsError("remove", path_, GetLastError());
    }
    return Error();
  }

  Error Read(unsigned long long offset, size_t n, std::string* bytes) override {
    bytes->resize(n);
    size_t got = 0;
    while (got < n) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset + got);
      at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
      DWORD read = 0;
      const DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, 1 << 20));
      if (!::ReadFile(handle_, bytes->data() + got, want, &read, &at)) {
        const DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) break;
        return WindowsError("read", path_, err);
      }
      if (read == 0) break;
      got += read;
    }
    bytes->resize(got);
    // Reading moved the file's position: records go on at its end.
    LARGE_INTEGER none{};
    if (!SetFilePointerEx(handle_, none, nullptr, FILE_END)) {
      return WindowsError("read", path_, GetLastError());
    }
    return Error();
  }

 private:
  HANDLE handle_;
  std::string path_;
};

// Removes the entry at the name itself, a link as a link, even when it is
// hidden or read-only; nothing when there is none.
void RemoveEntry(const std::wstring& wide) {
  const HANDLE handle =
      CreateFileW(wide.c_str(), DELETE | FILE_WRITE_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  (void)SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
  FILE_DISPOSITION_INFO remove{};
  remove.DeleteFile = TRUE;
  (void)SetFileInformationByHandle(handle, FileDispositionInfo, &remove, sizeof remove);
  CloseHandle(handle);
}

// The account a security id names, "DOMAIN\\user", or the id as text.
std::string AccountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return domain_size > 0 ? Narrow(domain) + "\\" + Narrow(name) : Narrow(name);
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = Narrow(text);
  LocalFree(text);
  return out;
}

// True when sid is the user of the process, or the owner its new files get
// (the Administrators group for an elevated administrator).
bool OwnSid(PSID sid) {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool own = false;
  alignas(8) BYTE buffer[512];
  DWORD size = 0;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    own = EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  }
  if (!own && GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size)) {
    own = EqualSid(sid, reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner);
  }
  CloseHandle(token);
  return own;
}

// The security id of the user the process runs as, in the "S-1-5-..."
// form that an SDDL string takes; empty when the token cannot be read.
std::wstring UserSidText() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::wstring();
  alignas(8) BYTE buffer[512];
  DWORD size = 0;
  wchar_t* text = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    (void)ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  }
  CloseHandle(token);
  if (text == nullptr) return std::wstring();
  std::wstring sid = text;
  LocalFree(text);
  return sid;
}

// The descriptor a new journal is made with: a protected access list (so
// nothing is inherited from the folder, where others may hold rights) that
// grants full access to the user and to SYSTEM, and to nobody else. Freed
// with LocalFree. Returns 0 or the system error code.
DWORD OwnerOnlyDescriptor(PSECURITY_DESCRIPTOR* descriptor) {
  const std::wstring sid = UserSidText();
  if (sid.empty()) return ERROR_NO_TOKEN;
  const std::wstring sddl = L"D:P(A;;FA;;;" + sid + L")(A;;FA;;;SY)";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            descriptor, nullptr)) {
    return GetLastError();
  }
  return 0;
}

// True when the volume of the file keeps access lists. FAT and exFAT keep
// none: the system answers a list that grants everyone everything, which
// says nothing of who made the file. A volume that cannot be asked is
// taken to keep them, so its list is still read.
bool KeepsAccessLists(HANDLE handle) {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return true;
  }
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

// True when the access list lets anyone but the user, SYSTEM or the
// administrators change the file: no list at all (a NULL DACL grants
// everyone everything), or an allow entry that applies to the file itself
// and grants another account a right to write its data, attributes, access
// list or owner, or to delete it, directly or through a generic right.
// Deny entries only take rights away and are passed over.
// Wine keeps no access list of its own: it answers one made from the
// file's mode, with an Everyone entry for the "other" bits and nothing for
// the group bits. A 0644 file reads as Everyone: read and execute, a 0666
// one as Everyone: write, so the same test holds there.
bool OthersMayWrite(PACL dacl) {
  if (dacl == nullptr) return true;
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  constexpr ACCESS_MASK kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                  FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | DELETE;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return true;  // a list that cannot be read through
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for new children only
    // A conditional (callback) entry has the same layout; it may apply.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ACCESS_MASK mask = allowed->Mask;
    MapGenericMask(&mask, &mapping);
    if ((mask & kWrites) == 0) continue;
    const PSID sid = &allowed->SidStart;
    if (OwnSid(sid) || IsWellKnownSid(sid, WinLocalSystemSid) ||
        IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
        IsWellKnownSid(sid, WinCreatorOwnerSid) || IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) {
      continue;
    }
    return true;
  }
  return false;
}

// Why the open journal is no journal of this user's: nothing when it is one.
// The handle needs READ_CONTROL.
Error ForeignJournal(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return Error();
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Error::Foreign("it is a link");
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Error::Foreign("it is not a file");
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) == ERROR_SUCCESS) {
    Error err;
    if (owner != nullptr && !OwnSid(owner)) {
      err = Error::Foreign("it belongs to another user, " + AccountName(owner));
    } else if (KeepsAccessLists(handle) && OthersMayWrite(dacl)) {
      err = Error::Foreign("others may write to it");
    }
    LocalFree(descriptor);
    if (err) return err;
  }
  if (info.nNumberOfLinks > 1) return Error::Foreign("it has another name (a hard link)");
  return Error();
}

// The folders a program to start is looked up in: the program's own, the
// system's, Windows', then the absolute ones on PATH. Never the current
// folder, where anyone who can write there (a shuttle drive, an export
// folder) could plant an explorer.exe; an empty or relative entry would
// name it, so those are skipped.
std::wstring ProgramSearchPath() {
  std::wstring list;
  auto add = [&list](std::wstring dir) {
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    auto separator = [&dir](size_t i) { return dir[i] == L'\\' || dir[i] == L'/'; };
    const bool absolute = (dir.size() >= 3 && dir[1] == L':' && separator(2)) ||
                          (dir.size() >= 2 && separator(0) && separator(1));
    if (!absolute) return;
    if (!list.empty()) list += L';';
    list += dir;
  };
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (n < self.size()) {
      self.resize(n);
      break;
    }
    self.resize(self.size() * 2);
  }
  const size_t slash = self.find_last_of(L"\\/");
  if (slash != std::wstring::npos) add(self.substr(0, slash));
  wchar_t folder[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (n > 0 && n <= MAX_PATH) add(std::wstring(folder, n));
  n = GetWindowsDirectoryW(folder, MAX_PATH + 1);
  if (n > 0 && n <= MAX_PATH) add(std::wstring(folder, n));
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    add(path.substr(start, end - start));
    start = end + 1;
  }
  return list;
}

// The computer's DNS host name, or its NetBIOS name where the system gives
// no DNS name; empty when it gives neither.
std::string ComputerName() {
  DWORD size = 0;
  (void)GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);  // asks for the size
  if (size > 0) {
    std::wstring name(size, L'\0');
    if (GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size) && size > 0) {
      name.resize(size);
      return Narrow(name);
    }
  }
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  size = MAX_COMPUTERNAME_LENGTH + 1;
  if (GetComputerNameW(name, &size)) return Narrow(std::wstring_view(name, size));
  return std::string();
}

// When the process started, as a FILETIME count; false when the system does
// not say.
bool CreationTime(HANDLE process, unsigned long long* time) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
  *time = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  return true;
}

// Reads a tag of ProcessTag's form, "<pid>-<creation time>", both decimal.
bool ParseProcessTag(std::string_view tag, DWORD* pid, unsigned long long* created) {
  const size_t dash = tag.find('-');
  if (dash == std::string_view::npos) return false;
  const char* end = tag.data() + dash;
  const auto id = std::from_chars(tag.data(), end, *pid);
  if (id.ec != std::errc() || id.ptr != end) return false;
  const auto time = std::from_chars(end + 1, tag.data() + tag.size(), *created);
  return time.ec == std::errc() && time.ptr == tag.data() + tag.size();
}

class WindowsPlatform final : public Platform {
 public:
  ~WindowsPlatform() override { out_.Flush(); }

  std::vector<std::string> Args(int argc, char** argv) override {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
      return argv != nullptr ? std::vector<std::string>(argv, argv + argc)
                             : std::vector<std::string>();
    }
    std::vector<std::string> args;
    args.reserve(count);
    for (int i = 0; i < count; ++i) args.push_back(Narrow(wide[i]));
    LocalFree(wide);
    return args;
  }

  void ShowNotice(std::string_view title, std::string_view body) override {
    // The lines printed so far come first: on the console while the box is
    // up, and before the notice where it falls back to standard error.
    out_.Flush();
    BlankProgress();
    // A box taller than the screen hides its OK button: it shows the start,
    // and the console, where there is one, the whole text.
    const BoxBody box = FitBox(body, StderrIsTerminal());
    const bool on_console = box.cut && StderrIsTerminal();
    if (on_console) {
      WriteStdHandle(STD_ERROR_HANDLE, NoticeText(title, body));
      cut_notice_to_console_ = true;
    }
    const std::wstring wide_title = Widen(title);
    const std::wstring wide_body = Widen(box.text);
    // Raised over the window of whatever started the run. Without a desktop
    // (a service, Wine without a display) the box fails at once; the notice
    // must still reach the operator.
    if (MessageBoxW(nullptr, wide_body.c_str(), wide_title.c_str(),
                    MB_OK | MB_ICONWARNING | MB_SETFOREGROUND) == IDOK ||
        on_console) {
      return;
    }
    WriteStdHandle(STD_ERROR_HANDLE, NoticeText(title, body));
  }

  void PrintNotice(std::string_view title, std::string_view body) override {
    out_.Flush();
    BlankProgress();
    WriteStdHandle(STD_ERROR_HANDLE, NoticeText(title, body));
  }

  void PrintLine(std::string_view line) override {
    out_.Flush();
    std::string text(line);
    text += '\n';
    WriteStdHandle(STD_ERROR_HANDLE, text);
  }

  void WriteStdout(std::string_view bytes) override { out_.Append(bytes); }

  void FlushStdout() override { out_.Flush(); }

  [[noreturn]] void Exit(int code) override {
    out_.Flush();
    BlankProgress();
    std::fflush(nullptr);
    // From here a closing window may end the process at once.
    if (g_run_ended != nullptr) SetEvent(g_run_ended);
    if (WaitsForEnter(ConsoleAtEnd(printed_to_console_, cut_notice_to_console_))) WaitForEnter();
    std::exit(code);
  }

  bool WindowsPaths() const override { return true; }

  Error Stat(const std::string& path) override {
    FileIdentity identity;
    return Look(path, &identity);
  }

  // One attributes query: no file number in it.
  Error Look(const std::string& path, FileIdentity* identity) override {
    std::wstring wide;
    if (DWORD err = ExtendedPath(path, &wide)) return WindowsError("stat", path, err);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
      return WindowsError("stat", path, GetLastError());
    }
    *identity = FileIdentity();
    identity->folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    identity->size =
        (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    identity->mtime = FileTimeValue(data.ftLastWriteTime);
    return Error();
  }

  bool Interrupted() override { return g_interrupted.load(); }

  Error ReadFile(const std::string& path, std::string* contents) override {
    std::wstring wide;
    if (DWORD err = ExtendedPath(path, &wide)) return WindowsError("open", path, err);
    // A folder fails here with "access denied", as the flag that would open
    // one is not given.
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return WindowsError("open", path, GetLastError());
    // A device (NUL, CON, a serial port) or a pipe has no end to read to.
    if (GetFileType(file) != FILE_TYPE_DISK) {
      CloseHandle(file);
      return Error::Failure("open " + path + ": not a regular file");
    }
    std::string data;
    LARGE_INTEGER size;
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0 &&
        static_cast<unsigned long long>(size.QuadPart) < data.max_size()) {
      // Room for the last, empty read too, so the buffer is never moved.
      data.reserve(static_cast<size_t>(size.QuadPart) + (1u << 20));
    }
    // Read until the end rather than trusting the size: the file may change.
    for (;;) {
      const size_t old_size = data.size();
      data.resize(old_size + (1u << 20));
      DWORD got = 0;
      if (!::ReadFile(file, data.data() + old_size, 1u << 20, &got, nullptr)) {
        const DWORD err = GetLastError();
        CloseHandle(file);
        return WindowsError("read", path, err);
      }
      data.resize(old_size + got);
      if (got == 0) break;
    }
    CloseHandle(file);
    *contents = std::move(data);
    return Error();
  }

  Error WriteFileWith(const std::string& path, const std::function<Error(FileSink&)>& produce,
                      const std::function<void(uint64_t)>& progress) override {
    std::wstring wide;
    if (DWORD err = ExtendedPath(path, &wide)) return WindowsError("open", path, err);
    // The extended form always holds a backslash after its volume. A short
    // temporary name: the final name may already use the longest allowed.
    const std::wstring folder = wide.substr(0, wide.rfind(L'\\') + 1);
    std::wstring temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
      temp = folder + L"~t2p-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
             std::to_wstring(temp_counter_++) + L".tmp";
      file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
          return WindowsError("open", path, err);
        }
      }
    }
    if (file == INVALID_HANDLE_VALUE) return WindowsError("open", path, ERROR_FILE_EXISTS);
    if (Error err = FillFile(file, temp, path, produce, progress, false)) return err;
    // The last moment at which stopping leaves no import file behind.
    if (Interrupted()) {
      DeleteFileW(temp.c_str());
      return WriteInterrupted(path);
    }
    if (!MoveFileExW(temp.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      const DWORD err = GetLastError();
      DeleteFileW(temp.c_str());
      return WindowsError("write", path, err);
    }
    return Error();
  }

  Error WriteTemp(const std::string& temp, const std::string& path,
                  const std::function<Error(FileSink&)>& produce,
                  const std::function<void(uint64_t)>& progress) override {
    std::wstring wide;
    if (DWORD err = ExtendedPath(temp, &wide)) return WindowsError("open", path, err);
    // Whatever is left at the name goes first, as itself: a link is never
    // followed, and its target never touched.
    RemoveEntry(wide);
    const HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return WindowsError("open", path, GetLastError());
    return FillFile(file, wide, path, produce, progress, true);
  }

  Error PlaceFile(const std::string& temp, const std::string& path) override {
    std::wstring wide_temp, wide;
    if (DWORD err = ExtendedPath(temp, &wide_temp)) return WindowsError("write", path, err);
    if (DWORD err = ExtendedPath(path, &wide)) return WindowsError("write", path, err);
    if (!MoveFileExW(wide_temp.c_str(), wide.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return WindowsError("write", path, GetLastError());
    }
    return Error();
  }

  // Win32 has no flush of a folder's entries: the renames that must last
  // are written through.
  Error SyncFolder(const std::string&) override { return Error(); }

  std::string OwnPrefix() const override { return "~t2p-"; }

  Error LockJournal(const std::string& path, std::unique_ptr<Journal>* journal,
                    unsigned long long* size) override {
    std::wstring wide;
    if (DWORD err = ExtendedPath(path, &wide)) return WindowsError("open", path, err);
    // A new journal grants nobody but the user and SYSTEM any access.
    SECURITY_ATTRIBUTES owner_only{sizeof owner_only, nullptr, FALSE};
    if (DWORD failed = OwnerOnlyDescriptor(&owner_only.lpSecurityDescriptor)) {
      return WindowsError("open", path, failed);
    }
    // Not shared: while it is open no other process opens, renames or
    // removes it, so the name always leads to the file held. Never through
    // a link: a link there is opened as itself, and refused.
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD err = 0;
    // A run that has just ended may still hold its journal, marked for
    // removal, for a moment: until it is gone it can be neither opened nor
    // made anew.
    for (int attempt = 0; attempt < 25; ++attempt) {
      handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      err = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
      if (err == ERROR_FILE_NOT_FOUND) {
        handle =
            CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, &owner_only,
                        CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        err = handle == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (err == ERROR_FILE_EXISTS) err = ERROR_ACCESS_DENIED;  // made meanwhile: again
      }
      if (err != ERROR_ACCESS_DENIED) break;
      Sleep(20);
    }
    LocalFree(owner_only.lpSecurityDescriptor);
    if (handle == INVALID_HANDLE_VALUE) {
      if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
        return Error::Busy("lock " + path + ": " + SystemMessage(err));
      }
      // Something there that cannot be opened for writing: a folder, or a
      // file of someone else's. Looked at without being opened for use.
      const HANDLE look = CreateFileW(
          wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (look != INVALID_HANDLE_VALUE) {
        Error foreign = ForeignJournal(look);
        CloseHandle(look);
        if (foreign) return foreign;
      }
      return WindowsError("open", path, err);
    }
    if (Error foreign = ForeignJournal(handle)) {
      CloseHandle(handle);
      return foreign;
    }
    LARGE_INTEGER bytes{};
    if (!GetFileSizeEx(handle, &bytes) ||
        !SetFilePointerEx(handle, LARGE_INTEGER{}, nullptr, FILE_END)) {
      const DWORD failed = GetLastError();
      CloseHandle(handle);
      return WindowsError("read", path, failed);
    }
    *size = static_cast<unsigned long long>(bytes.QuadPart);
    *journal = std::make_unique<WindowsJournal>(handle, path);
    return Error();
  }

  const std::string& MachineName() override {
    if (!machine_name_asked_) {
      machine_name_ = ComputerName();
      machine_name_asked_ = true;
    }
    return machine_name_;
  }

  // A process id is reused once the process is gone; its creation time
  // distinguishes the reuse.
  const std::string& ProcessTag() override {
    if (process_tag_.empty()) {
      unsigned long long created = 0;
      (void)CreationTime(GetCurrentProcess(), &created);
      process_tag_ = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(created);
    }
    return process_tag_;
  }

  bool ProcessRunning(const std::string& tag) override {
    DWORD pid = 0;
    unsigned long long created = 0;
    if (!ParseProcessTag(tag, &pid, &created)) return true;
    // The limited right is granted for processes of other users too.
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such id
    bool running = true;
    unsigned long long now_created = 0;
    if (CreationTime(process, &now_created)) {
      // Another process under the id, or the one, ended but still held
      // open by someone. A process that exited with the code STILL_ACTIVE
      // reads as running, which only keeps its journal waiting.
      DWORD code = 0;
      running =
          now_created == created && (!GetExitCodeProcess(process, &code) || code == STILL_ACTIVE);
    }
    CloseHandle(process);
    return running;
  }

  // Asked of the folder's volume by the name of its file system. A share
  // names the file system of the server's disk, but numbers its files as
  // the server pleases.
  // Wine names the file system of every disk that a drive letter maps
  // "NTFS", whatever it is (ext4, tmpfs, exFAT), and fails the question for
  // a folder on a mount that no drive letter maps (a tmpfs or a FUSE exFAT
  // mount reached through Z:), which then reads as false: under Wine the
  // answer separates lettered drives from other mounts, not exFAT from NTFS.
  bool KeepsFileNumbers(const std::string& folder) override {
    std::wstring wide;
    if (ExtendedPath(folder, &wide) != 0) return false;
    const HANDLE handle = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    wchar_t name[MAX_PATH + 1];
    bool keeps = GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, name,
                                               MAX_PATH + 1) &&
                 (std::wstring_view(name) == L"NTFS" || std::wstring_view(name) == L"ReFS");
    FILE_REMOTE_PROTOCOL_INFO remote{};
    if (keeps &&
        GetFileInformationByHandleEx(handle, FileRemoteProtocolInfo, &remote, sizeof remote)) {
      keeps = false;  // only a file on a share has a remote protocol
    }
    CloseHandle(handle);
    return keeps;
  }

  Error AbsolutePath(const std::string& path, std::string* absolute) override {
    const std::wstring wide = Widen(path);
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n =
          GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
      if (n == 0) return WindowsError("open", path, GetLastError());
      if (n < full.size()) {
        full.resize(n);
        break;
      }
      full.resize(n);
    }
    *absolute = winpath::Clean(Narrow(full));
    return Error();
  }

  Error ListedName(const std::string& path, std::string* name) override {
    std::wstring wide;
    if (DWORD err = ExtendedPath(path, &wide)) return WindowsError("stat", path, err);
    WIN32_FIND_DATAW data;
    const HANDLE find =
        FindFirstFileExW(wide.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return WindowsError("stat", path, GetLastError());
    FindClose(find);
    *name = Narrow(data.cFileName);
    return Error();
  }

  using Platform::MakeDirs;
  Error MakeDirs(const std::string& given, std::vector<std::string>* made) override {
    // Win32 resolves ".." lexically, so resolving it first names the same
    // folder and keeps a "a\..\b" from creating "a" on the way.
    const std::string path = given.starts_with("\\\\?\\") || given.starts_with("\\\\.\\")
                                 ? given
                                 : winpath::Clean(given);
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    const size_t root = RootLength(path);
    // Walk up to the deepest folder that exists, noting the missing ones;
    // no recursion, as a path can hold thousands of parts.
    std::vector<size_t> missing;
    size_t end = path.size();
    while (end > root && separator(path[end - 1])) --end;
    while (end > root) {
      DWORD attributes;
      const bool exists = Attributes(std::string_view(path).substr(0, end), &attributes) == 0;
      if (exists && IsFolder(attributes)) break;
      missing.push_back(end);
      if (exists) break;  // a file: creating the folder reports why
      while (end > root && !separator(path[end - 1])) --end;
      while (end > root && separator(path[end - 1])) --end;
    }
    if (missing.empty() && end <= root) {
      // Only the volume is left: it cannot be created, only be missing.
      DWORD attributes;
      if (DWORD err = Attributes(path, &attributes)) return WindowsError("mkdir", path, err);
      return Error();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      const std::string folder = path.substr(0, *it);
      std::wstring wide;
      if (DWORD err = ExtendedPath(folder, &wide)) return WindowsError("mkdir", folder, err);
      if (CreateDirectoryW(wide.c_str(), nullptr)) {
        if (made != nullptr) made->push_back(folder);
        continue;
      }
      const DWORD err = GetLastError();
      if (err == ERROR_ALREADY_EXISTS) {
        // Made meanwhile, or there but unreadable: its children will tell.
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || IsFolder(attributes)) continue;
      }
      return WindowsError("mkdir", folder, err);
    }
    return Error();
  }

  Error RemoveFolder(const std::string& path) override {
    std::wstring wide;
    if (DWORD err = ExtendedPath(path, &wide)) return WindowsError("remove", path, err);
    // Fails on a folder with anything in it.
    if (RemoveDirectoryW(wide.c_str())) return Error();
    return WindowsError("remove", path, GetLastError());
  }

  Error RemoveFile(const std::string& path) override {
    std::wstring wide;
    if (DWORD err = ExtendedPath(path, &wide)) return WindowsError("remove", path, err);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (IsFolder(attributes)) {
      if (!RemoveDirectoryW(wide.c_str())) return WindowsError("remove", path, GetLastError());
      return Error();
    }
    const bool read_only = attributes != INVALID_FILE_ATTRIBUTES &&
                           (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
                           (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    bool cleared = false;
    if (read_only) {
      const DWORD rest = attributes & ~FILE_ATTRIBUTE_READONLY;
      cleared = SetFileAttributesW(wide.c_str(), rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL);
    }
    if (!DeleteFileW(wide.c_str())) {
      const DWORD err = GetLastError();
      // A file that stays (open elsewhere, say) keeps its protection.
      if (cleared) SetFileAttributesW(wide.c_str(), attributes);
      return WindowsError("remove", path, err);
    }
    return Error();
  }

  Error RenameFile(const std::string& from, const std::string& to) override {
    const std::string names = from + " " + to;
    std::wstring wide_from, wide_to;
    if (DWORD err = ExtendedPath(from, &wide_from)) return WindowsError("rename", names, err);
    if (DWORD err = ExtendedPath(to, &wide_to)) return WindowsError("rename", names, err);
    if (!MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return WindowsError("rename", names, GetLastError());
    }
    return Error();
  }

  using Platform::RenameNoReplace;
  // One open of the source: its identity is read from the handle and the
  // rename goes through the same handle, so the identity told is the file
  // moved, whatever comes to its name meanwhile. The link itself is moved,
  // as MoveFileExW would, and a folder too.
  Error RenameNoReplace(const std::string& from, const std::string& to,
                        FileIdentity* moved) override {
    const std::string names = from + " " + to;
    std::wstring wide_from, wide_to;
    if (DWORD err = ExtendedPath(from, &wide_from)) return WindowsError("rename", names, err);
    if (DWORD err = ExtendedPath(to, &wide_to)) return WindowsError("rename", names, err);
    const HANDLE handle = CreateFileW(
        wide_from.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return WindowsError("rename", names, GetLastError());
    if (moved != nullptr) {
      (void)HandleIdentity(handle, SplitPath(*this, from).dir, &folder_ids_, moved);
    }
    // The new name as a whole path; the system makes it its own form.
    const size_t name_bytes = wide_to.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + name_bytes +
                                      sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(rename->FileName, wide_to.c_str(), name_bytes + sizeof(wchar_t));
    const BOOL ok = SetFileInformationByHandle(handle, FileRenameInfo, rename,
                                               static_cast<DWORD>(buffer.size()));
    const DWORD err = ok ? 0 : GetLastError();
    CloseHandle(handle);
    if (ok) return Error();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
      return Error::Exists("rename " + names + ": " + SystemMessage(err));
    }
    return WindowsError("rename", names, err);
  }

  Error SetAside(const std::string& path, const char* op, std::string* aside) override {
    const bool rename_words = std::string_view(op) == "rename";
    std::wstring wide;
    if (DWORD err = ExtendedPath(path, &wide)) return WindowsError(op, path, err);
    DWORD attributes;
    if (DWORD err = Attributes(path, &attributes)) return WindowsError(op, path, err);
    if (IsFolder(attributes)) {
      if (DWORD err = FolderEmptyError(wide)) return WindowsError(op, path, err);
    }
    // A short name, so that it fits wherever the set-aside name fits. The
    // extended form always holds a backslash after its volume.
    const std::string dir = SplitPath(*this, path).dir;
    const std::wstring wide_dir = wide.substr(0, wide.rfind(L'\\') + 1);
    if (!aside->empty()) {
      const std::wstring wide_aside = wide_dir + Widen(SplitPath(*this, *aside).base);
      if (MoveFileExW(wide.c_str(), wide_aside.c_str(), 0)) return Error();
      const DWORD err = GetLastError();
      Error failed = WindowsError(op, rename_words ? path + " " + *aside : path, err);
      if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
        return Error::Exists(failed.text());
      }
      return failed;
    }
    for (int attempt = 0;; ++attempt) {
      const std::string name = "~t2p-" + std::to_string(GetCurrentProcessId()) + "-" +
                               std::to_string(temp_counter_++) + ".old";
      *aside = dir.empty() ? name : winpath::Join(dir, name);
      const std::wstring wide_aside = wide_dir + Widen(name);
      if (MoveFileExW(wide.c_str(), wide_aside.c_str(), 0)) return Error();
      const DWORD err = GetLastError();
      if ((err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) && attempt < 100) continue;
      return WindowsError(op, rename_words ? path + " " + *aside : path, err);
    }
  }

  Error Identify(const std::string& path, FileIdentity* identity) override {
    std::wstring wide;
    if (DWORD err = ExtendedPath(path, &wide)) return WindowsError("stat", path, err);
    // No access rights are needed to read an entry's identity; the backup
    // flag opens folders too, and a link is not followed.
    const HANDLE handle = CreateFileW(
        wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return WindowsError("stat", path, GetLastError());
    const DWORD err = FullIdentity(handle, identity);
    CloseHandle(handle);
    if (err != 0) return WindowsError("stat", path, err);
    return Error();
  }

  Error ListFolder(const std::string& folder, std::vector<std::string>* names) override {
    std::wstring wide;
    if (DWORD err = ExtendedPath(folder, &wide)) return WindowsError("open", folder, err);
    names->clear();
    // A folder written with a separator at its end would give "\\*".
    if (wide.size() > 7 && wide.back() == L'\\') wide.pop_back();
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileExW((wide + L"\\*").c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND) return Error();  // no entry at all
      return WindowsError("open", folder, err);
    }
    do {
      const std::wstring_view name = data.cFileName;
      if (name != L"." && name != L"..") names->push_back(Narrow(name));
    } while (FindNextFileW(find, &data));
    const DWORD err = GetLastError();
    FindClose(find);
    if (err != ERROR_NO_MORE_FILES) return WindowsError("read", folder, err);
    return Error();
  }

  Error StartProcess(const std::string& program, const std::vector<std::string>& args) override {
    out_.Flush();
    // A NUL would silently cut the command line short.
    bool has_nul = program.find('\0') != std::string::npos;
    std::vector<std::wstring> wide_args;
    for (const std::string& arg : args) {
      has_nul = has_nul || arg.find('\0') != std::string::npos;
      wide_args.push_back(Widen(arg));
    }
    if (has_nul) return WindowsError("start", program, ERROR_INVALID_PARAMETER);
    const std::wstring wide_program = Widen(program);
    const std::wstring search_path = ProgramSearchPath();
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = SearchPathW(search_path.c_str(), wide_program.c_str(), L".exe",
                                  static_cast<DWORD>(found.size()), found.data(), nullptr);
      if (n == 0) return WindowsError("start", program, GetLastError());
      if (n < found.size()) {
        found.resize(n);
        break;
      }
      found.resize(n);
    }
    std::wstring command_line = win32::CommandLine(wide_program, wide_args);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(found.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
      return WindowsError("start", program, GetLastError());
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return Error();
  }

  Error RevealFile(const std::string& path) override {
    const Command command = RevealCommand(WindowsPaths(), path);
    return StartProcess(command.program, command.args);
  }

  LocalTime Now() override {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute};
  }

  bool StderrIsTerminal() override {
    if (stderr_console_ < 0) stderr_console_ = IsConsole(GetStdHandle(STD_ERROR_HANDLE)) ? 1 : 0;
    return stderr_console_ == 1;
  }

  // Read from memory the system keeps up to date, with no call into the
  // kernel; its steps of 10 to 16 ms are fine enough for a progress line.
  unsigned long long MonotonicMs() override { return GetTickCount64(); }

  void ShowProgress(std::string_view text) override {
    WriteStdHandle(STD_ERROR_HANDLE, progress_.Show(text));
  }

  void WriteTerminalLine(std::string_view line) override {
    out_.Flush();
    BlankProgress();
    std::string text(line);
    text += '\n';
    WriteStdHandle(STD_ERROR_HANDLE, text);
  }

 private:
  // Writes what produce appends into the new file at temp, flushed to the
  // disk when asked, and closes it, telling progress as WriteFileWith does. On
  // any failure temp is removed too. The errors name path, the file temp
  // stands in for.
  Error FillFile(HANDLE file, const std::wstring& temp, const std::string& path,
                 const std::function<Error(FileSink&)>& produce,
                 const std::function<void(uint64_t)>& progress, bool flush) {
    Error failed;
    try {
      failed = ProduceInChunks(
          *this, path, produce,
          [file, &path](std::string_view chunk) {
            const DWORD err = WriteAll(file, chunk);
            return err != 0 ? WindowsError("write", path, err) : Error();
          },
          progress);
    } catch (...) {
      CloseHandle(file);
      DeleteFileW(temp.c_str());
      throw;
    }
    if (!failed && flush && !FlushFileBuffers(file)) {
      failed = WindowsError("write", path, GetLastError());
    }
    if (failed) {
      CloseHandle(file);
      DeleteFileW(temp.c_str());
      return failed;
    }
    if (!CloseHandle(file)) {
      const DWORD err = GetLastError();
      DeleteFileW(temp.c_str());
      return WindowsError("close", path, err);
    }
    return Error();
  }

  void BlankProgress() {
    if (progress_.shown()) WriteStdHandle(STD_ERROR_HANDLE, progress_.Blank());
  }

  unsigned temp_counter_ = 0;
  std::string machine_name_;
  bool machine_name_asked_ = false;
  std::string process_tag_;  // empty until asked
  FolderIds folder_ids_;     // of the folder the last move came from
  int stderr_console_ = -1;  // not asked yet
  // A console shows control sequences as text unless told otherwise.
  ProgressLine progress_{false};
  // What would be lost with a console window that closes as the run ends.
  bool printed_to_console_ = false;
  bool cut_notice_to_console_ = false;
  OutputBuffer out_{[this](std::string_view bytes) {
    BlankProgress();
    if (WriteStdHandle(STD_OUTPUT_HANDLE, bytes)) printed_to_console_ = true;
  }};
};

}  // namespace

Platform& SystemPlatform() {
  static WindowsPlatform platform;
  return platform;
}

void SetProcessPolicy() {
  LoadLibrariesFromTheSystemOnly();
  CatchInterruptions();
}
