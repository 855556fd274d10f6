// Behaviour of the POSIX platform that the shared contract tests cannot show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/expect_ok.h"
#include "testing/files.h"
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
  ASSERT_OK(testfs::Write(SystemPlatform(), path, "x"));
  std::string back;
  ASSERT_OK(testfs::Read(SystemPlatform(), path, &back));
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

// Writes 1 MiB of 'x' to path, maps the file, cuts it to its first page
// while it is mapped, reads it and maps it once more. Returns what is wrong,
// or nothing.
std::string ReadFileThatShrinks(Platform& platform, const std::string& path) {
  if (Error err = testfs::Write(platform, path, std::string(size_t{1} << 20, 'x'))) {
    return err.text();
  }
  std::unique_ptr<FileBytes> file;
  if (Error err = platform.MapFile(nullptr, path, &file)) return "map: " + err.text();
  if (::truncate(path.c_str(), 4096) != 0) return "truncate: " + std::string(std::strerror(errno));
  const std::string_view seen = file->bytes();
  if (seen.size() != size_t{1} << 20) return "size " + std::to_string(seen.size());
  if (std::count(seen.begin(), seen.begin() + 4096, 'x') != 4096) return "the kept page changed";
  if (static_cast<size_t>(std::count(seen.begin() + 4096, seen.end(), '\0')) !=
      seen.size() - 4096) {
    return "the lost bytes do not read as zeros";
  }
  const Error lost = file->Finish();
  if (lost.text() != "read " + path + ": " + std::strerror(EIO)) return "Finish: " + lost.text();

  // The next file starts afresh.
  file.reset();
  if (Error err = platform.MapFile(nullptr, path, &file)) return "map again: " + err.text();
  if (file->bytes() != std::string(4096, 'x')) return "the bytes mapped again";
  if (Error err = file->Finish()) return "Finish again: " + err.text();
  return "";
}

// A mapped file that shrinks while it is read ends neither the process nor
// the reading: the lost bytes read as zeros, and Finish tells. In a child
// set up as main sets up the program, whose handling of SIGBUS that is.
TEST(PosixPlatformTest, MappedFileThatShrinksFailsTheReadingNotTheProcess) {
  TempDir tmp;
  EXPECT_EXIT(
      {
        SetProcessPolicy();
        const std::string problem = ReadFileThatShrinks(SystemPlatform(), tmp.path() + "/export");
        std::fputs(problem.c_str(), stderr);
        std::exit(problem.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

// Touches a page of a file of its own that is gone: a SIGBUS that is none of
// the platform's business.
void TouchLostPageElsewhere(const std::string& path) {
  if (testfs::Write(SystemPlatform(), path, std::string(8192, 'y'))) std::exit(2);
  const int fd = ::open(path.c_str(), O_RDWR);
  void* data = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  if (fd < 0 || data == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::exit(2);
  (void)static_cast<const volatile char*>(data)[4096];
}

struct BusCase {
  const char* name;
  bool ignored_at_start;
  bool export_mapped;
  bool fault;  // else sent
  bool goes_on;
};
constexpr int kWentOn = 42;

// The child of a BusCase: set up as main sets up the program, it meets the
// SIGBUS, then maps and reads a file that shrinks. Ends with kWentOn when
// that read as it should.
[[noreturn]] void MeetBusError(const BusCase& c, const std::string& dir) {
  const struct rlimit no_core = {0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Whatever the test runner set.
  ::signal(SIGBUS, c.ignored_at_start ? SIG_IGN : SIG_DFL);
  SetProcessPolicy();
  std::unique_ptr<FileBytes> file;
  if (c.export_mapped) {
    if (testfs::Write(SystemPlatform(), dir + "/export", std::string(size_t{1} << 20, 'x')) ||
        SystemPlatform().MapFile(nullptr, dir + "/export", &file)) {
      std::exit(2);
    }
  }
  if (c.fault) {
    TouchLostPageElsewhere(dir + "/other");
  } else {
    ::raise(SIGBUS);
  }
  file.reset();
  const std::string problem = ReadFileThatShrinks(SystemPlatform(), dir + "/later");
  std::fputs(problem.c_str(), stderr);
  std::exit(problem.empty() ? kWentOn : 1);
}

// Any other SIGBUS meets the action there was before: the default ends the
// process, also while a file is mapped; a fault ends it even where SIGBUS
// was ignored. A SIGBUS sent to a process that ignores it is ignored, and a
// file mapped later is still read to its end.
TEST(PosixPlatformTest, OtherBusErrorsKeepTheirAction) {
  const BusCase cases[] = {
      {"a fault elsewhere", false, false, true, false},
      {"a fault elsewhere while the export is mapped", false, true, true, false},
      {"a fault where SIGBUS was ignored", true, true, true, false},
      {"sent", false, false, false, false},
      {"sent while the export is mapped", false, true, false, false},
      {"sent where SIGBUS was ignored", true, true, false, true},
  };
  for (const BusCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto ended = [&c](int status) {
      return c.goes_on ? WIFEXITED(status) && WEXITSTATUS(status) == kWentOn
                       : WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS;
    };
    EXPECT_EXIT(MeetBusError(c, tmp.path()), ended, "");
  }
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

// The look for a media file follows a link to tell whether it leads to a
// file, as the checks of the media files do, and tells the link's own
// identity, as the rename moves the link; the look at the entry itself does
// not follow it. Through a path and through the folder held open alike.
TEST(PosixPlatformTest, LookFollowsALinkButTellsTheLinkItself) {
  TempDir tmp;
  Platform& p = SystemPlatform();
  ASSERT_OK(testfs::Write(p, tmp.Sub("a.mov"), "a"));
  ASSERT_EQ(::symlink(tmp.Sub("a.mov").c_str(), tmp.Sub("link.mov").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Sub("gone.mov").c_str(), tmp.Sub("dangling.mov").c_str()), 0);
  FileIdentity own, target;
  ASSERT_OK(testfs::Identify(p, tmp.Sub("link.mov"), &own));
  ASSERT_OK(testfs::Identify(p, tmp.Sub("a.mov"), &target));
  std::unique_ptr<Folder> folder;
  ASSERT_OK(testfs::Open(p, tmp.path(), &folder));
  for (const Folder* in : std::vector<const Folder*>{nullptr, folder.get()}) {
    SCOPED_TRACE(in == nullptr ? "through the path" : "through the folder");
    const auto name = [&](const char* base) { return in == nullptr ? tmp.Sub(base) : base; };
    FileIdentity looked;
    ASSERT_OK(p.Look(in, name("link.mov"), &looked, LookFor::kMedia));
    EXPECT_TRUE(OneFile(looked, own));
    EXPECT_FALSE(SameEntry(looked, target));
    const Error dangling = p.Look(in, name("dangling.mov"), &looked, LookFor::kMedia);
    EXPECT_TRUE(dangling.not_found());
    EXPECT_EQ(dangling.text(), "stat " + tmp.Sub("dangling.mov") + ": " + std::strerror(ENOENT));
    EXPECT_OK(p.Look(in, name("dangling.mov"), &looked, LookFor::kEntry));
  }
}

// A folder of the run's own, opened in its parent, is never reached through
// a symbolic link, to a folder or dangling, also where it is to be made:
// that is link(), and nothing is made where the link leads. A file there is
// no link, and no folder either.
TEST(PosixPlatformTest, OpenFolderInAParentRefusesALink) {
  TempDir tmp;
  Platform& p = SystemPlatform();
  ASSERT_OK(testfs::MakeDirs(p, tmp.Sub("real")));
  ASSERT_OK(testfs::Write(p, tmp.Sub("file"), "x"));
  ASSERT_EQ(::symlink(tmp.Sub("real").c_str(), tmp.Sub("to-folder").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Sub("gone").c_str(), tmp.Sub("dangling").c_str()), 0);
  std::unique_ptr<Folder> parent;
  ASSERT_OK(testfs::Open(p, tmp.path(), &parent));
  const struct {
    const char* name;
    bool create;
    bool link;
    const char* op;
    int err;
  } cases[] = {
      {"to-folder", false, true, "open", ELOOP}, {"to-folder", true, true, "open", ELOOP},
      {"dangling", false, true, "open", ELOOP},  {"dangling", true, true, "open", ELOOP},
      {"file", false, false, "open", ENOTDIR},   {"file", true, false, "mkdir", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.create ? ", to be made" : ""));
    std::unique_ptr<Folder> folder;
    bool made = true;
    const Error err = p.OpenFolder(parent.get(), c.name, c.create, &folder, &made);
    EXPECT_EQ(err.link(), c.link);
    EXPECT_EQ(err.text(), std::string(c.op) + " " + tmp.Sub(c.name) + ": " + std::strerror(c.err));
    EXPECT_FALSE(made);
    EXPECT_EQ(folder, nullptr);
  }
  EXPECT_FALSE(pathExists(p, tmp.Sub("gone")));
  // The operator's own path is followed.
  std::unique_ptr<Folder> followed, real;
  ASSERT_OK(p.OpenFolder(nullptr, tmp.Sub("to-folder"), false, &followed, nullptr));
  ASSERT_OK(p.OpenFolder(parent.get(), "real", false, &real, nullptr));
  EXPECT_TRUE(SameEntry(followed->identity(), real->identity()));
  EXPECT_EQ(followed->path(), tmp.Sub("to-folder"));
}

// A folder on another device than its parent is a mount point, refused as
// a link is. /proc is one wherever it is mounted apart.
TEST(PosixPlatformTest, OpenFolderInAParentRefusesAMountPoint) {
  struct stat root, proc;
  if (::stat("/", &root) != 0 || ::stat("/proc", &proc) != 0 || root.st_dev == proc.st_dev) {
    GTEST_SKIP() << "/proc is not mounted apart from / here";
  }
  Platform& p = SystemPlatform();
  std::unique_ptr<Folder> parent, folder;
  ASSERT_OK(p.OpenFolder(nullptr, "/", false, &parent, nullptr));
  const Error err = p.OpenFolder(parent.get(), "proc", false, &folder, nullptr);
  EXPECT_TRUE(err.link()) << err.text();
  EXPECT_EQ(err.text(), std::string("open /proc: ") + std::strerror(EXDEV));
}

// A move through the folders held open lands in the folder opened, also
// after that folder was renamed away and a link to another folder put at
// its old path: the file is in the renamed folder, nothing is where the
// link leads. The way back goes through the same folders.
TEST(PosixPlatformTest, RenameThroughHeldFoldersIgnoresALinkPutInTheirPlace) {
  Platform& p = SystemPlatform();
  for (const Replace replace : {Replace::kNever, Replace::kFile}) {
    SCOPED_TRACE(replace == Replace::kNever ? "never replacing" : "replacing a file");
    TempDir tmp;
    for (const char* folder : {"render", "upload", "elsewhere"}) {
      ASSERT_OK(testfs::MakeDirs(p, tmp.Sub(folder)));
    }
    ASSERT_OK(testfs::Write(p, tmp.Sub("render/a.mov"), "a"));
    std::unique_ptr<Folder> render, upload;
    ASSERT_OK(testfs::Open(p, tmp.Sub("render"), &render));
    ASSERT_OK(testfs::Open(p, tmp.Sub("upload"), &upload));
    ASSERT_EQ(::rename(tmp.Sub("upload").c_str(), tmp.Sub("moved").c_str()), 0);
    ASSERT_EQ(::symlink(tmp.Sub("elsewhere").c_str(), tmp.Sub("upload").c_str()), 0);

    ASSERT_OK(p.Rename(*render, "a.mov", *upload, "a.mov", replace, nullptr));
    std::string bytes;
    EXPECT_OK(testfs::Read(p, tmp.Sub("moved/a.mov"), &bytes));
    EXPECT_EQ(bytes, "a");
    EXPECT_FALSE(pathExists(p, tmp.Sub("elsewhere/a.mov")));
    EXPECT_FALSE(pathExists(p, tmp.Sub("render/a.mov")));

    ASSERT_OK(p.Rename(*upload, "a.mov", *render, "a.mov", replace, nullptr));
    EXPECT_TRUE(pathExists(p, tmp.Sub("render/a.mov")));
    EXPECT_FALSE(pathExists(p, tmp.Sub("moved/a.mov")));
  }
}

// What LockJournal tells of what stands at the journal's name, for the
// caller to judge: a link, a folder or a FIFO is foreign() and not locked
// (nor waited on), a file with a second name or that the group may write
// is locked and told as it is. A file it makes is the user's own alone.
TEST(PosixPlatformTest, LockJournalTellsWhatStandsThere) {
  using Make = int (*)(const std::string& path, const std::string& other);
  const Make none = [](const std::string&, const std::string&) { return 0; };
  const Make file = [](const std::string& path, const std::string&) {
    return testfs::Write(SystemPlatform(), path, "x") ? -1 : 0;
  };
  const Make link = [](const std::string& path, const std::string& other) {
    return testfs::Write(SystemPlatform(), other, "x") ? -1
                                                       : ::symlink(other.c_str(), path.c_str());
  };
  const Make dangling = [](const std::string& path, const std::string& other) {
    return ::symlink(other.c_str(), path.c_str());
  };
  const Make hard_link = [](const std::string& path, const std::string& other) {
    return testfs::Write(SystemPlatform(), path, "x") ? -1 : ::link(path.c_str(), other.c_str());
  };
  const Make group_writable = [](const std::string& path, const std::string&) {
    return testfs::Write(SystemPlatform(), path, "x") ? -1 : ::chmod(path.c_str(), 0664);
  };
  const Make folder = [](const std::string& path, const std::string&) {
    return ::mkdir(path.c_str(), 0777);
  };
  const Make fifo = [](const std::string& path, const std::string&) {
    return ::mkfifo(path.c_str(), 0600);
  };
  const struct {
    const char* name;
    Make make;
    std::string refused;  // the message part of the foreign() error, or "" for a lock
    FileFacts::Kind kind;
    unsigned links;
    bool others_may_write;
  } cases[] = {
      {"missing", none, "", FileFacts::kFile, 1, false},
      {"a file of the user's own", file, "", FileFacts::kFile, 1, false},
      {"a link to a file", link, std::strerror(ELOOP), FileFacts::kLink, 1, false},
      {"a dangling link", dangling, std::strerror(ELOOP), FileFacts::kLink, 1, false},
      {"a file with a second name", hard_link, "", FileFacts::kFile, 2, false},
      {"a file the group may write", group_writable, "", FileFacts::kFile, 1, true},
      {"a folder", folder, std::strerror(EISDIR), FileFacts::kOther, 2, false},
      {"a FIFO", fifo, "not a regular file", FileFacts::kOther, 1, false},
  };
  Platform& p = SystemPlatform();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.Sub("journal");
    ASSERT_EQ(c.make(path, tmp.Sub("other")), 0) << std::strerror(errno);
    std::unique_ptr<Folder> at;
    ASSERT_OK(testfs::Open(p, tmp.path(), &at));
    std::unique_ptr<Journal> journal;
    unsigned long long size = 0;
    FileFacts facts;
    facts.owned = false;  // told anew in every case
    const Error err = p.LockJournal(*at, "journal", &journal, &size, &facts);
    if (c.refused.empty()) {
      EXPECT_OK(err);
      EXPECT_NE(journal, nullptr);
    } else {
      EXPECT_TRUE(err.foreign());
      EXPECT_EQ(err.text(), "open " + path + ": " + c.refused);
      EXPECT_EQ(journal, nullptr);
    }
    EXPECT_EQ(facts.kind, c.kind);
    EXPECT_EQ(facts.links, c.links);
    EXPECT_TRUE(facts.owned);
    EXPECT_EQ(facts.owner, "");
    EXPECT_EQ(facts.others_may_write, c.others_may_write);
    if (c.make == none) {
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

}  // namespace

namespace {

// How many of this process's open files are path, or were and have been
// removed since ("<path> (deleted)").
int OpenFilesNaming(const std::string& path) {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[4096];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t len = ::readlink(proc.c_str(), link, sizeof link - 1);
    if (len <= 0) continue;
    const std::string target(link, static_cast<size_t>(len));
    if (target == path || target == path + " (deleted)") ++n;
  }
  return n;
}

// Removing the journal leaves nothing open and nothing named: no run
// after it finds a journal, nor a file a share would keep open.
TEST(PosixPlatformTest, RemovedJournalIsNeitherOpenNorNamed) {
  Platform& platform = SystemPlatform();
  TempDir tmp;
  const std::string path = tmp.Sub("journal");
  std::unique_ptr<Folder> folder;
  ASSERT_OK(testfs::Open(platform, tmp.path(), &folder));
  std::unique_ptr<Journal> journal;
  unsigned long long size = 0;
  FileFacts facts;
  ASSERT_OK(platform.LockJournal(*folder, "journal", &journal, &size, &facts));
  ASSERT_OK(journal->Append("record\n"));
  ASSERT_OK(journal->Sync());
  EXPECT_EQ(OpenFilesNaming(path), 1);
  std::unique_ptr<Journal> second;
  EXPECT_TRUE(platform.LockJournal(*folder, "journal", &second, &size, &facts).busy());
  ASSERT_OK(journal->Remove());
  EXPECT_EQ(OpenFilesNaming(path), 0);
  EXPECT_FALSE(entryExists(platform, *folder, "journal"));
  ASSERT_OK(platform.LockJournal(*folder, "journal", &second, &size, &facts));
  EXPECT_EQ(size, 0u);
}

// A process is recognised by its tag while it runs, and not once it is
// gone, also when another process gets its id.
TEST(PosixPlatformTest, ProcessTagTellsARunningProcessFromAGoneOne) {
  Platform& platform = SystemPlatform();
  const Platform::Self& self = platform.Whoami();
  EXPECT_FALSE(self.machine.empty());
  const std::string own = self.tag;
  EXPECT_EQ(&platform.Whoami(), &self);
  EXPECT_TRUE(platform.ProcessRunning(own));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string rest = own.substr(own.find('-'));
  const std::string boot = own.substr(own.find('-', own.find('-') + 1));
  struct Case {
    std::string tag;
    bool running;
  } cases[] = {
      {own, true},
      {std::to_string(child) + rest, false},              // gone
      {std::to_string(::getpid()) + "-1" + boot, false},  // the id, taken over
      {own.substr(0, own.rfind('-')) + "-another-boot", false},
      {"not a tag", true},  // cannot tell
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(platform.ProcessRunning(c.tag), c.running);
  }
}

// A process that has ended but whose parent has not collected it (a
// zombie, as under a container's first process that reaps nothing) keeps
// its id and start time, yet it runs no more: its journal is no running
// conversion's.
TEST(PosixPlatformTest, EndedProcessNotCollectedIsNotRunning) {
  Platform& platform = SystemPlatform();
  const std::string own = platform.Whoami().tag;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  siginfo_t info{};
  // Ended, and left uncollected.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  std::ifstream in("/proc/" + std::to_string(child) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string start;
  for (int field = 3; field <= 22; ++field) fields >> start;
  const std::string boot = own.substr(own.find('-', own.find('-') + 1));
  const std::string tag = std::to_string(child) + "-" + start + boot;
  EXPECT_FALSE(platform.ProcessRunning(tag)) << tag;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
