// The platform on Linux and other POSIX systems: notices go to standard
// error, files through the POSIX calls, the file manager is xdg-open.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/output_buffer.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/screen.h"

extern char** environ;

namespace {

// The one place where an errno becomes an error value.
Error PosixError(const char* op, const std::string& path, int err) {
  std::string text = std::string(op) + " " + path + ": " + std::strerror(err);
  if (err == ENOENT || err == ENOTDIR) return Error::NotFound(std::move(text));
  return Error::Failure(std::move(text));
}

// Set by the stop signals' handler. The handler may only touch a flag it
// can set in one lock-free step.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnStopSignal(int) { g_interrupted.store(true, std::memory_order_relaxed); }

void CatchInterruptions() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Calls under way carry on rather than fail with EINTR.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    // A signal ignored by whoever started us stays ignored: nohup asks the
    // run to outlive a hang-up, a shell's background job to ignore Ctrl+C.
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}

Error NotRegularFile(const std::string& path) {
  return Error::Failure("open " + path + ": not a regular file");
}

// Writes all bytes to fd; returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Memory that is about to be written in large stretches is better mapped in
// 2 MiB pages where the system offers them: a page fault per 4 KiB costs
// more than reading or writing the bytes, on virtual machines several times
// more.
void PreferLargePages(char* data, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kLarge - 1);
  // Only advice: where it is not taken, the pages are the usual ones.
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

// The run's memory policy, for glibc. The stages of a run hand memory on to
// each other: the export's records are freed once the import's are built.
// Kept in the process (no block of its own mapping, no trimming), the freed
// memory serves the next stage; handed back, every page of the next stage
// would be faulted in fresh. The one exception is the end of the moves,
// where the freed source shots are too small a hole for the takes to come:
// there ReleaseFreedMemory hands back every free block. And the heap is
// grown once by room for a large run, on 2 MiB pages: its pages are only
// taken from the system as they are first written, and a fault per 2 MiB
// costs far less than 512 faults.
void ShapeTheHeap() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, -1);
  constexpr size_t kRoom = size_t{1} << 30;
  if (void* room = std::malloc(kRoom)) {
    PreferLargePages(static_cast<char*>(room), kRoom);
    std::free(room);
  }
#endif
}

// Opens path for reading when it is a regular file. Anything else is refused
// before it is opened, as opening a device can have effects of its own.
// Opening without blocking and looking again at what was opened covers an
// entry swapped in between: a FIFO would otherwise wait for a writer for ever.
Error OpenRegularFile(const std::string& path, int* fd, struct stat* st) {
  if (::stat(path.c_str(), st) == 0 && !S_ISREG(st->st_mode)) return NotRegularFile(path);
  *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (*fd < 0) return PosixError("open", path, errno);
  if (::fstat(*fd, st) != 0) {
    const int err = errno;
    ::close(*fd);
    return PosixError("open", path, err);
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(*fd);
    return NotRegularFile(path);
  }
  return Error();
}

// Reads fd to its end into *contents and closes it. The result is sized by
// the size the file had when opened; a file that grows meanwhile is read on
// to its end all the same.
Error ReadAll(int fd, const std::string& path, size_t size, std::string* contents) {
  contents->clear();
  contents->reserve(size + 1);
  PreferLargePages(contents->data(), contents->capacity());
  contents->resize(size + 1);
  size_t got = 0;
  for (;;) {
    if (got == contents->size()) contents->resize(got * 2 + 4096);
    ssize_t n = ::read(fd, contents->data() + got, contents->size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      contents->clear();
      return PosixError("read", path, err);
    }
    got += static_cast<size_t>(n);
  }
  contents->resize(got);
  ::close(fd);
  return Error();
}

// The one mapped file (a run reads one export). Its bytes are read from the
// disk as they are first looked at, so a file that shrinks meanwhile, or a
// disk that fails, raises SIGBUS at the look. The handler, there for the
// life of the process, puts a page of zeros in place of the lost one, notes
// it, and lets the reading go on to its end and its refusal; any other
// SIGBUS ends the process as before.
std::atomic<uintptr_t> g_mapped_begin{0};
std::atomic<uintptr_t> g_mapped_end{0};
std::atomic<bool> g_mapped_lost{false};
uintptr_t g_page_size = 4096;
struct sigaction g_previous_bus_action;

extern "C" void OnBusError(int sig, siginfo_t* info, void*) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  if (at >= g_mapped_begin.load() && at < g_mapped_end.load()) {
    void* page = reinterpret_cast<void*>(at & ~(g_page_size - 1));
    if (::mmap(page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      g_mapped_lost.store(true);
      return;
    }
  }
  // Anything else meets the action there was before this handler: a fault
  // comes again once this returns, a signal that was sent is sent again. One
  // that was ignored stays ignored, and the handler stays for the next file.
  const bool sent = info->si_code <= 0;
  if (sent && !(g_previous_bus_action.sa_flags & SA_SIGINFO) &&
      g_previous_bus_action.sa_handler == SIG_IGN) {
    return;
  }
  ::sigaction(SIGBUS, &g_previous_bus_action, nullptr);
  if (sent) ::raise(sig);
}

void CatchLostPages() {
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &g_previous_bus_action);
}

class MappedFileBytes final : public FileBytes {
 public:
  MappedFileBytes(std::string path, char* data, size_t size)
      : path_(std::move(path)), data_(data), size_(size) {
    g_page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    g_mapped_lost.store(false);
    g_mapped_begin.store(reinterpret_cast<uintptr_t>(data_));
    g_mapped_end.store(reinterpret_cast<uintptr_t>(data_) + size_);
#ifdef MADV_SEQUENTIAL
    ::madvise(data_, size_, MADV_SEQUENTIAL);
#endif
  }
  ~MappedFileBytes() override {
    ::munmap(data_, size_);
    g_mapped_begin.store(0);
    g_mapped_end.store(0);
  }
  MappedFileBytes(const MappedFileBytes&) = delete;
  MappedFileBytes& operator=(const MappedFileBytes&) = delete;

  std::string_view bytes() const override { return std::string_view(data_, size_); }

  // The pages behind the reader leave the process; the file's pages stay in
  // the system's cache, so a look back reads them again from there.
  void Passed(size_t offset) override {
    const size_t upto = std::min(offset, size_) & ~static_cast<size_t>(g_page_size - 1);
    if (upto <= passed_) return;
    ::madvise(data_ + passed_, upto - passed_, MADV_DONTNEED);
    passed_ = upto;
  }

  Error Finish() override {
    if (g_mapped_lost.load()) return PosixError("read", path_, EIO);
    return Error();
  }

 private:
  std::string path_;
  char* data_;
  size_t size_;
  size_t passed_ = 0;
};

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Renames only when nothing is at to; returns 0 or the errno. Where the file
// system refuses the flag, a hard link is made instead, which cannot replace
// either, and the old name removed; where links are refused too, a look at
// to comes first: it asks the file system by the same name, so it folds the
// name the way a rename would, and the lock on the upload folder keeps other
// runs from taking the name in between.
int RenameNoReplaceErrno(const char* from, const char* to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  struct stat st;
  if (::lstat(from, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::link(from, to) == 0) {
      if (::unlink(from) == 0) return 0;
      const int err = errno;
      ::unlink(to);
      return err;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS &&
        errno != EMLINK) {
      return errno;
    }
  }
  if (::lstat(to, &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from, to) == 0 ? 0 : errno;
}

// Makes the entries of the folder durable; 0 or the errno.
int SyncFolderErrno(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  // Some file systems cannot sync a folder at all; they say so with EINVAL.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) err = errno;
  ::close(fd);
  return err;
}

// The name of the user with the id, from the password file, or "uid <n>".
std::string UserName(uid_t uid) {
  std::string passwd;
  const int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 24)) {
      (void)ReadAll(::dup(fd), "/etc/passwd", static_cast<size_t>(st.st_size), &passwd);
    }
    ::close(fd);
  }
  const std::string id = std::to_string(uid);
  size_t at = 0;
  while (at < passwd.size()) {
    size_t end = passwd.find('\n', at);
    if (end == std::string::npos) end = passwd.size();
    const std::string_view line(passwd.data() + at, end - at);
    // name:password:uid:...
    const size_t first = line.find(':');
    const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    const size_t third = second == std::string_view::npos ? second : line.find(':', second + 1);
    if (third != std::string_view::npos && line.substr(second + 1, third - second - 1) == id) {
      return std::string(line.substr(0, first));
    }
    at = end + 1;
  }
  return "uid " + id;
}

// False for a file system that keeps no owners or permission bits of its
// own (FAT, exFAT, NTFS, a share mounted as one account): every file there
// shows the mount's owner and bits, which tell nothing of who wrote it.
bool KeepsOwners(const std::string& path) {
  std::string dir, base;
  posixpath::Split(path, &dir, &base);
  struct statfs fs;
  if (::statfs(dir.empty() ? "." : dir.c_str(), &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44UL:      // FAT
    case 0x2011BAB0UL:  // exFAT
    case 0x5346544eUL:  // NTFS
    case 0x65735546UL:  // FUSE (exFAT, NTFS drivers)
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x517BUL:      // SMB
      return false;
    default:
      return true;
  }
}

// Why the entry at path (open as fd, or -1 where it could not be opened)
// is no journal of this user's: nothing when it is one.
Error ForeignJournal(const std::string& path, int fd) {
  struct stat st;
  if (fd >= 0 ? ::fstat(fd, &st) != 0 : ::lstat(path.c_str(), &st) != 0) return Error();
  if (S_ISLNK(st.st_mode)) return Error::Foreign("it is a link");
  if (!S_ISREG(st.st_mode)) return Error::Foreign("it is not a file");
  if (st.st_nlink != 1) return Error::Foreign("it has another name (a hard link)");
  if (!KeepsOwners(path)) return Error();
  // Root too: a journal someone else wrote is not obeyed with its rights.
  if (st.st_uid != ::geteuid()) {
    return Error::Foreign("it belongs to another user, " + UserName(st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error::Foreign("others may write to it");
  return Error();
}

// The journal: a file of the user's own, and its flock, which is the
// folder's lock (on NFS the client takes it on the server).
class PosixJournal final : public Journal {
 public:
  PosixJournal(int fd, std::string path, std::string folder)
      : fd_(fd), path_(std::move(path)), folder_(std::move(folder)) {}
  ~PosixJournal() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixJournal(const PosixJournal&) = delete;
  PosixJournal& operator=(const PosixJournal&) = delete;

  Error Append(std::string_view bytes) override {
    if (fd_ < 0) return PosixError("write", path_, EBADF);
    if (int err = WriteAll(fd_, bytes)) return PosixError("write", path_, err);
    return Error();
  }

  Error Sync() override {
    if (fd_ < 0) return PosixError("write", path_, EBADF);
    if (::fdatasync(fd_) != 0) return PosixError("write", path_, errno);
    if (!named_) {
      if (int err = SyncFolderErrno(folder_)) return PosixError("write", folder_, err);
      named_ = true;
    }
    return Error();
  }

  Error Clear() override {
    if (fd_ < 0) return PosixError("write", path_, EBADF);
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
      return PosixError("write", path_, errno);
    }
    return Sync();
  }

  Error Remove() override {
    if (fd_ < 0) return PosixError("remove", path_, EBADF);
    // Emptied first, so that a name the file system keeps shows the next
    // run nothing. Removed while it is held, so that no other run takes
    // the emptied file in between; a file system that refuses to remove an
    // open file (a share: EBUSY) has it closed first, and refuses in turn
    // while another run holds it open, which then keeps its journal.
    (void)::ftruncate(fd_, 0);
    int err = ::unlink(path_.c_str()) == 0 ? 0 : errno;
    ::close(fd_);
    fd_ = -1;
    if (err == EBUSY || err == ETXTBSY || err == EPERM) {
      err = ::unlink(path_.c_str()) == 0 ? 0 : errno;
    }
    if (err != 0) return PosixError("remove", path_, err);
    return Error();
  }

  Error Read(unsigned long long offset, size_t n, std::string* bytes) override {
    if (fd_ < 0) return PosixError("read", path_, EBADF);
    bytes->resize(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r =
          ::pread(fd_, bytes->data() + got, n - got, static_cast<off_t>(offset + got));
      if (r == 0) break;
      if (r < 0) {
        if (errno == EINTR) continue;
        return PosixError("read", path_, errno);
      }
      got += static_cast<size_t>(r);
    }
    bytes->resize(got);
    return Error();
  }

 private:
  int fd_;
  std::string path_;
  std::string folder_;
  bool named_ = false;
};

// The bytes of a small file under /proc, or "" where it cannot be read.
std::string ReadProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string bytes(4096, '\0');
  size_t got = 0;
  for (;;) {
    const ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
    if (got == bytes.size()) bytes.resize(2 * got);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

// When the process with the id started, in clock ticks since the boot
// (field 22 of /proc/<pid>/stat, after the name in parentheses), or "".
std::string ProcessStart(const std::string& pid) {
  const std::string stat = ReadProcFile("/proc/" + pid + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return "";
  // Fields from the third on; the start time is the 20th of them.
  for (int field = 2; field < 22; ++field) {
    at = stat.find(' ', at + 1);
    if (at == std::string::npos) return "";
  }
  const size_t end = stat.find(' ', at + 1);
  return stat.substr(at + 1, end == std::string::npos ? end : end - at - 1);
}

// This boot's id, which a reboot changes, or "".
std::string BootId() {
  std::string id = ReadProcFile("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// 0 when the folder holds no entry, ENOTEMPTY when it does, or the errno of
// the failure to look.
int FolderEmptyErrno(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errno;
  int result = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      result = ENOTEMPTY;
      break;
    }
  }
  ::closedir(dir);
  return result;
}

// The absolute path of program on PATH, or "" when it is not there. Empty
// and relative entries of PATH are skipped: they name the current folder,
// where anyone who can write there (a shuttle drive, an export folder) could
// plant a program of that name.
std::string FindOnPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/bin:/usr/bin";
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

class PosixPlatform final : public Platform {
 public:
  ~PosixPlatform() override { out_.Flush(); }

  std::vector<std::string> Args(int argc, char** argv) override {
    return std::vector<std::string>(argv, argv + argc);
  }

  void ShowNotice(std::string_view title, std::string_view body) override {
    // The lines printed so far come first, also where both streams go to
    // one file or pipe.
    out_.Flush();
    BlankProgress();
    std::string text;
    text.reserve(title.size() + body.size() + 2);
    text.append(title).append("\n").append(body).append("\n");
    WriteAll(STDERR_FILENO, text);
  }

  void PrintNotice(std::string_view title, std::string_view body) override {
    ShowNotice(title, body);
  }

  void PrintLine(std::string_view line) override {
    out_.Flush();
    std::string text(line);
    text += '\n';
    WriteAll(STDERR_FILENO, text);
  }

  void WriteStdout(std::string_view bytes) override { out_.Append(bytes); }

  void FlushStdout() override { out_.Flush(); }

  void ReleaseFreedMemory() override {
#if defined(__GLIBC__)
    // Every free block inside the heap; the pad keeps the room at its top
    // that ShapeTheHeap made.
    ::malloc_trim(size_t{1} << 30);
#endif
  }

  [[noreturn]] void Exit(int code) override {
    out_.Flush();
    BlankProgress();
    std::exit(code);
  }

  bool WindowsPaths() const override { return false; }

  Error Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return PosixError("stat", path, errno);
    return Error();
  }

  bool Interrupted() override { return g_interrupted.load(std::memory_order_relaxed); }

  Error ReadFile(const std::string& path, std::string* contents) override {
    int fd = -1;
    struct stat st;
    if (Error err = OpenRegularFile(path, &fd, &st)) return err;
    return ReadAll(fd, path, static_cast<size_t>(st.st_size), contents);
  }

  Error MapFile(const std::string& path, std::unique_ptr<FileBytes>* file) override {
    int fd = -1;
    struct stat st;
    if (Error err = OpenRegularFile(path, &fd, &st)) return err;
    const size_t size = static_cast<size_t>(st.st_size);
    if (size > 0 && g_mapped_begin.load() == 0) {
      void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        ::close(fd);
        *file = std::make_unique<MappedFileBytes>(path, static_cast<char*>(data), size);
        return Error();
      }
    }
    // Empty, or on a file system that cannot map: read whole.
    auto stored = std::make_unique<StoredFileBytes>();
    if (Error err = ReadAll(fd, path, size, &stored->contents)) return err;
    *file = std::move(stored);
    return Error();
  }

  Error WriteFileWith(const std::string& path, const std::function<Error(FileSink&)>& produce,
                      const std::function<void(uint64_t)>& progress) override {
    // A short name, so that it fits wherever the final name fits.
    static std::atomic<unsigned> counter{0};
    const std::string dir = SplitPath(*this, path).dir;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      tmp = dir + ".t2p-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return PosixError("open", path, errno);
    if (Error err = FillFile(fd, tmp, path, produce, progress, false)) return err;
    // The last moment at which stopping leaves no import file behind.
    if (Interrupted()) {
      ::unlink(tmp.c_str());
      return WriteInterrupted(path);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return PosixError("write", path, err);
    }
    return Error();
  }

  Error WriteTemp(const std::string& temp, const std::string& path,
                  const std::function<Error(FileSink&)>& produce,
                  const std::function<void(uint64_t)>& progress) override {
    // Never through a link planted at the name: the bytes go to a file of
    // our own.
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return PosixError("open", path, errno);
    return FillFile(fd, temp, path, produce, progress, true);
  }

  Error PlaceFile(const std::string& temp, const std::string& path) override {
    if (::rename(temp.c_str(), path.c_str()) != 0) return PosixError("write", path, errno);
    if (int err = SyncFolderErrno(SplitPath(*this, path).dir)) {
      return PosixError("write", path, err);
    }
    return Error();
  }

  Error SyncFolder(const std::string& folder) override {
    if (int err = SyncFolderErrno(folder)) return PosixError("write", folder, err);
    return Error();
  }

  std::string OwnPrefix() const override { return ".t2p-"; }

  Error LockJournal(const std::string& path, std::unique_ptr<Journal>* journal,
                    unsigned long long* size) override {
    // The name may go between the open and the lock (the run that held it
    // ended and removed it): the lock must be on the file the name leads to.
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Never through a link, never waiting on a FIFO planted there.
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      bool made = false;
      if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) continue;  // made meanwhile: look again
        if (fd < 0) return PosixError("open", path, errno);
        made = true;
      } else if (fd < 0) {
        const int err = errno;
        if (Error foreign = ForeignJournal(path, -1)) return foreign;
        return PosixError("open", path, err);
      }
      if (Error foreign = made ? Error() : ForeignJournal(path, fd)) {
        ::close(fd);
        return foreign;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return Error::Busy("lock " + path + ": " + std::strerror(err));
        return PosixError("lock", path, err);
      }
      struct stat held, named;
      if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 ||
          held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        ::close(fd);
        continue;
      }
      if (::lseek(fd, 0, SEEK_END) < 0) {
        const int err = errno;
        ::close(fd);
        return PosixError("open", path, err);
      }
      *size = static_cast<unsigned long long>(held.st_size);
      *journal = std::make_unique<PosixJournal>(fd, path, SplitPath(*this, path).dir);
      return Error();
    }
    return PosixError("lock", path, EAGAIN);
  }

  const std::string& MachineName() override {
    if (machine_.empty()) {
      struct utsname names;
      machine_ = ::uname(&names) == 0 ? names.nodename : "";
      if (machine_.empty()) machine_ = "localhost";
    }
    return machine_;
  }

  const std::string& ProcessTag() override {
    if (tag_.empty()) {
      const std::string pid = std::to_string(::getpid());
      tag_ = pid + "-" + ProcessStart(pid) + "-" + BootId();
    }
    return tag_;
  }

  bool ProcessRunning(const std::string& tag) override {
    // "<pid>-<start>-<boot>"; the boot id holds dashes of its own.
    const size_t first = tag.find('-');
    const size_t second = first == std::string::npos ? first : tag.find('-', first + 1);
    if (second == std::string::npos) return true;
    const std::string pid = tag.substr(0, first);
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) {
      return true;
    }
    const std::string start = tag.substr(first + 1, second - first - 1);
    const std::string boot = tag.substr(second + 1);
    // A process of an earlier boot is gone, whatever runs under its id now.
    const std::string now = BootId();
    if (!boot.empty() && !now.empty() && boot != now) return false;
    if (::kill(static_cast<pid_t>(std::stoi(pid)), 0) != 0 && errno == ESRCH) return false;
    const std::string running = ProcessStart(pid);
    // Another process under a reused id.
    if (!start.empty() && !running.empty() && start != running) return false;
    return true;
  }

  bool KeepsFileNumbers(const std::string& folder) override {
    struct statfs fs;
    if (::statfs(folder.empty() ? "." : folder.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
      case 0xEF53UL:      // ext2, ext3, ext4
      case 0x58465342UL:  // XFS
      case 0x9123683EUL:  // btrfs
      case 0x2FC12FC1UL:  // ZFS
      case 0x01021994UL:  // tmpfs: its files go with the mount anyway
        return true;
      default:
        return false;
    }
  }

  Error AbsolutePath(const std::string& path, std::string* absolute) override {
    if (path.starts_with('/')) {
      *absolute = posixpath::Clean(path);
      return Error();
    }
    if (cwd_.empty()) {
      std::string buf(4096, '\0');
      while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return PosixError("open", ".", errno);
        buf.resize(buf.size() * 2);
      }
      cwd_ = buf.c_str();
    }
    *absolute = posixpath::Join(cwd_, path);
    return Error();
  }

  Error ListedName(const std::string& path, std::string* name) override {
    struct stat target;
    if (::lstat(path.c_str(), &target) != 0) return PosixError("stat", path, errno);
    const std::string folder = SplitPath(*this, path).dir;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return PosixError("open", folder, errno);
    name->clear();
    // Some file systems give every spelling a number of its own: where the
    // numbers cannot tell, the name is not known.
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_ino != target.st_ino) continue;
      struct stat st;
      const std::string candidate = JoinPath(*this, folder, entry->d_name);
      if (::lstat(candidate.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
          st.st_ino == target.st_ino) {
        *name = entry->d_name;
        break;
      }
    }
    ::closedir(dir);
    if (name->empty()) return PosixError("stat", path, ENOENT);
    return Error();
  }

  using Platform::MakeDirs;
  Error MakeDirs(const std::string& path, std::vector<std::string>* made) override {
    if (IsDir(path)) return Error();
    // Create each missing folder from the top down.
    std::string clean = posixpath::Clean(path);
    size_t pos = clean[0] == '/' ? 1 : 0;
    for (;;) {
      size_t slash = clean.find('/', pos);
      std::string prefix = clean.substr(0, slash);
      if (prefix != "." && prefix != ".." && !(prefix.size() >= 3 && prefix.ends_with("/.."))) {
        if (::mkdir(prefix.c_str(), 0777) != 0) {
          int err = errno;
          if (err != EEXIST || !IsDir(prefix)) {
            return PosixError("mkdir", prefix, err == EEXIST ? ENOTDIR : err);
          }
        } else if (made != nullptr) {
          made->push_back(prefix);
        }
      }
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    return Error();
  }

  Error RemoveFolder(const std::string& path) override {
    if (::rmdir(path.c_str()) == 0) return Error();
    return PosixError("remove", path, errno);
  }

  Error RemoveFile(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return Error();
    int err = errno;
    struct stat st;
    if ((err == EISDIR || err == EPERM) && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (::rmdir(path.c_str()) == 0) return Error();
      err = errno;
    }
    return PosixError("remove", path, err);
  }

  Error RenameFile(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return PosixError("rename", from + " " + to, errno);
    }
    return Error();
  }

  Error RenameNoReplace(const std::string& from, const std::string& to,
                        FileIdentity* moved) override {
    (void)moved;  // a rename by name tells nothing of the file
    if (int err = RenameNoReplaceErrno(from.c_str(), to.c_str())) {
      std::string text = "rename " + from + " " + to + ": " + std::strerror(err);
      if (err == EEXIST || err == ENOTEMPTY) return Error::Exists(std::move(text));
      return PosixError("rename", from + " " + to, err);
    }
    return Error();
  }

  Error SetAside(const std::string& path, const char* op, std::string* aside) override {
    const bool renameWords = std::strcmp(op, "rename") == 0;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return PosixError(op, path, errno);
    if (S_ISDIR(st.st_mode)) {
      if (int err = FolderEmptyErrno(path)) return PosixError(op, path, err);
    }
    if (!aside->empty()) {
      const int err = RenameNoReplaceErrno(path.c_str(), aside->c_str());
      if (err == 0) return Error();
      Error failed = PosixError(op, renameWords ? path + " " + *aside : path, err);
      if (err == EEXIST || err == ENOTEMPTY) return Error::Exists(failed.text());
      return failed;
    }
    // A short name, so that it fits wherever the set-aside name fits.
    static std::atomic<unsigned> counter{0};
    const std::string dir = SplitPath(*this, path).dir;
    for (int attempt = 0;; ++attempt) {
      *aside =
          dir + ".t2p-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".old";
      int err = RenameNoReplaceErrno(path.c_str(), aside->c_str());
      if (err == 0) return Error();
      if ((err == EEXIST || err == ENOTEMPTY) && attempt < 100) continue;
      return PosixError(op, renameWords ? path + " " + *aside : path, err);
    }
  }

  Error Look(const std::string& path, FileIdentity* identity) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return PosixError("stat", path, errno);
    // Whether a link leads anywhere is a second question; the identity is
    // the link's own, as the rename moves the link, and told either way.
    Tell(st, identity);
    if (S_ISLNK(st.st_mode)) {
      struct stat target;
      if (::stat(path.c_str(), &target) != 0) return PosixError("stat", path, errno);
    }
    return Error();
  }

  Error Identify(const std::string& path, FileIdentity* identity) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return PosixError("stat", path, errno);
    Tell(st, identity);
    return Error();
  }

  static void Tell(const struct stat& st, FileIdentity* identity) {
    identity->volume = static_cast<unsigned long long>(st.st_dev);
    identity->high = 0;
    identity->low = static_cast<unsigned long long>(st.st_ino);
    identity->folder = S_ISDIR(st.st_mode);
    identity->size = static_cast<unsigned long long>(st.st_size);
    identity->mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    identity->links = static_cast<unsigned>(st.st_nlink);
  }

  Error ListFolder(const std::string& folder, std::vector<std::string>* names) override {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return PosixError("open", folder, errno);
    names->clear();
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names->emplace_back(entry->d_name);
      }
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return PosixError("read", folder, err);
    return Error();
  }

  Error StartProcess(const std::string& program, const std::vector<std::string>& args) override {
    out_.Flush();
    const std::string found = FindOnPath(program);
    if (found.empty()) return PosixError("start", program, ENOENT);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child's output would mix with ours: standard error carries only
    // our notices.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The child starts with the default action for SIGPIPE, not our ignore.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int err = posix_spawn(&pid, found.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return PosixError("start", program, err);
    return Error();
  }

  Error RevealFile(const std::string& path) override {
    const Command command = RevealCommand(WindowsPaths(), path);
    return StartProcess(command.program, command.args);
  }

  LocalTime Now() override {
    time_t t = ::time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
  }

  bool StderrIsTerminal() override {
    if (stderr_terminal_ < 0) stderr_terminal_ = ::isatty(STDERR_FILENO) ? 1 : 0;
    return stderr_terminal_ == 1;
  }

  // Linux and the BSDs read this clock in the process (vDSO), with no
  // system call.
  unsigned long long MonotonicMs() override {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000u +
           static_cast<unsigned long long>(now.tv_nsec) / 1000000u;
  }

  void ShowProgress(std::string_view text) override {
    WriteAll(STDERR_FILENO, progress_.Show(text));
  }

  void WriteTerminalLine(std::string_view line) override {
    out_.Flush();
    BlankProgress();
    std::string text(line);
    text += '\n';
    WriteAll(STDERR_FILENO, text);
  }

 private:
  std::string cwd_;  // the working folder, once asked for
  std::string machine_;
  std::string tag_;

  // Writes what produce appends into the new file fd at temp, flushed to the
  // disk when asked, and closes it, telling progress as WriteFileWith does. On
  // any failure temp is removed too. The errors name path, the file temp
  // stands in for.
  Error FillFile(int fd, const std::string& temp, const std::string& path,
                 const std::function<Error(FileSink&)>& produce,
                 const std::function<void(uint64_t)>& progress, bool flush) {
    Error failed;
    try {
      failed = ProduceInChunks(
          *this, path, produce,
          [fd, &path](std::string_view chunk) {
            const int err = WriteAll(fd, chunk);
            return err != 0 ? PosixError("write", path, err) : Error();
          },
          progress);
    } catch (...) {
      ::close(fd);
      ::unlink(temp.c_str());
      throw;
    }
    if (!failed && flush && ::fsync(fd) != 0) failed = PosixError("write", path, errno);
    if (failed) {
      ::close(fd);
      ::unlink(temp.c_str());
      return failed;
    }
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return PosixError("close", path, err);
    }
    return Error();
  }

  void BlankProgress() {
    if (progress_.shown()) WriteAll(STDERR_FILENO, progress_.Blank());
  }

  int stderr_terminal_ = -1;  // not asked yet
  ProgressLine progress_{true};
  OutputBuffer out_{[this](std::string_view bytes) {
    BlankProgress();
    WriteAll(STDOUT_FILENO, bytes);
  }};
};

}  // namespace

Platform& SystemPlatform() {
  static PosixPlatform platform;
  return platform;
}

void SetProcessPolicy() {
  // A reader of standard output that went away must not end the run by
  // signal: a failed write is ignored, like any other.
  ::signal(SIGPIPE, SIG_IGN);
  ShapeTheHeap();
  CatchInterruptions();
  CatchLostPages();
}
