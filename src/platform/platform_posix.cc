// The platform on Linux and other POSIX systems: notices go to standard
// error, files through the POSIX *at calls relative to folders held open,
// the file manager is xdg-open.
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
#include <sys/sysmacros.h>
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
#include <string_view>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/platform.h"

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

// The run's memory policy, for glibc. The stages of a run hand memory on to
// each other: the export's records are freed once the import's are built.
// Kept in the process (no block of its own mapping, no trimming), the freed
// memory serves the next stage; handed back, every page of the next stage
// would be faulted in fresh. The one exception is the end of the moves,
// where the freed source shots are too small a hole for the takes to come:
// there ReleaseFreedMemory hands back every free block. The heap is grown
// once by room for a large run; its pages are only taken from the system as
// they are first written. They stay 4 KiB pages: asked for 2 MiB pages
// (MADV_HUGEPAGE), a virtual machine that hands freed memory back to its
// host zeroes each one in memory the host must back anew, at up to 50 ms
// per 32 MiB where 4 KiB faults take 15 ms.
void ShapeTheHeap() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_MAX, 0);
  ::mallopt(M_TRIM_THRESHOLD, -1);
  constexpr size_t kRoom = size_t{1} << 30;
  // Through a volatile pointer, so that the pair is not folded away.
  void* volatile room = std::malloc(kRoom);
  std::free(room);
#endif
}

// Opens name in the folder at (a descriptor, or AT_FDCWD for a path) for
// reading when it is a regular file; nofollow: a link there is not
// followed but refused. Anything else is refused before it is opened, as
// opening a device can have effects of its own. Opening without blocking
// and looking again at what was opened covers an entry swapped in between:
// a FIFO would otherwise wait for a writer for ever.
Error OpenRegularFile(int at, const std::string& name, bool nofollow, const std::string& path,
                      int* fd, struct stat* st) {
  if (::fstatat(at, name.c_str(), st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) == 0 &&
      !S_ISREG(st->st_mode)) {
    return NotRegularFile(path);
  }
  *fd = ::openat(at, name.c_str(),
                 O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (nofollow ? O_NOFOLLOW : 0));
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

// What the look shows of an entry, as a FileIdentity.
void Tell(const struct stat& st, FileIdentity* identity) {
  identity->volume = static_cast<unsigned long long>(st.st_dev);
  identity->high = 0;
  identity->low = static_cast<unsigned long long>(st.st_ino);
  identity->folder = S_ISDIR(st.st_mode);
  identity->size = static_cast<unsigned long long>(st.st_size);
  identity->mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  identity->links = static_cast<unsigned>(st.st_nlink);
}

// A folder held open by an O_DIRECTORY descriptor: every *at call made
// through it reaches this folder, whatever its path names later.
// How a rename that must not replace is made on a folder's file system,
// learnt at the first such rename into the folder and kept for the others,
// so that no later rename repeats a call the file system is known to refuse.
enum class NoReplace { kUnknown, kFlag, kLink, kLook };

class PosixFolder final : public Folder {
 public:
  PosixFolder(std::string path, const FileIdentity& identity, int fd)
      : Folder(std::move(path), identity), fd_(fd) {}
  ~PosixFolder() override { ::close(fd_); }

  int fd() const { return fd_; }
  // What renames into this folder have learnt (single-threaded).
  NoReplace& no_replace() const { return no_replace_; }

 private:
  int fd_;
  mutable NoReplace no_replace_ = NoReplace::kUnknown;
};

// The descriptor that the *at calls take for folder: AT_FDCWD without one,
// where the name is a path.
int FdOf(const Folder* folder) {
  return folder == nullptr ? AT_FDCWD : static_cast<const PosixFolder*>(folder)->fd();
}

// What the texts call name in folder; without a folder, name is the path.
std::string PathOf(const Folder* folder, const std::string& name) {
  return folder == nullptr ? name : posixpath::Join(folder->path(), name);
}

// Renames from in from_fd to to in to_fd only when nothing is at to;
// returns 0 or the errno. The first call into a folder learns which way its
// file system allows, into how: renameat2 with RENAME_NOREPLACE; where it refuses the flag
// (EINVAL: FUSE, shares), a hard link, which cannot replace either, and an
// unlink of the old name; where links are refused too, an lstat of to and
// a plain renameat. The lstat asks the file system by the same name, so it
// folds the name the way the rename would, and the lock on the upload
// folder keeps other runs from taking the name in between. Where the
// caller vouches that to is free (known_free), that lstat is not made.
int RenameNoReplaceErrno(int from_fd, const char* from, int to_fd, const char* to, NoReplace* how,
                         bool known_free) {
  // The old name's unlink after a link made at to; where it fails the link
  // goes again, so that the file keeps one name.
  const auto unlink_old = [&] {
    if (::unlinkat(from_fd, from, 0) == 0) return 0;
    const int err = errno;
    ::unlinkat(to_fd, to, 0);
    return err;
  };
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (*how == NoReplace::kUnknown || *how == NoReplace::kFlag) {
    if (::renameat2(from_fd, from, to_fd, to, RENAME_NOREPLACE) == 0) {
      *how = NoReplace::kFlag;
      return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // EINVAL also answers a rename of a folder into itself: learnt only
    // where the next way works.
    if (*how == NoReplace::kFlag) return EINVAL;
  }
#endif
  struct stat st;
  if (*how != NoReplace::kLook) {
    // Flags 0: a link at from is linked itself, not what it leads to. A
    // folder cannot be linked (EPERM): it is not taken for a file system
    // that refuses links.
    if (::linkat(from_fd, from, to_fd, to, 0) == 0) {
      *how = NoReplace::kLink;
      return unlink_old();
    }
    const int err = errno;
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) {
      return err;
    }
    if (::fstatat(from_fd, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode) && err != EMLINK) *how = NoReplace::kLook;
  }
  if (!known_free || *how != NoReplace::kLook) {
    if (::fstatat(to_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (*how != NoReplace::kLook || S_ISDIR(st.st_mode)) return EEXIST;
      // The kernel may answer from its cache of names: on a FUSE file
      // system that folds letter case, a name whose entry another spelling
      // renamed away a moment ago still shows it. A link makes the kernel
      // ask the file system itself, as a rename would: EEXIST only where
      // something is there indeed.
      if (::linkat(from_fd, from, to_fd, to, 0) == 0) return unlink_old();
      if (errno == EEXIST || errno == ENOENT) return errno;
    } else if (errno != ENOENT) {
      return errno;
    }
  }
  return ::renameat(from_fd, from, to_fd, to) == 0 ? 0 : errno;
}

// Makes the entries of the folder open as fd durable; 0 or the errno.
int SyncFolderErrno(int fd) {
  // Some file systems cannot sync a folder at all; they say so with EINVAL.
  // A folder held only to pass through (O_PATH: one may not list it)
  // cannot be synced by this process either: EBADF.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS && errno != EBADF) return errno;
  return 0;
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
bool KeepsOwners(int folder_fd) {
  struct statfs fs;
  if (::fstatfs(folder_fd, &fs) != 0) return true;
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

// The bytes of a file under /proc, or "" where it cannot be read.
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

// False where a lock taken in the folder open as folder_fd may stay on this
// machine: a FUSE file system that no local block device backs (a share
// mounted through smbnetfs or sshfs: the kernel keeps the lock itself,
// unseen by every other mount), or a share mounted to keep locks local
// (SMB "nobrl", NFS "nolock" or "local_lock"). Read from the mount's line in
// /proc/self/mountinfo; a mount that cannot be found there counts as
// reaching every client, as a local disk does.
bool LockReachesEveryClient(int folder_fd) {
  struct stat st;
  if (::fstat(folder_fd, &st) != 0) return true;
  const std::string table = ReadProcFile("/proc/self/mountinfo");
  // <id> <parent> <major>:<minor> <root> <mount point> <options> ... - <type> <source> <super
  // options>
  const std::string device =
      std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  size_t at = 0;
  bool reaches = true;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    const std::string_view line(table.data() + at, end - at);
    at = end + 1;
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    const size_t third = second == std::string_view::npos ? second : line.find(' ', second + 1);
    if (third == std::string_view::npos || line.substr(second + 1, third - second - 1) != device) {
      continue;
    }
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string_view rest = line.substr(dash + 3);
    const std::string_view type = rest.substr(0, rest.find(' '));
    const std::string_view options = line.substr(0, dash);
    const std::string_view super = rest.substr(std::min(rest.size(), type.size() + 1));
    const auto has = [](std::string_view list, std::string_view option) {
      for (size_t from = 0; from <= list.size();) {
        size_t to = list.find_first_of(", ", from);
        if (to == std::string_view::npos) to = list.size();
        const std::string_view one = list.substr(from, to - from);
        if (one == option || one.starts_with(std::string(option) + "=")) return true;
        from = to + 1;
      }
      return false;
    };
    // The last line of the device is its mount that is seen.
    reaches = !((type == "fuse" || type.starts_with("fuse.")) || has(super, "nobrl") ||
                has(options, "nobrl") || has(super, "nolock") ||
                (has(super, "local_lock") && !has(super, "local_lock=none")));
  }
  return reaches;
}

// What the look at an existing file in the folder open as folder_fd
// shows, for the caller to judge. Root's own files too are judged by
// their owner: a journal someone else wrote is not obeyed with its rights.
FileFacts FactsOf(const struct stat& st, int folder_fd) {
  FileFacts facts;
  facts.kind = S_ISLNK(st.st_mode)   ? FileFacts::kLink
               : S_ISREG(st.st_mode) ? FileFacts::kFile
                                     : FileFacts::kOther;
  facts.links = static_cast<unsigned>(st.st_nlink);
  facts.owners_kept = KeepsOwners(folder_fd);
  facts.owned = st.st_uid == ::geteuid();
  if (!facts.owned) facts.owner = UserName(st.st_uid);
  // A link's own permission bits are all set and guard nothing.
  facts.others_may_write = !S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return facts;
}

// The journal: a file of the user's own, and its flock, which is the
// folder's lock (on NFS the client takes it on the server). It holds its
// own descriptor of the folder, for the name's sync and its removal.
class PosixJournal final : public Journal {
 public:
  PosixJournal(int fd, int folder_fd, std::string name, std::string path, std::string folder)
      : fd_(fd),
        folder_fd_(folder_fd),
        name_(std::move(name)),
        path_(std::move(path)),
        folder_(std::move(folder)) {}
  ~PosixJournal() override {
    if (fd_ >= 0) ::close(fd_);
    ::close(folder_fd_);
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
      if (int err = SyncFolderErrno(folder_fd_)) return PosixError("write", folder_, err);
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
    int err = ::unlinkat(folder_fd_, name_.c_str(), 0) == 0 ? 0 : errno;
    ::close(fd_);
    fd_ = -1;
    // A FUSE client hands the close on to its server after close() has
    // returned: until it is there, the server still holds the file open
    // and refuses again. Asked again for up to a second.
    const auto refused = [](int e) { return e == EBUSY || e == ETXTBSY || e == EPERM; };
    for (int attempt = 0; refused(err) && attempt < 100; ++attempt) {
      if (attempt > 0) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
      }
      err = ::unlinkat(folder_fd_, name_.c_str(), 0) == 0 ? 0 : errno;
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
  int folder_fd_;
  std::string name_;
  std::string path_;
  std::string folder_;
  bool named_ = false;
};

// When the process with the id started, in clock ticks since the boot
// (field 22 of /proc/<pid>/stat, after the name in parentheses), or "".
// Sets *ended where the process has ended and only its exit status is left
// for its parent to collect (a zombie, state Z or X): a parent that never
// collects it (a container's first process that reaps no children) keeps
// its id in the table, but nothing of it runs, and its files are closed.
std::string ProcessStart(const std::string& pid, bool* ended) {
  const std::string stat = ReadProcFile("/proc/" + pid + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return "";
  *ended = stat.size() > at + 2 && (stat[at + 2] == 'Z' || stat[at + 2] == 'X');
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
  // POSIX paths; a terminal wipes a line by the erase-in-line sequence.
  PosixPlatform() : Platform(false, true) {}
  ~PosixPlatform() override { FlushStdout(); }

  // --- Folders and files ---------------------------------------------------

  Error OpenFolder(const Folder* parent, const std::string& name, bool create,
                   std::unique_ptr<Folder>* folder, bool* made) override {
    const int at = FdOf(parent);
    const std::string path = PathOf(parent, name);
    const char* entry = parent == nullptr && name.empty() ? "." : name.c_str();
    if (made != nullptr) *made = false;
    // mkdir's errno where it made nothing. A folder that is there already
    // is opened all the same, also where the file system would refuse to
    // make one (read-only): that is no failure.
    int mkdir_err = 0;
    if (create && ::mkdirat(at, entry, 0777) == 0) {
      if (made != nullptr) *made = true;
    } else if (create) {
      mkdir_err = errno;
    }
    // Relative to a parent, the folder is the run's own: a link there is
    // never followed (O_NOFOLLOW), and says so as ELOOP, or as ENOTDIR
    // where O_DIRECTORY is looked at first.
    const int flags = O_DIRECTORY | O_CLOEXEC | (parent != nullptr ? O_NOFOLLOW : 0);
    int fd = ::openat(at, entry, O_RDONLY | flags);
#ifdef O_PATH
    // A folder one may pass through and write into but not list (a drop
    // folder, 0733): held for the *at calls alone, which need no reading.
    if (fd < 0 && errno == EACCES) fd = ::openat(at, entry, O_PATH | flags);
#endif
    if (fd < 0) {
      const int err = errno;
      struct stat st;
      if (parent != nullptr &&
          (err == ELOOP || (err == ENOTDIR && ::fstatat(at, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISLNK(st.st_mode)))) {
        return Error::Link("open " + path + ": " + std::strerror(ELOOP));
      }
      // Something other than a folder stands where one was to be made.
      if (mkdir_err == EEXIST && err == ENOTDIR) return PosixError("mkdir", path, ENOTDIR);
      if (mkdir_err != 0 && mkdir_err != EEXIST) return PosixError("mkdir", path, mkdir_err);
      return PosixError("open", path, err);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return PosixError("open", path, err);
    }
    // A folder on another device than its parent is a mount point: what
    // it leads to is another file system's, mounted there by someone.
    if (parent != nullptr &&
        static_cast<unsigned long long>(st.st_dev) != parent->identity().volume) {
      ::close(fd);
      return Error::Link("open " + path + ": " + std::strerror(EXDEV));
    }
    FileIdentity identity;
    Tell(st, &identity);
    *folder = std::make_unique<PosixFolder>(parent == nullptr ? name : path, identity, fd);
    return Error();
  }

  Error Look(const Folder* folder, const std::string& name, FileIdentity* identity,
             LookFor what) override {
    const int at = FdOf(folder);
    struct stat st;
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return PosixError("stat", PathOf(folder, name), errno);
    }
    // Whether a link leads anywhere is a second question; the identity is
    // the link's own, as the rename moves the link, and told either way.
    Tell(st, identity);
    if (what == LookFor::kMedia && S_ISLNK(st.st_mode)) {
      struct stat target;
      if (::fstatat(at, name.c_str(), &target, 0) != 0) {
        return PosixError("stat", PathOf(folder, name), errno);
      }
    }
    return Error();
  }

  Error List(const Folder& folder, std::vector<std::string>* names) override {
    // A descriptor of its own: the directory stream closes it.
    const int fd = ::openat(FdOf(&folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return PosixError("open", folder.path(), errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return PosixError("open", folder.path(), err);
    }
    names->clear();
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        names->emplace_back(entry->d_name);
      }
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return PosixError("read", folder.path(), err);
    return Error();
  }

  Error Rename(const Folder& from, const std::string& from_name, const Folder& to,
               const std::string& to_name, Replace replace, FileIdentity* moved) override {
    const char* from_entry = from_name.c_str();
    const char* to_entry = to_name.c_str();
    int err = 0;
    if (replace == Replace::kNeverIfStill) {
      // A rename by name reads no identity: an lstat of the file first.
      struct stat st;
      FileIdentity now;
      if (::fstatat(FdOf(&from), from_entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
      } else if (Tell(st, &now); !StillTheFile(*moved, now)) {
        return Error::Foreign("rename " + PathOf(&from, from_name) + " " + PathOf(&to, to_name) +
                              ": another file is there");
      }
    }
    if (err != 0) {
    } else if (replace != Replace::kFile) {
      err = RenameNoReplaceErrno(FdOf(&from), from_entry, FdOf(&to), to_entry,
                                 &static_cast<const PosixFolder&>(to).no_replace(),
                                 replace == Replace::kNeverKnownFree);
    } else if (::renameat(FdOf(&from), from_entry, FdOf(&to), to_entry) != 0) {
      err = errno;
    }
    if (err == 0) return Error();
    const std::string paths = PathOf(&from, from_name) + " " + PathOf(&to, to_name);
    if (replace != Replace::kFile && (err == EEXIST || err == ENOTEMPTY)) {
      return Error::Exists("rename " + paths + ": " + std::strerror(err));
    }
    return PosixError("rename", paths, err);
  }

  Error Remove(const Folder& folder, const std::string& name, bool is_folder) override {
    const int at = FdOf(&folder);
    if (::unlinkat(at, name.c_str(), is_folder ? AT_REMOVEDIR : 0) == 0) return Error();
    int err = errno;
    struct stat st;
    // unlink refuses a folder, on Linux with EISDIR, elsewhere with EPERM.
    if (!is_folder && (err == EISDIR || err == EPERM) &&
        ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0) return Error();
      err = errno;
    }
    return PosixError("remove", PathOf(&folder, name), err);
  }

  Error WriteFile(const Folder& folder, const std::string& name, const std::string& shown,
                  const std::function<Error(FileSink&)>& produce,
                  const std::function<void(uint64_t)>& progress) override {
    const int at = FdOf(&folder);
    // Never through a link planted at the name: the bytes go to a file of
    // our own.
    ::unlinkat(at, name.c_str(), 0);
    const int fd =
        ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return PosixError("open", shown, errno);
    return FillFile(fd, at, name, shown, produce, progress);
  }

  Error MapFile(const Folder* folder, const std::string& name,
                std::unique_ptr<FileBytes>* file) override {
    const std::string path = PathOf(folder, name);
    int fd = -1;
    struct stat st;
    if (Error err = OpenRegularFile(FdOf(folder), name, folder != nullptr, path, &fd, &st)) {
      return err;
    }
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

  Error SyncFolder(const Folder& folder) override {
    if (int err = SyncFolderErrno(FdOf(&folder))) return PosixError("write", folder.path(), err);
    return Error();
  }

  Error LockJournal(const Folder& folder, const std::string& name,
                    std::unique_ptr<Journal>* journal, unsigned long long* size,
                    FileFacts* facts) override {
    const int at = FdOf(&folder);
    const char* entry = name.c_str();
    const std::string path = PathOf(&folder, name);
    // The name may go between the open and the lock (the run that held it
    // ended and removed it): the lock must be on the file the name leads to.
    for (int attempt = 0; attempt < 100; ++attempt) {
      *facts = FileFacts();
      // Never through a link, never waiting on a FIFO planted there.
      int fd = ::openat(at, entry, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      bool made = false;
      if (fd < 0 && errno == ENOENT) {
        fd = ::openat(at, entry, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST) continue;  // made meanwhile: look again
        if (fd < 0) return PosixError("open", path, errno);
        made = true;
      } else if (fd < 0) {
        // What stands there is told all the same: a link (ELOOP), a folder
        // (EISDIR), another user's file (EACCES).
        const int err = errno;
        struct stat st;
        if (::fstatat(at, entry, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          *facts = FactsOf(st, at);
          if (facts->kind != FileFacts::kFile) {
            return Error::Foreign("open " + path + ": " + std::strerror(err));
          }
        }
        return PosixError("open", path, err);
      }
      struct stat held;
      if (!made) {
        if (::fstat(fd, &held) != 0) {
          const int err = errno;
          ::close(fd);
          return PosixError("open", path, err);
        }
        *facts = FactsOf(held, at);
        if (facts->kind != FileFacts::kFile) {
          ::close(fd);
          return Error::Foreign(NotRegularFile(path).text());
        }
      }
      // A byte-range lock, not an flock: NFS, the kernel's SMB client and
      // FUSE file systems that take locks pass it to the server, so that
      // it holds against other workstations too. Open-file-description
      // locks, so that the lock goes with this descriptor alone.
      struct flock whole = {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      if (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EAGAIN || err == EACCES) {
          return Error::Busy("lock " + path + ": " + std::strerror(EWOULDBLOCK));
        }
        return PosixError("lock", path, err);
      }
      // And the flock that earlier versions of the tool take, which the
      // byte-range lock does not meet on a local disk: a run of each kind
      // into one folder at once keeps the other out. A file system that
      // has no flock (ENOLCK, EINVAL) leaves the byte-range lock alone.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        return Error::Busy("lock " + path + ": " + std::strerror(EWOULDBLOCK));
      }
      facts->made = made;
      facts->lock_reaches_every_client = LockReachesEveryClient(at);
      struct stat named;
      if (::fstat(fd, &held) != 0 || ::fstatat(at, entry, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        ::close(fd);
        continue;
      }
      const int folder_fd = ::lseek(fd, 0, SEEK_END) < 0 ? -1 : ::fcntl(at, F_DUPFD_CLOEXEC, 0);
      if (folder_fd < 0) {
        const int err = errno;
        ::close(fd);
        return PosixError("open", path, err);
      }
      *size = static_cast<unsigned long long>(held.st_size);
      *journal = std::make_unique<PosixJournal>(fd, folder_fd, name, path, folder.path());
      return Error();
    }
    return PosixError("lock", path, EAGAIN);
  }

  bool KeepsFileNumbers(const Folder& folder) override {
    struct statfs fs;
    if (::fstatfs(FdOf(&folder), &fs) != 0) return false;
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

  // --- The process ---------------------------------------------------------

  std::vector<std::string> Args(int argc, char** argv) override {
    return std::vector<std::string>(argv, argv + argc);
  }

  bool Interrupted() override { return g_interrupted.load(std::memory_order_relaxed); }

  [[noreturn]] void Exit(int code) override {
    FinishConsole();
    std::exit(code);
  }

  Error StartProcess(const std::string& program, const std::vector<std::string>& args) override {
    FlushStdout();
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

  const Self& Whoami() override {
    if (self_.tag.empty()) {
      struct utsname names;
      self_.machine = ::uname(&names) == 0 ? names.nodename : "";
      if (self_.machine.empty()) self_.machine = "localhost";
      const std::string pid = std::to_string(::getpid());
      bool ended = false;
      self_.tag = pid + "-" + ProcessStart(pid, &ended) + "-" + BootId();
    }
    return self_;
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
    bool ended = false;
    const std::string running = ProcessStart(pid, &ended);
    // Another process under a reused id.
    if (!start.empty() && !running.empty() && start != running) return false;
    return !ended;
  }

  LocalTime Now() override {
    time_t t = ::time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min};
  }

  void Pause(unsigned ms) override {
    struct timespec rest = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (::nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
  }

  // Linux and the BSDs read this clock in the process (vDSO), with no
  // system call.
  unsigned long long MonotonicMs() override {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000u +
           static_cast<unsigned long long>(now.tv_nsec) / 1000000u;
  }

  void ReleaseFreedMemory() override {
#if defined(__GLIBC__)
    // Every free block inside the heap; the pad keeps the room at its top
    // that ShapeTheHeap made.
    ::malloc_trim(size_t{1} << 30);
#endif
  }

  // --- The console ---------------------------------------------------------

  void Write(Stream stream, std::string_view bytes) override {
    (void)WriteAll(stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO, bytes);
  }

  bool StderrIsTerminal() override {
    if (stderr_terminal_ < 0) stderr_terminal_ = ::isatty(STDERR_FILENO) ? 1 : 0;
    return stderr_terminal_ == 1;
  }

 private:
  // Writes what produce appends into the new file fd, name in the folder
  // at, flushed to the disk, and closes it, telling progress as WriteFile
  // does. On any failure, also an exception, the file is removed. The
  // errors name shown, the file it stands in for.
  Error FillFile(int fd, int at, const std::string& name, const std::string& shown,
                 const std::function<Error(FileSink&)>& produce,
                 const std::function<void(uint64_t)>& progress) {
    const auto drop = [fd, at, &name] {
      ::close(fd);
      ::unlinkat(at, name.c_str(), 0);
    };
    Error failed;
    try {
      failed = ProduceInChunks(
          *this, shown, produce,
          [fd, &shown](std::string_view chunk) {
            const int err = WriteAll(fd, chunk);
            return err != 0 ? PosixError("write", shown, err) : Error();
          },
          progress);
    } catch (...) {
      drop();
      throw;
    }
    if (!failed && ::fsync(fd) != 0) failed = PosixError("write", shown, errno);
    if (failed) {
      drop();
      return failed;
    }
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlinkat(at, name.c_str(), 0);
      return PosixError("close", shown, err);
    }
    return Error();
  }

  std::string cwd_;           // the working folder, once asked for
  Self self_;                 // once asked for
  int stderr_terminal_ = -1;  // not asked yet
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
