// The platform on Windows: UTF-8 at the interface, the wide Win32 API and
// the native NT calls below it. A path the operator hands over is opened in
// its extended-length form, so any path length and character works; every
// other file is reached by NtCreateFile relative to a folder handle held
// open (OBJECT_ATTRIBUTES.RootDirectory), and renamed with the handle of
// the folder it goes to as the rename's RootDirectory, so that a folder
// renamed or swapped for a junction meanwhile sends nothing elsewhere.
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
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/screen.h"
#include "platform/win32_text.h"

// Native calls that MinGW's winternl.h does not declare; ntdll exports them
// on every Windows version the program runs on.
extern "C" {
NTSTATUS NTAPI NtQueryFullAttributesFile(POBJECT_ATTRIBUTES attributes,
                                         FILE_NETWORK_OPEN_INFORMATION* information);
NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc,
                                    PVOID apc_context, PIO_STATUS_BLOCK io, PVOID buffer,
                                    ULONG length, FILE_INFORMATION_CLASS information_class,
                                    BOOLEAN single_entry, PUNICODE_STRING mask,
                                    BOOLEAN restart_scan);
}

namespace {

using win32::ExtendedPath;
using win32::Narrow;
using win32::Widen;

// The few NTSTATUS values the code tells apart (ntstatus.h would clash
// with the ones windows.h defines).
constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kCannotDelete = static_cast<NTSTATUS>(0xC0000121);

// The system's message where a link (a symbolic link, junction or mount
// point) stands where the program opens an entry of its own: the one that
// Windows gives for a reparse point it does not follow.
constexpr DWORD kLinkCode = ERROR_CANT_ACCESS_FILE;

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

bool NotFoundCode(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH;
}

// The one place where a system error code becomes an error value.
Error WindowsError(std::string_view op, std::string_view path, DWORD code) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(SystemMessage(code));
  if (NotFoundCode(code)) return Error::NotFound(std::move(text));
  return Error::Failure(std::move(text));
}

// The Win32 error code of a native call's status, as the Win32 functions
// over it would set it.
DWORD Code(NTSTATUS status) { return NT_SUCCESS(status) ? 0 : RtlNtStatusToDosError(status); }

Error NtError(std::string_view op, std::string_view path, NTSTATUS status) {
  return WindowsError(op, path, Code(status));
}

long long FileTimeValue(const FILETIME& time) {
  return static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                                time.dwLowDateTime);
}

// A handle closed with the object.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() { Close(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE* out() {
    Close();
    return &handle_;
  }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void Close() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The name of one entry as a native call relative to its folder takes it.
// Win32 drops the dots and blanks that end a path's last part, so that
// "a.mov." and "a.mov" name one file: the name is stored so here too. A
// name that holds a separator or a NUL, or that nothing is left of (".",
// ".."), names no entry of the folder: ERROR_INVALID_NAME, rather than the
// folder itself or one above it. Returns 0 or the system error code.
DWORD EntryName(std::string_view name, std::wstring* wide) {
  const std::string_view stored = winpath::StoredName(name);
  if (stored.empty() || stored.find_first_of(std::string_view("\\/\0", 3)) != std::string::npos) {
    return ERROR_INVALID_NAME;
  }
  *wide = Widen(stored);
  if (wide->size() > 0x7FFF) return ERROR_FILENAME_EXCED_RANGE;  // a UNICODE_STRING's limit
  return 0;
}

// A name relative to a folder handle, as OBJECT_ATTRIBUTES hold it: looked
// up without regard to letter case, as Win32 looks up every name.
class RelativeName {
 public:
  RelativeName(HANDLE folder, const std::wstring& name, PSECURITY_DESCRIPTOR security = nullptr) {
    text_.Buffer = const_cast<wchar_t*>(name.data());
    text_.Length = text_.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    InitializeObjectAttributes(&object_, &text_, OBJ_CASE_INSENSITIVE, folder, security);
  }
  RelativeName(const RelativeName&) = delete;
  RelativeName& operator=(const RelativeName&) = delete;
  OBJECT_ATTRIBUTES* get() { return &object_; }

 private:
  UNICODE_STRING text_;
  OBJECT_ATTRIBUTES object_;
};

// NtCreateFile of name in the folder, for synchronous use (the handle keeps
// a file position, as a handle of CreateFileW does). information, when
// given, is told what the call did (FILE_CREATED, FILE_OPENED).
NTSTATUS CreateIn(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                  ULONG disposition, ULONG options, OwnedHandle* handle,
                  ULONG_PTR* information = nullptr, ULONG attributes = 0,
                  PSECURITY_DESCRIPTOR security = nullptr) {
  RelativeName object(folder, name, security);
  IO_STATUS_BLOCK io{};
  HANDLE* out = handle->out();
  const NTSTATUS status =
      NtCreateFile(out, access | SYNCHRONIZE, object.get(), &io, nullptr, attributes, share,
                   disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) *out = nullptr;
  if (information != nullptr) *information = io.Information;
  return status;
}

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a folder is held open with: enough to list it and to be the root of
// opens and renames relative to it, shared so that anyone may still rename
// or remove it.
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE | FILE_READ_ATTRIBUTES;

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

// The identity of the entry a handle holds, in full, and its attributes: 0,
// or the system's error code.
DWORD FullIdentity(HANDLE handle, FileIdentity* identity, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return GetLastError();
  FILE_ID_INFO id{};
  const bool wide_id = GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id);
  *identity = FileIdentity();
  TellIdentity(info, wide_id ? &id : nullptr, identity);
  *attributes = info.dwFileAttributes;
  return 0;
}

// What a look shows of an entry: its kind, size and time, no number.
void TellLooked(const FILE_NETWORK_OPEN_INFORMATION& info, FileIdentity* identity) {
  *identity = FileIdentity();
  identity->folder = (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  identity->size = static_cast<unsigned long long>(info.EndOfFile.QuadPart);
  identity->mtime = info.LastWriteTime.QuadPart;
}

// What a folder's file system tells of the ids of its files, learnt once
// per folder: the 128-bit id comes with the volume's serial number, and
// asking for that can cost a round trip to the system's volume manager.
// Where the ids are the 64-bit file numbers (their high half zero, as on
// NTFS and FAT), a file's number then stands for its id.
struct FolderIds {
  FileIdentity folder;  // the folder the ids were learnt in
  unsigned long long volume = 0;
  bool numbers_are_ids = false;
};

// The identity of the entry a handle holds, for a move and the undo of
// one: a single question (FileAllInformation, whose fixed part holds the
// file's number, size, times and attributes; the name that follows it is
// not asked for, so the system answers STATUS_BUFFER_OVERFLOW) and the
// folder's volume as learnt once, as GetFileInformationByHandle gives
// it. Where the folder's ids are more than numbers, the full id is asked
// for each file; where the system answers none of this, its full answer.
bool HandleIdentity(HANDLE handle, const FileIdentity& folder, FolderIds* ids,
                    FileIdentity* identity) {
  DWORD attributes = 0;
  alignas(FILE_ALL_INFORMATION) unsigned char all_bytes[sizeof(FILE_ALL_INFORMATION)];
  auto* all = reinterpret_cast<FILE_ALL_INFORMATION*>(all_bytes);
  IO_STATUS_BLOCK io{};
  const NTSTATUS asked =
      NtQueryInformationFile(handle, &io, all, sizeof all_bytes, FileAllInformation);
  if (NT_SUCCESS(asked) || asked == kBufferOverflow) {
    BY_HANDLE_FILE_INFORMATION info{};
    info.dwFileAttributes = all->BasicInformation.FileAttributes;
    const LONGLONG size = all->StandardInformation.EndOfFile.QuadPart;
    const LONGLONG written = all->BasicInformation.LastWriteTime.QuadPart;
    info.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    info.nFileSizeLow = static_cast<DWORD>(size);
    info.ftLastWriteTime.dwHighDateTime = static_cast<DWORD>(written >> 32);
    info.ftLastWriteTime.dwLowDateTime = static_cast<DWORD>(written);
    info.nNumberOfLinks = all->StandardInformation.NumberOfLinks;
    const auto file_number =
        static_cast<unsigned long long>(all->InternalInformation.IndexNumber.QuadPart);
    const bool learnt = SameEntry(ids->folder, folder) && ids->numbers_are_ids;
    FILE_ID_INFO id{};
    if (learnt) {
      id.VolumeSerialNumber = ids->volume;
      std::memcpy(id.FileId.Identifier, &file_number, sizeof file_number);
    } else if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
      ids->folder = folder;
      ids->volume = id.VolumeSerialNumber;
    } else {
      ids->folder = FileIdentity();
      return FullIdentity(handle, identity, &attributes) == 0;
    }
    *identity = FileIdentity();
    TellIdentity(info, &id, identity);
    if (!learnt) ids->numbers_are_ids = identity->high == 0 && identity->low == file_number;
    return true;
  }
  return FullIdentity(handle, identity, &attributes) == 0;
}

// A folder held open by its handle.
class WindowsFolder final : public Folder {
 public:
  WindowsFolder(std::string path, const FileIdentity& identity, HANDLE handle)
      : Folder(std::move(path), identity), handle_(handle) {}
  ~WindowsFolder() override { CloseHandle(handle_); }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

// Every folder this platform is given is one it opened.
HANDLE HandleOf(const Folder& folder) { return static_cast<const WindowsFolder&>(folder).handle(); }

// Set by the console control handler, which runs on a thread of its own.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Set by Exit: the run has ended, so a closing console may end the process.
HANDLE g_run_ended = nullptr;

// The system ends the process once the handler returns from a close, logoff
// or shutdown event, and at the latest about five seconds after the event.
// The handler returns only once the run has ended through Exit, so that the
// undo, which the request to stop begins as Ctrl+C does, goes on for every
// moment the system grants; the steps it could not take back stay in the
// journal, for the next run.
constexpr DWORD kCloseWaitMs = INFINITE;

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

// Marks the entry the handle holds for removal as the handle closes; the
// handle needs DELETE. Returns 0 or the system error code.
DWORD MarkForRemoval(HANDLE handle) {
  FILE_DISPOSITION_INFO remove{};
  remove.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(handle, FileDispositionInfo, &remove, sizeof remove)) {
    return GetLastError();
  }
  return 0;
}

// True when the entry at name in the folder is a reparse point (a link of
// either kind, a junction, a mount point).
bool ReparsePointIn(HANDLE folder, const std::wstring& name) {
  OwnedHandle handle;
  FILE_BASIC_INFO basic{};
  return NT_SUCCESS(CreateIn(folder, name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                             FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, &handle)) &&
         GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &basic, sizeof basic) &&
         (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Removes the entry at name in the folder itself, a link as a link, even
// when it is hidden or read-only; nothing when there is none.
void RemoveEntryIn(HANDLE folder, const std::wstring& name) {
  OwnedHandle handle;
  if (!NT_SUCCESS(CreateIn(folder, name, DELETE | FILE_WRITE_ATTRIBUTES, kShareAll, FILE_OPEN,
                           FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, &handle))) {
    return;
  }
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  (void)SetFileInformationByHandle(handle.get(), FileBasicInfo, &basic, sizeof basic);
  (void)MarkForRemoval(handle.get());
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

// What the open journal file is, for the caller to judge. The handle needs
// READ_CONTROL.
void TellFacts(HANDLE handle, FileFacts* facts) {
  *facts = FileFacts();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    facts->kind = FileFacts::kLink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    facts->kind = FileFacts::kOther;
  }
  facts->links = info.nNumberOfLinks;
  facts->owners_kept = KeepsAccessLists(handle);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &descriptor) == ERROR_SUCCESS) {
    if (owner != nullptr && !OwnSid(owner)) {
      facts->owned = false;
      facts->owner = AccountName(owner);
    }
    facts->others_may_write = OthersMayWrite(dacl);
    LocalFree(descriptor);
  }
}

// Reads the file the handle holds from its position to its end, rather than
// trusting its size: the file may change meanwhile. Errors name path.
Error ReadWhole(HANDLE file, const std::string& path, std::string* contents) {
  std::string data;
  LARGE_INTEGER size;
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 &&
      static_cast<unsigned long long>(size.QuadPart) < data.max_size()) {
    // Room for the last, empty read too, so the buffer is never moved.
    data.reserve(static_cast<size_t>(size.QuadPart) + (1u << 20));
  }
  for (;;) {
    const size_t old_size = data.size();
    data.resize(old_size + (1u << 20));
    DWORD got = 0;
    if (!::ReadFile(file, data.data() + old_size, 1u << 20, &got, nullptr)) {
      return WindowsError("read", path, GetLastError());
    }
    data.resize(old_size + got);
    if (got == 0) break;
  }
  *contents = std::move(data);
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
  // A console shows control sequences as text: a progress line is wiped by
  // blanks.
  WindowsPlatform() : Platform(true, false) {}
  ~WindowsPlatform() override { FlushStdout(); }

  // --- Folders and files ---------------------------------------------------

  Error OpenFolder(const Folder* parent, const std::string& name, bool create,
                   std::unique_ptr<Folder>* folder, bool* made) override {
    if (made != nullptr) *made = false;
    if (parent == nullptr) return OpenPath(name, create, folder, made);
    const std::string path = PathIn(*this, *parent, name);
    std::wstring wide;
    if (DWORD err = EntryName(name, &wide)) return WindowsError("open", path, err);
    // Opened as itself, never through a link: a link there shows as a
    // reparse point and is refused.
    constexpr ULONG kOptions =
        FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT;
    OwnedHandle handle;
    ULONG_PTR done = 0;
    NTSTATUS status = CreateIn(HandleOf(*parent), wide, kFolderAccess, kShareAll,
                               create ? FILE_OPEN_IF : FILE_OPEN, kOptions, &handle, &done);
    if (status == kNotADirectory) {
      // A link of the file kind is a link all the same.
      if (ReparsePointIn(HandleOf(*parent), wide)) {
        return Error::Link("open " + path + ": " + SystemMessage(kLinkCode));
      }
      // A file there: as making a folder over a file fails.
      if (create) return WindowsError("mkdir", path, ERROR_ALREADY_EXISTS);
      return Error::NotFound("open " + path + ": " + SystemMessage(ERROR_DIRECTORY));
    }
    if (!NT_SUCCESS(status) && create) {
      // Whether the folder could not be made, or is there but cannot be
      // opened, tells which operation failed.
      OwnedHandle there;
      const NTSTATUS open =
          CreateIn(HandleOf(*parent), wide, kFolderAccess, kShareAll, FILE_OPEN, kOptions, &there);
      if (open == kNameNotFound || open == kPathNotFound || open == kNoSuchFile) {
        return NtError("mkdir", path, status);
      }
      if (NT_SUCCESS(open)) {
        status = open;
        done = FILE_OPENED;
        *handle.out() = there.release();
      }
    }
    if (!NT_SUCCESS(status)) return NtError("open", path, status);
    FileIdentity identity;
    DWORD attributes = 0;
    if (DWORD err = FullIdentity(handle.get(), &identity, &attributes)) {
      return WindowsError("open", path, err);
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return Error::Link("open " + path + ": " + SystemMessage(kLinkCode));
    }
    if (made != nullptr) *made = done == FILE_CREATED;
    *folder = std::make_unique<WindowsFolder>(path, identity, handle.release());
    return Error();
  }

  // Relative to a folder, one attributes query (NtQueryFullAttributesFile
  // with the folder as RootDirectory), as GetFileAttributesExW is by path;
  // neither follows a link at the name. Where the system does not honour
  // the RootDirectory of that query (Wine answers "not found" for every
  // name), the entry is opened relative to the folder and asked instead.
  Error Look(const Folder* folder, const std::string& name, FileIdentity* identity,
             LookFor what) override {
    if (folder == nullptr) return LookAtPath(name, identity, what);
    const std::string path = PathIn(*this, *folder, name);
    std::wstring wide;
    if (DWORD err = EntryName(name, &wide)) return WindowsError("stat", path, err);
    if (what == LookFor::kEntry) {
      // The entry itself in full, its number too, as a move's target or
      // an undo's ends are identified: opened without following a link.
      OwnedHandle handle;
      const NTSTATUS opened =
          CreateIn(HandleOf(*folder), wide, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                   FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, &handle);
      if (!NT_SUCCESS(opened)) return NtError("stat", path, opened);
      DWORD attributes = 0;
      if (DWORD err = FullIdentity(handle.get(), identity, &attributes)) {
        return WindowsError("stat", path, err);
      }
      return Error();
    }
    FILE_NETWORK_OPEN_INFORMATION info{};
    const int query = relative_query_.load();
    NTSTATUS status = kNameNotFound;
    if (query != kQueryIgnoresRoot) {
      RelativeName object(HandleOf(*folder), wide);
      status = NtQueryFullAttributesFile(object.get(), &info);
      if (NT_SUCCESS(status)) relative_query_.store(kQueryWorks);
      const bool unsure = query == kQueryUntried && NotFoundCode(Code(status));
      if (!NT_SUCCESS(status) && !unsure) return NtError("stat", path, status);
    }
    // Where the system's query passes over the folder (Wine), the look goes
    // by the path as the floor's does: one call. It only looks; every
    // change still goes through the folder held.
    if (query == kQueryIgnoresRoot) return LookAtPath(path, identity, what);
    if (!NT_SUCCESS(status)) {
      OwnedHandle handle;
      status = CreateIn(HandleOf(*folder), wide, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                        FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, &handle);
      if (!NT_SUCCESS(status)) return NtError("stat", path, status);
      // There after all: the query passed over the folder.
      if (query == kQueryUntried) relative_query_.store(kQueryIgnoresRoot);
      IO_STATUS_BLOCK io{};
      status =
          NtQueryInformationFile(handle.get(), &io, &info, sizeof info, FileNetworkOpenInformation);
      if (!NT_SUCCESS(status)) return NtError("stat", path, status);
    }
    TellLooked(info, identity);
    if (what == LookFor::kMedia && (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // A link: missing where what it leads to is.
      OwnedHandle target;
      status = CreateIn(HandleOf(*folder), wide, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                        FILE_OPEN_FOR_BACKUP_INTENT, &target);
      if (NotFoundCode(Code(status))) return NtError("stat", path, status);
    }
    return Error();
  }

  Error List(const Folder& folder, std::vector<std::string>* names) override {
    names->clear();
    // Entries are 8-byte aligned in the buffer.
    std::vector<unsigned long long> buffer((64u << 10) / sizeof(unsigned long long));
    for (bool first = true;; first = false) {
      IO_STATUS_BLOCK io{};
      const NTSTATUS status =
          NtQueryDirectoryFile(HandleOf(folder), nullptr, nullptr, nullptr, &io, buffer.data(),
                               static_cast<ULONG>(buffer.size() * sizeof buffer[0]),
                               FileNamesInformation, FALSE, nullptr, first ? TRUE : FALSE);
      if (status == kNoMoreFiles || (first && status == kNoSuchFile)) break;
      if (!NT_SUCCESS(status)) return NtError("read", folder.path(), status);
      const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
      for (;;) {
        const auto* entry = reinterpret_cast<const FILE_NAMES_INFORMATION*>(at);
        const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") names->push_back(Narrow(name));
        if (entry->NextEntryOffset == 0) break;
        at += entry->NextEntryOffset;
      }
    }
    return Error();
  }

  // One open of the source: its identity is read from the handle and the
  // rename goes through the same handle, so the identity told is the file
  // moved, whatever comes to its name meanwhile. The link itself is moved,
  // and a folder too. The new name is given relative to the target
  // folder's handle, its RootDirectory.
  Error Rename(const Folder& from, const std::string& from_name, const Folder& to,
               const std::string& to_name, Replace replace, FileIdentity* moved) override {
    const std::string names = PathIn(*this, from, from_name) + " " + PathIn(*this, to, to_name);
    std::wstring wide_from, wide_to;
    if (DWORD err = EntryName(from_name, &wide_from)) return WindowsError("rename", names, err);
    if (DWORD err = EntryName(to_name, &wide_to)) return WindowsError("rename", names, err);
    OwnedHandle handle;
    NTSTATUS status =
        CreateIn(HandleOf(from), wide_from, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                 FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, &handle);
    if (!NT_SUCCESS(status)) return NtError("rename", names, status);
    if (replace == Replace::kNeverIfStill) {
      FileIdentity now;
      if (HandleIdentity(handle.get(), from.identity(), &folder_ids_, &now) &&
          !StillTheFile(*moved, now)) {
        return Error::Foreign("rename " + names + ": another file is there");
      }
    } else if (moved != nullptr) {
      (void)HandleIdentity(handle.get(), from.identity(), &folder_ids_, moved);
    }
    const size_t name_bytes = wide_to.size() * sizeof(wchar_t);
    std::vector<unsigned long long> buffer((offsetof(FILE_RENAME_INFORMATION, FileName) +
                                            name_bytes + sizeof(wchar_t) +
                                            sizeof(unsigned long long) - 1) /
                                           sizeof(unsigned long long));
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    rename->ReplaceIfExists = replace == Replace::kFile ? TRUE : FALSE;
    rename->RootDirectory = HandleOf(to);
    rename->FileNameLength = static_cast<ULONG>(name_bytes);
    std::memcpy(rename->FileName, wide_to.data(), name_bytes);
    IO_STATUS_BLOCK io{};
    status = NtSetInformationFile(handle.get(), &io, rename,
                                  static_cast<ULONG>(buffer.size() * sizeof buffer[0]),
                                  FileRenameInformation);
    if (NT_SUCCESS(status)) return Error();
    const DWORD err = Code(status);
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
      return Error::Exists("rename " + names + ": " + SystemMessage(err));
    }
    return WindowsError("rename", names, err);
  }

  // Through a handle of the entry, marked for removal: the name goes as the
  // handle closes. A read-only file has its attribute cleared first, and
  // set again where it stays after all.
  Error Remove(const Folder& folder, const std::string& name, bool is_folder) override {
    const std::string path = PathIn(*this, folder, name);
    std::wstring wide;
    if (DWORD err = EntryName(name, &wide)) return WindowsError("remove", path, err);
    const ULONG options = FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
                          (is_folder ? FILE_DIRECTORY_FILE : 0);
    OwnedHandle handle;
    NTSTATUS status = CreateIn(HandleOf(folder), wide, DELETE | FILE_READ_ATTRIBUTES, kShareAll,
                               FILE_OPEN, options, &handle);
    if (!NT_SUCCESS(status)) return NtError("remove", path, status);
    FILE_DISPOSITION_INFORMATION remove{TRUE};
    IO_STATUS_BLOCK io{};
    status =
        NtSetInformationFile(handle.get(), &io, &remove, sizeof remove, FileDispositionInformation);
    if (status != kCannotDelete && status != kAccessDenied) {
      return NT_SUCCESS(status) ? Error() : NtError("remove", path, status);
    }
    // Read-only, as a rule: cleared through a handle that may change the
    // attributes, as the one to remove it by may not.
    FILE_BASIC_INFO basic{};
    OwnedHandle writable;
    if (!NT_SUCCESS(CreateIn(HandleOf(folder), wide, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             kShareAll, FILE_OPEN, options, &writable)) ||
        !GetFileInformationByHandleEx(writable.get(), FileBasicInfo, &basic, sizeof basic) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
      return NtError("remove", path, status);
    }
    const DWORD attributes = basic.FileAttributes;
    basic = FILE_BASIC_INFO{};  // zero times: left as they are
    basic.FileAttributes = attributes & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(writable.get(), FileBasicInfo, &basic, sizeof basic)) {
      return NtError("remove", path, status);
    }
    const NTSTATUS again =
        NtSetInformationFile(handle.get(), &io, &remove, sizeof remove, FileDispositionInformation);
    if (NT_SUCCESS(again)) return Error();
    // A file that stays keeps its protection.
    basic.FileAttributes = attributes;
    (void)SetFileInformationByHandle(writable.get(), FileBasicInfo, &basic, sizeof basic);
    return NtError("remove", path, again);
  }

  Error WriteFile(const Folder& folder, const std::string& name, const std::string& shown,
                  const std::function<Error(FileSink&)>& produce,
                  const std::function<void(uint64_t)>& progress) override {
    std::wstring wide;
    if (DWORD err = EntryName(name, &wide)) return WindowsError("open", shown, err);
    // Whatever is left at the name goes first, as itself: a link is never
    // followed, and its target never touched.
    RemoveEntryIn(HandleOf(folder), wide);
    OwnedHandle file;
    const NTSTATUS status = CreateIn(HandleOf(folder), wide, GENERIC_WRITE | DELETE, 0, FILE_CREATE,
                                     FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &file,
                                     nullptr, FILE_ATTRIBUTE_NORMAL);
    if (status == kNameCollision) return WindowsError("open", shown, ERROR_FILE_EXISTS);
    if (!NT_SUCCESS(status)) return NtError("open", shown, status);
    // On any failure the file goes by its handle: nothing else can have
    // come to its name.
    Error failed;
    try {
      failed = ProduceInChunks(
          *this, shown, produce,
          [&file, &shown](std::string_view chunk) {
            const DWORD err = WriteAll(file.get(), chunk);
            return err != 0 ? WindowsError("write", shown, err) : Error();
          },
          progress);
    } catch (...) {
      (void)MarkForRemoval(file.get());
      throw;
    }
    if (!failed && !FlushFileBuffers(file.get())) {
      failed = WindowsError("write", shown, GetLastError());
    }
    if (failed) {
      (void)MarkForRemoval(file.get());
      return failed;
    }
    if (!CloseHandle(file.release())) {
      const DWORD err = GetLastError();
      RemoveEntryIn(HandleOf(folder), wide);
      return WindowsError("close", shown, err);
    }
    return Error();
  }

  Error MapFile(const Folder* folder, const std::string& name,
                std::unique_ptr<FileBytes>* file) override {
    auto stored = std::make_unique<StoredFileBytes>();
    if (Error err = folder != nullptr ? ReadIn(*folder, name, &stored->contents)
                                      : ReadPath(name, &stored->contents)) {
      return err;
    }
    *file = std::move(stored);
    return Error();
  }

  // Win32 has no flush of a folder's entries: the renames that must last
  // are written through.
  Error SyncFolder(const Folder&) override { return Error(); }

  Error LockJournal(const Folder& folder, const std::string& name,
                    std::unique_ptr<Journal>* journal, unsigned long long* size,
                    FileFacts* facts) override {
    *facts = FileFacts();
    const std::string path = PathIn(*this, folder, name);
    std::wstring wide;
    if (DWORD err = EntryName(name, &wide)) return WindowsError("open", path, err);
    // A new journal grants nobody but the user and SYSTEM any access.
    PSECURITY_DESCRIPTOR owner_only = nullptr;
    if (DWORD failed = OwnerOnlyDescriptor(&owner_only)) return WindowsError("open", path, failed);
    // Not shared: while it is open no other process opens, renames or
    // removes it, so the name always leads to the file held. Never through
    // a link: a link there is opened as itself, and refused.
    constexpr ACCESS_MASK kAccess = GENERIC_READ | GENERIC_WRITE | DELETE;
    constexpr ULONG kOptions = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
    OwnedHandle handle;
    NTSTATUS status = kNameNotFound;
    bool made = false;
    // A run that has just ended may still hold its journal, marked for
    // removal, for a moment: until it is gone it can be neither opened nor
    // made anew.
    for (int attempt = 0; attempt < 25; ++attempt) {
      status = CreateIn(HandleOf(folder), wide, kAccess, 0, FILE_OPEN, kOptions, &handle);
      if (status == kNameNotFound) {
        status = CreateIn(HandleOf(folder), wide, kAccess, 0, FILE_CREATE, kOptions, &handle,
                          nullptr, FILE_ATTRIBUTE_HIDDEN, owner_only);
        made = NT_SUCCESS(status);
        if (status == kNameCollision) status = kDeletePending;  // made meanwhile: again
      }
      if (status != kDeletePending && status != kAccessDenied) break;
      Sleep(20);
    }
    LocalFree(owner_only);
    if (!NT_SUCCESS(status)) {
      const DWORD err = Code(status);
      if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
        return Error::Busy("lock " + path + ": " + SystemMessage(err));
      }
      // Something there that cannot be opened for use: a folder, a link to
      // one, or a file of someone else's. Looked at without being opened
      // for use, and told as what is there.
      OwnedHandle look;
      if (NT_SUCCESS(CreateIn(HandleOf(folder), wide, READ_CONTROL | FILE_READ_ATTRIBUTES,
                              kShareAll, FILE_OPEN,
                              FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, &look))) {
        TellFacts(look.get(), facts);
        // A file of the user's own that cannot be opened for use (read
        // only) is no foreign one: the caller judges the facts.
        if (facts->kind == FileFacts::kFile) return WindowsError("open", path, err);
        return Error::Foreign(WindowsError("open", path, err).text());
      }
      return WindowsError("open", path, err);
    }
    if (!made) {
      TellFacts(handle.get(), facts);
      if (facts->kind != FileFacts::kFile) {
        return Error::Foreign("open " + path + ": " + SystemMessage(kLinkCode));
      }
    }
    LARGE_INTEGER bytes{};
    if (!GetFileSizeEx(handle.get(), &bytes) ||
        !SetFilePointerEx(handle.get(), LARGE_INTEGER{}, nullptr, FILE_END)) {
      return WindowsError("read", path, GetLastError());
    }
    *size = static_cast<unsigned long long>(bytes.QuadPart);
    facts->made = made;
    *journal = std::make_unique<WindowsJournal>(handle.release(), path);
    return Error();
  }

  // Asked of the folder's volume by the name of its file system. A share
  // names the file system of the server's disk, but numbers its files as
  // the server pleases.
  // Wine names the file system of every disk that a drive letter maps
  // "NTFS", whatever it is (ext4, tmpfs, exFAT), and fails the question for
  // a folder on a mount that no drive letter maps (a tmpfs or a FUSE exFAT
  // mount reached through Z:), which then reads as false: under Wine the
  // answer separates lettered drives from other mounts, not exFAT from NTFS.
  bool KeepsFileNumbers(const Folder& folder) override {
    const HANDLE handle = HandleOf(folder);
    wchar_t name[MAX_PATH + 1];
    bool keeps = GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, name,
                                               MAX_PATH + 1) &&
                 (std::wstring_view(name) == L"NTFS" || std::wstring_view(name) == L"ReFS");
    FILE_REMOTE_PROTOCOL_INFO remote{};
    if (keeps &&
        GetFileInformationByHandleEx(handle, FileRemoteProtocolInfo, &remote, sizeof remote)) {
      keeps = false;  // only a file on a share has a remote protocol
    }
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

  // --- The process -----------------------------------------------------------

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

  bool Interrupted() override { return g_interrupted.load(); }

  [[noreturn]] void Exit(int code) override {
    FinishConsole();
    std::fflush(nullptr);
    // From here a closing window may end the process at once.
    if (g_run_ended != nullptr) SetEvent(g_run_ended);
    if (WaitsForEnter(ConsoleAtEnd(printed_to_console_, cut_notice_to_console_))) WaitForEnter();
    std::exit(code);
  }

  Error StartProcess(const std::string& program, const std::vector<std::string>& args) override {
    FlushStdout();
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

  // A process id is reused once the process is gone; its creation time
  // distinguishes the reuse.
  const Self& Whoami() override {
    if (!self_known_) {
      self_.machine = ComputerName();
      unsigned long long created = 0;
      (void)CreationTime(GetCurrentProcess(), &created);
      self_.tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(created);
      self_known_ = true;
    }
    return self_;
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

  LocalTime Now() override {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute};
  }

  // Read from memory the system keeps up to date, with no call into the
  // kernel; its steps of 10 to 16 ms are fine enough for a progress line.
  unsigned long long MonotonicMs() override { return GetTickCount64(); }
  void Pause(unsigned ms) override { Sleep(ms); }

  // --- The console -----------------------------------------------------------

  void Write(Stream stream, std::string_view bytes) override {
    const bool out = stream == Stream::kOut;
    if (WriteStdHandle(out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, bytes) && out) {
      printed_to_console_ = true;
    }
  }

  bool ShowBox(std::string_view title, std::string_view body) override {
    // A box taller than the screen hides its OK button: it shows the start,
    // and the console, where there is one, the whole text.
    const BoxBody box = FitBox(body, StderrIsTerminal());
    const bool on_console = box.cut && StderrIsTerminal();
    if (on_console) {
      Write(Stream::kErr, NoticeText(title, body));
      cut_notice_to_console_ = true;
    }
    const std::wstring wide_title = Widen(title);
    const std::wstring wide_body = Widen(box.text);
    // Raised over the window of whatever started the run. Without a desktop
    // (a service, Wine without a display) the box fails at once; the notice
    // must still reach the operator, and is on the console already where
    // it was cut.
    return MessageBoxW(nullptr, wide_body.c_str(), wide_title.c_str(),
                       MB_OK | MB_ICONWARNING | MB_SETFOREGROUND) == IDOK ||
           on_console;
  }

  bool StderrIsTerminal() override {
    if (stderr_console_ < 0) stderr_console_ = IsConsole(GetStdHandle(STD_ERROR_HANDLE)) ? 1 : 0;
    return stderr_console_ == 1;
  }

 private:
  // Whether NtQueryFullAttributesFile honours a RootDirectory: learnt from
  // the first relative look that finds its entry one way or the other.
  static constexpr int kQueryUntried = 0;
  static constexpr int kQueryWorks = 1;
  static constexpr int kQueryIgnoresRoot = 2;

  // OpenFolder without a parent: the operator's path, links followed.
  Error OpenPath(const std::string& path, bool create, std::unique_ptr<Folder>* folder,
                 bool* made) {
    std::wstring wide;
    if (DWORD err = ExtendedPath(path, &wide)) {
      return WindowsError(create ? "mkdir" : "open", path, err);
    }
    OwnedHandle handle;
    Error err = OpenFolderPath(path, wide, &handle);
    if (err && create && err.not_found()) {
      if (CreateDirectoryW(wide.c_str(), nullptr)) {
        if (made != nullptr) *made = true;
      } else if (const DWORD failed = GetLastError(); failed != ERROR_ALREADY_EXISTS) {
        return WindowsError("mkdir", path, failed);
      }
      // Made, or made meanwhile, or a file there.
      err = OpenFolderPath(path, wide, &handle);
      if (err.not_found()) return WindowsError("mkdir", path, ERROR_ALREADY_EXISTS);
    }
    if (err) return err;
    FileIdentity identity;
    DWORD attributes = 0;
    if (DWORD failed = FullIdentity(handle.get(), &identity, &attributes)) {
      return WindowsError("open", path, failed);
    }
    *folder = std::make_unique<WindowsFolder>(path, identity, handle.release());
    return Error();
  }

  // Opens the folder at the extended path wide; a file there is as good as
  // no folder (not_found), as a file on the way of a path is.
  static Error OpenFolderPath(const std::string& path, const std::wstring& wide,
                              OwnedHandle* handle) {
    *handle->out() = CreateFileW(wide.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle->get() == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      handle->release();
      return WindowsError("open", path, err);
    }
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(handle->get(), FileBasicInfo, &basic, sizeof basic)) {
      return WindowsError("open", path, GetLastError());
    }
    if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      handle->Close();
      return Error::NotFound("open " + path + ": " + SystemMessage(ERROR_DIRECTORY));
    }
    return Error();
  }

  // One attributes query by path (the link at its end not followed).
  Error LookAtPath(const std::string& path, FileIdentity* identity, LookFor what) {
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
    if (what == LookFor::kMedia && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // A link: missing where what it leads to is.
      const HANDLE target = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (target == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (NotFoundCode(err)) return WindowsError("stat", path, err);
      } else {
        CloseHandle(target);
      }
    }
    return Error();
  }

  // The whole regular file at path.
  static Error ReadPath(const std::string& path, std::string* contents) {
    std::wstring wide;
    if (DWORD err = ExtendedPath(path, &wide)) return WindowsError("open", path, err);
    // A folder fails here with "access denied", as the flag that would open
    // one is not given.
    OwnedHandle file(CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      file.release();
      return WindowsError("open", path, err);
    }
    // A device (NUL, CON, a serial port) or a pipe has no end to read to.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
      return Error::Failure("open " + path + ": not a regular file");
    }
    return ReadWhole(file.get(), path, contents);
  }

  // The whole regular file name in folder, never through a link.
  Error ReadIn(const Folder& folder, const std::string& name, std::string* contents) {
    const std::string path = PathIn(*this, folder, name);
    std::wstring wide;
    if (DWORD err = EntryName(name, &wide)) return WindowsError("open", path, err);
    constexpr ULONG kOptions = FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY;
    OwnedHandle file;
    NTSTATUS status = CreateIn(HandleOf(folder), wide, GENERIC_READ, kShareAll, FILE_OPEN,
                               kOptions | FILE_OPEN_REPARSE_POINT, &file);
    if (!NT_SUCCESS(status)) return NtError("open", path, status);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
      return WindowsError("open", path, GetLastError());
    }
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A symbolic link or mount point is another name; any other reparse
      // point (a deduplicated or cloud file) holds the file's own bytes,
      // read through its filter.
      if (IsReparseTagNameSurrogate(tag.ReparseTag)) {
        return Error::Failure("open " + path + ": not a regular file");
      }
      status =
          CreateIn(HandleOf(folder), wide, GENERIC_READ, kShareAll, FILE_OPEN, kOptions, &file);
      if (!NT_SUCCESS(status)) return NtError("open", path, status);
    }
    return ReadWhole(file.get(), path, contents);
  }

  Self self_;
  bool self_known_ = false;
  std::atomic<int> relative_query_{kQueryUntried};
  FolderIds folder_ids_;     // of the folder the last move came from
  int stderr_console_ = -1;  // not asked yet
  // What would be lost with a console window that closes as the run ends.
  bool printed_to_console_ = false;
  bool cut_notice_to_console_ = false;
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
