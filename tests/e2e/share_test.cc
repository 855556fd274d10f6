// End-to-end tests on a real SMB share, where render folders usually are:
// a private smbd in a network namespace of its own (its own loopback, so
// port 445 there is always free, whatever runs on the machine's), mounted
// through FUSE by smbnetfs processes that play the workstations: two at
// two mount points, and two more at one mount point, each with its mount
// and the runs of the tool in a mount namespace of its own, as machines
// that all mount the share at the same path.
// On this share renameat2(RENAME_NOREPLACE) fails EINVAL, link() fails
// EPERM, flock and fcntl locks do not reach the other mount, and unlink of
// a file someone holds open fails EBUSY. O_CREAT|O_EXCL refuses a name the
// other mount made before, but two made at the same moment through both
// mounts both succeed (the kernel's lookup refuses, not the server);
// mkdir holds against the other mount even then. Each test
// counts the media contents of the whole share before and after its runs,
// and lists the upload folder for the tool's own ".t2p-" files left in the upload folder.
// Needs root, /dev/fuse, smbd, smbnetfs and fusermount (strace for two of
// the tests, nsenter and mount namespaces for the workstations at one
// mount point); without them every test, or the part that needs them, is
// skipped with a line saying why.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "journal.h"
#include "run_process.h"
#include "testing/media_tree.h"
#include "testing/strings.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The most any one run of the tool, strace or fusermount may take.
constexpr int kRunLimitMs = 60000;
// How long smbd and a mount get to come up, and to go.
constexpr auto kServerLimit = std::chrono::seconds(15);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing " + path + ">";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The full path of a program on PATH or in the sbin folders, where smbd is
// though PATH may not name them; empty when there is none.
std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(std::string(path != nullptr ? path : "") +
                         ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// Brings the loopback of the calling process's network namespace up
// (SIOCSIFFLAGS); 0 or the errno. Async-signal-safe: called after fork.
int LoopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, "lo", 3);
  int err = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 ? 0 : errno;
  if (err == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    err = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0 ? 0 : errno;
  }
  ::close(s);
  return err;
}

// A server process of the suite (smbd, smbnetfs), started by fork and exec
// in the foreground. It gets SIGTERM when this process ends, however it
// ends (PR_SET_PDEATHSIG), so that a crashed or killed test run leaves
// neither a server nor a mount behind: smbnetfs unmounts on SIGTERM.
class Daemon {
 public:
  // Starts argv (argv[0] a full path) with HOME set to home, its output in
  // log. With netns -1 in a network namespace of its own whose loopback is
  // up (unshare), else in the one that descriptor names (setns). With
  // own_mount_ns also in a mount namespace of its own whose mounts
  // propagate neither way (MS_PRIVATE): what it mounts only its namespace
  // sees, and the namespace, with those mounts, ends with its last
  // process. False, and why in *why, when it could not be started.
  bool Start(const std::vector<std::string>& args, const std::string& home, const std::string& log,
             int netns, bool own_mount_ns, std::string* why) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "HOME=", 5) != 0) env_store.push_back(*e);
    }
    env_store.push_back("HOME=" + home);
    std::vector<char*> envp, argv;
    for (std::string& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_store = args;
    for (std::string& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child reports a failed step through the pipe; a successful exec
    // closes it (O_CLOEXEC) with nothing written.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      *why = std::string("pipe2: ") + std::strerror(errno);
      return false;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto fail = [&](int step) {
        const int msg[2] = {step, errno};
        (void)!::write(report[1], msg, sizeof msg);
        _exit(127);
      };
      ::close(report[0]);
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(0);
      if (::getppid() != parent) _exit(127);
      if (netns < 0) {
        if (::unshare(CLONE_NEWNET) != 0) fail(1);
        if (const int err = LoopbackUp()) {
          errno = err;
          fail(2);
        }
      } else if (::setns(netns, CLONE_NEWNET) != 0) {
        fail(3);
      }
      if (own_mount_ns) {
        if (::unshare(CLONE_NEWNS) != 0) fail(6);
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(7);
      }
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
        fail(4);
      }
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      fail(5);
    }
    ::close(report[1]);
    if (pid < 0) {
      ::close(report[0]);
      *why = std::string("fork: ") + std::strerror(errno);
      return false;
    }
    int msg[2];
    const ssize_t got = ::read(report[0], msg, sizeof msg);
    ::close(report[0]);
    if (got > 0) {
      ::waitpid(pid, nullptr, 0);
      static const char* const steps[] = {"prctl",
                                          "unshare(CLONE_NEWNET)",
                                          "loopback up",
                                          "setns(CLONE_NEWNET)",
                                          "redirect",
                                          "execve",
                                          "unshare(CLONE_NEWNS)",
                                          "mount(\"/\", MS_REC | MS_PRIVATE)"};
      *why = args[0] + ": " + steps[msg[0]] + ": " + std::strerror(msg[1]);
      return false;
    }
    pid_ = pid;
    return true;
  }

  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  // Waits for the end, asking it (SIGTERM) and then forcing it (SIGKILL)
  // when it does not come; with ask, asks at once.
  void Stop(bool ask) {
    if (pid_ <= 0) return;
    if (ask) ::kill(pid_, SIGTERM);
    for (int sig : {SIGTERM, SIGKILL}) {
      const auto deadline = Clock::now() + kServerLimit;
      while (running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!running()) return;
      ::kill(pid_, sig);
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// One workstation: a mount of the share of its own, with the client
// configuration in its own HOME; the mount, and the tool's runs, in a mount
// namespace of its own (smbnetfs's) when own_mount_ns.
struct Workstation {
  std::string mount;  // the FUSE mount point
  std::string share;  // the share through it
  Daemon smbnetfs;
  bool own_mount_ns = false;
  bool mounted = false;

  // The name under which this process sees path as the workstation does:
  // through /proc/<pid>/root, whose lookups cross the mounts of that
  // process's mount namespace.
  std::string Seen(const std::string& path) const {
    return own_mount_ns ? "/proc/" + std::to_string(smbnetfs.pid()) + "/root" + path : path;
  }
};

// The share: smbd serving dir/share as [renders] on 127.0.0.1:445 of its
// own network namespace, mounted at dir/m1 and dir/m2, and at dir/mnt by
// two workstations in mount namespaces of their own. Beside them: the
// stand-in file manager (bin), the folder the tool is started from (cwd,
// where its output is captured) and one for local runs.
class ShareServer {
 public:
  // Empty when the share is up; else why it is not, and nothing is left
  // running or mounted.
  std::string Start() {
    if (::geteuid() != 0) return "not root (smbd and the FUSE mounts need it)";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    const std::string smbd = Which("smbd"), smbnetfs = Which("smbnetfs");
    fusermount_ = Which("fusermount");
    if (smbd.empty()) return "no smbd (Debian package samba)";
    if (smbnetfs.empty() || fusermount_.empty()) return "no smbnetfs or fusermount";
    char tmpl[] = "/tmp/t2p-share.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
    dir_ = tmpl;
    for (const char* sub : {"state", "cache", "lock", "pid", "priv", "run", "log", "share", "bin",
                            "cwd", "local", "m1", "m2", "mnt"}) {
      fs::create_directories(dir_ + "/" + sub);
    }
    fs::copy_file(T2P_FAKE_FILE_MANAGER, dir_ + "/bin/xdg-open");
    WriteFile(dir_ + "/smb.conf", Replace(R"([global]
  workgroup = WORKGROUP
  server role = standalone server
  interfaces = 127.0.0.1
  bind interfaces only = yes
  smb ports = 445
  disable netbios = yes
  state directory = @D@/state
  cache directory = @D@/cache
  lock directory = @D@/lock
  pid directory = @D@/pid
  private dir = @D@/priv
  ncalrpc dir = @D@/run
  log file = @D@/log/%m.log
  map to guest = Bad User
  guest account = root
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
[renders]
  path = @D@/share
  read only = no
  guest ok = yes
  force user = root
)",
                                          "@D@", dir_));
    std::string why;
    // In the foreground, in a process group of its own: smbd's last act
    // is a SIGTERM to its whole group.
    if (!smbd_.Start({smbd, "-F", "-s", dir_ + "/smb.conf"}, dir_, dir_ + "/log/smbd.out", -1,
                     false, &why)) {
      return why;
    }
    netns_ =
        ::open(("/proc/" + std::to_string(smbd_.pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (netns_ < 0) return std::string("open the network namespace: ") + std::strerror(errno);
    if (!Listening()) {
      return "smbd did not listen on 127.0.0.1:445 of its network namespace; see " + dir_ + "/log";
    }
    // The workstations at one mount point first: a mount namespace starts
    // with a copy of every mount there is, and the mounts at m1 and m2
    // would live on in theirs after they are unmounted here.
    nsenter_ = Which("nsenter");
    if (nsenter_.empty()) same_path_why_ = "no nsenter (util-linux)";
    for (int i = 2; i < 4 && same_path_why_.empty(); ++i) same_path_why_ = Mount(i, smbnetfs);
    for (int i = 0; i < 2; ++i) {
      why = Mount(i, smbnetfs);
      if (!why.empty()) return why;
    }
    return "";
  }

  // Unmounts every workstation and stops smbd; says what did not go.
  void Stop() {
    for (Workstation& ws : ws_) {
      // A mount namespace whose smbnetfs is gone has ended (the tool's runs
      // in it are waited for), and took the mount with it.
      if (ws.own_mount_ns && !ws.smbnetfs.running()) ws.mounted = false;
      if (ws.mounted) {
        ProcessResult r = Run(ws, fusermount_, {"-u", ws.mount});
        if (r.exit_code != 0) {
          ADD_FAILURE() << "fusermount -u " << ws.mount << ": " << r.err;
          r = Run(ws, fusermount_, {"-u", "-z", ws.mount});
        }
        ws.mounted = r.exit_code != 0;
      }
      // smbnetfs ends by itself once unmounted.
      ws.smbnetfs.Stop(ws.mounted);
    }
    smbd_.Stop(true);
    if (netns_ >= 0) ::close(netns_);
    netns_ = -1;
    if (!dir_.empty() && std::none_of(std::begin(ws_), std::end(ws_),
                                      [](const Workstation& ws) { return ws.mounted; })) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  // Workstation i (0 or 1) of the two at two mount points, or with
  // same_path of the two at one.
  const Workstation& ws(int i, bool same_path = false) const { return ws_[same_path ? 2 + i : i]; }
  // Empty when the workstations at one mount point are up; else why not.
  const std::string& same_path_why() const { return same_path_why_; }
  // The share's folder as smbd serves it: what is truly on the server.
  std::string served() const { return dir_ + "/share"; }
  std::string local() const { return dir_ + "/local"; }

  // Runs program (a full path) from cwd, with the stand-in file manager
  // first on PATH; on workstation ws in its mount namespace, when it has
  // one of its own (nsenter).
  ProcessResult Run(const std::string& program, const std::vector<std::string>& args) const {
    return RunProcess(program, args, dir_ + "/cwd", dir_ + "/bin", {}, kRunLimitMs);
  }
  ProcessResult Run(const Workstation& ws, const std::string& program,
                    const std::vector<std::string>& args) const {
    ChildProcess child = Start(ws, program, args);
    return WaitProcess(child, kRunLimitMs);
  }
  ChildProcess Start(const Workstation& ws, const std::string& program,
                     const std::vector<std::string>& args) const {
    if (!ws.own_mount_ns) return StartProcess(program, args, dir_ + "/cwd", dir_ + "/bin");
    std::vector<std::string> entered = {
        "--mount=/proc/" + std::to_string(ws.smbnetfs.pid()) + "/ns/mnt", "--wd=" + dir_ + "/cwd",
        "--", program};
    entered.insert(entered.end(), args.begin(), args.end());
    return StartProcess(nsenter_, entered, dir_ + "/cwd", dir_ + "/bin");
  }

 private:
  // Mounts the share for workstation i, at m<i+1>, or at mnt in a mount
  // namespace of its own for i 2 and 3; empty when it is up, else why not.
  std::string Mount(int i, const std::string& smbnetfs) {
    Workstation& ws = ws_[i];
    const std::string home = dir_ + "/home" + std::to_string(i + 1);
    ws.own_mount_ns = i >= 2;
    ws.mount = ws.own_mount_ns ? dir_ + "/mnt" : dir_ + "/m" + std::to_string(i + 1);
    ws.share = ws.mount + "/127.0.0.1/renders";
    WriteFile(home + "/.smb/smb.conf",
              "[global]\n  client min protocol = SMB2\n  smb ports = 445\n"
              "  name resolve order = host\n");
    WriteFile(home + "/.smb/smbnetfs.conf", "smb_query_browsers false\nauth \"guest\" \"\"\n");
    fs::permissions(home + "/.smb/smb.conf", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(home + "/.smb/smbnetfs.conf", fs::perms::owner_read | fs::perms::owner_write);
    const std::string log = dir_ + "/log/smbnetfs" + std::to_string(i + 1) + ".out";
    std::string why;
    if (!ws.smbnetfs.Start(
            {smbnetfs, ws.mount, "-f", "-o", "config=" + home + "/.smb/smbnetfs.conf"}, home, log,
            netns_, ws.own_mount_ns, &why)) {
      return why;
    }
    if (!Mounted(ws)) {
      return "the mount at " + ws.mount + (ws.own_mount_ns ? " in its mount namespace" : "") +
             " did not come up: " + ReadFile(log);
    }
    return "";
  }

  // Whether smbd takes connections, tried from a thread that joins its
  // network namespace (setns acts on the calling thread alone).
  bool Listening() {
    bool up = false;
    std::thread probe([&] {
      if (::setns(netns_, CLONE_NEWNET) != 0) return;
      const auto deadline = Clock::now() + kServerLimit;
      while (!up && smbd_.running() && Clock::now() < deadline) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_port = htons(445);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        up = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (s >= 0) ::close(s);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    probe.join();
    return up;
  }

  // Whether the mount came up (the mount point's device changed) and shows
  // the share as a folder.
  static bool Mounted(Workstation& ws) {
    struct stat parent, point;
    const std::string above = ws.Seen(fs::path(ws.mount).parent_path().string());
    const std::string mount = ws.Seen(ws.mount), share_path = ws.Seen(ws.share);
    const auto deadline = Clock::now() + kServerLimit;
    while (ws.smbnetfs.running() && Clock::now() < deadline) {
      if (::stat(above.c_str(), &parent) == 0 && ::stat(mount.c_str(), &point) == 0 &&
          parent.st_dev != point.st_dev) {
        ws.mounted = true;
        struct stat share;
        if (::stat(share_path.c_str(), &share) == 0 && S_ISDIR(share.st_mode)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string dir_, fusermount_, nsenter_, same_path_why_;
  Daemon smbd_;
  int netns_ = -1;
  // m1, m2, then the two at mnt.
  Workstation ws_[4];
};

// An export of n shots render/out/M<i>.mov.
std::string ShotsExport(const std::string& render, int n) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<torvane version=\"19.1\" project=\"Film\" render_path=\"" +
      render +
      "\">\n  <render>\n    <shot timeline=\"Day 1\">\n      <fps>25</fps>\n"
      "      <source_shots>\n";
  for (int i = 0; i < n; ++i) {
    xml += "        <source_shot output_file=\"" + render + "/out/M" + std::to_string(i) +
           ".mov\"/>\n";
  }
  return xml +
         "      </source_shots>\n    </shot>\n  </render>\n  <metadata>\n"
         "    <dataitem><key>Producer</key><value>Ann</value></dataitem>\n"
         "  </metadata>\n</torvane>\n";
}

// Writes the n shots' media into render/out.
void PlantShots(const std::string& render, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string name = "M" + std::to_string(i) + ".mov";
    WriteFile(render + "/out/" + name, "media " + name);
  }
}

// The shots that are not once in the upload folder with their bytes, or
// are still in the render folder too.
std::vector<std::string> Misplaced(const std::string& render, int n) {
  std::vector<std::string> misplaced;
  for (int i = 0; i < n; ++i) {
    const std::string name = "M" + std::to_string(i) + ".mov";
    if (ReadFile(render + "/PALVO4-UPLOAD/Day-1/" + name) != "media " + name ||
        fs::exists(render + "/out/" + name)) {
      misplaced.push_back(name);
    }
  }
  return misplaced;
}

// The path of strace, or "" after a line that says the test is skipped
// for want of it.
std::string Strace(const char* test) {
  const std::string strace = Which("strace");
  if (strace.empty()) std::fprintf(stderr, "share suite skipped: %s: no strace\n", test);
  return strace;
}

class Share : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ShareServer;
    why_ = server_->Start();
    if (!why_.empty()) {
      std::fprintf(stderr, "share suite skipped: %s\n", why_.c_str());
      server_->Stop();
    }
  }
  static void TearDownTestSuite() {
    if (why_.empty()) server_->Stop();
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
  }

  // The media on the whole share, as smbd serves it: every file but the
  // import and export files (".xml"), the journal and the import file
  // being written. Earlier copies set aside count: they are media too.
  static std::multiset<std::string> MediaOnShare() {
    const OwnNames own(false);
    std::multiset<std::string> media;
    for (const auto& [path, bytes] : FilesIn(server_->served())) {
      const std::string name = fs::path(path).filename().string();
      if (!path.ends_with(".xml") && name != own.Journal() && name != own.Temp()) {
        media.insert(bytes);
      }
    }
    return media;
  }

  // Nothing lost or duplicated on the whole share: it holds the media want.
  static void ExpectMedia(const std::multiset<std::string>& want, const std::string& why = "") {
    const std::multiset<std::string> got = MediaOnShare();
    std::vector<std::string> lost, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(lost));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(),
                        std::back_inserter(extra));
    auto list = [](const std::vector<std::string>& contents) {
      std::string text;
      for (const std::string& c : contents) text += "\n  \"" + c + "\"";
      return text;
    };
    EXPECT_TRUE(lost.empty() && extra.empty())
        << "on the share, lost:" << list(lost) << "\nduplicated or unknown:" << list(extra) << "\n"
        << why;
  }

  // The import file an uninterrupted run of an n-shot export writes, on a
  // local folder: the import names no folder, so a share gives the same.
  static std::string LocalImport(int n) {
    const std::string render = server_->local() + "/shots" + std::to_string(n);
    PlantShots(render, n);
    WriteFile(render + ".xml", ShotsExport(render, n));
    const ProcessResult r = server_->Run(T2P_TOOL, {render + ".xml"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return ReadFile(render + "/PALVO4-UPLOAD/Day-1/Film-Day-1.xml");
  }

  static inline ShareServer* server_ = nullptr;
  static inline std::string why_;
};

// The only folder below folder; empty when there is not exactly one.
std::string OnlyFolderIn(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.is_directory()) found.push_back(e.path().string());
  }
  return found.size() == 1 ? found[0] : "";
}

// The bundled sample converted on the share as on a local disk, then a
// fresh render of it converted into the same upload folder over the
// earlier copies: no word of an earlier run, nothing of the tool's left.
TEST_F(Share, SampleConvertsAndConvertsAgainOverItsEarlierCopies) {
  // The same sample on a local disk: what the share must give too.
  const std::string local = server_->local() + "/sample";
  fs::copy(T2P_SAMPLES, local, fs::copy_options::recursive);
  WriteFile(local + "/export.xml", Replace(ReadFile(local + "/export.xml"), "@SAMPLE_DIR@", local));
  const ProcessResult reference = server_->Run(T2P_TOOL, {local + "/export.xml"});
  ASSERT_EQ(reference.exit_code, 0) << reference.err;
  const std::string local_upload = OnlyFolderIn(local + "/renders/PALVO4-UPLOAD");
  ASSERT_FALSE(local_upload.empty());
  const std::string upload_name = fs::path(local_upload).filename().string();
  std::string import_file;
  for (const auto& e : fs::directory_iterator(local_upload)) {
    if (e.path().extension() == ".xml") import_file = e.path().filename().string();
  }
  ASSERT_FALSE(import_file.empty());
  const std::string want_import = ReadFile(local_upload + "/" + import_file);

  // Copied through the first workstation's mount, as an operator would.
  const std::string sample = server_->ws(0).share + "/sample";
  fs::copy(T2P_SAMPLES, sample, fs::copy_options::recursive);
  WriteFile(sample + "/export.xml",
            Replace(ReadFile(sample + "/export.xml"), "@SAMPLE_DIR@", sample));
  const std::string served = server_->served() + "/sample/renders";
  const std::string upload = served + "/PALVO4-UPLOAD/" + upload_name;
  std::vector<std::string> renders;
  for (const auto& e : fs::directory_iterator(std::string(T2P_SAMPLES) + "/renders/out")) {
    renders.push_back(e.path().filename().string());
  }
  ASSERT_FALSE(renders.empty());

  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "a fresh render over the earlier copies" : "the first conversion");
    std::multiset<std::string> want = MediaOnShare();
    if (again) {
      // Rendered anew, distinguished from the earlier copies by their bytes.
      for (const std::string& name : renders) {
        const std::string bytes =
            ReadFile(std::string(T2P_SAMPLES) + "/renders/out/" + name) + "rendered again\n";
        WriteFile(sample + "/renders/out/" + name, bytes);
        const auto earlier = want.find(ReadFile(upload + "/" + name));
        ASSERT_NE(earlier, want.end()) << "no earlier copy of " << name;
        want.erase(earlier);  // replaced by the rule
        want.insert(bytes);
      }
    }
    const ProcessResult r = server_->Run(T2P_TOOL, {sample + "/export.xml"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, reference.out);
    EXPECT_EQ(r.err, reference.err);
    EXPECT_EQ(r.err.find("earlier"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("journal"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(upload + "/" + import_file), want_import);
    for (const std::string& name : renders) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(fs::exists(served + "/out/" + name));
      EXPECT_EQ(ReadFile(upload + "/" + name),
                ReadFile(std::string(T2P_SAMPLES) + "/renders/out/" + name) +
                    (again ? "rendered again\n" : ""));
    }
    ExpectMedia(want);
    EXPECT_EQ(LeftoversIn(upload), std::set<std::string>());
  }
}

// A run killed (SIGKILL, from a library preloaded into the tool) at a
// rename, and the next run on the share, where the journal cannot be
// removed while it is held open and moves cannot refuse to replace.
TEST_F(Share, KilledRunIsPutRightByTheNext) {
  const int n = 30;
  struct Case {
    const char* name;
    std::string kill_at;  // the rename whose source ends so is not made
    int code;             // of the next run
    // What the next run's standard error starts with, for the upload
    // folder and the media files the killed run had moved.
    std::function<std::string(const std::string&, int)> err;
  } cases[] = {
      {"in the middle of the moves", "M15.mov", 0,
       [](const std::string& upload, int moved) {
         return "An earlier run in " + upload + " was stopped before it finished: its " +
                std::to_string(moved) + " media files were moved back.\n";
       }},
      // Past its commit point the earlier run is finished; this one, whose
      // media have moved, is then refused like any second run.
      {"at the commit point, the import file's rename", OwnNames(false).Temp(), 1,
       [](const std::string& upload, int) {
         return "An earlier run in " + upload +
                " was stopped after it had finished: its import file was put in place.\n"
                "Validation Error\n";
       }},
  };
  const std::string want_import = LocalImport(n);
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "killed" + std::to_string(row++);
    const std::string served = server_->served() + "/" + folder + "/renders";
    const std::string render = server_->ws(0).share + "/" + folder + "/renders";
    const std::string upload = render + "/PALVO4-UPLOAD/Day-1";
    PlantShots(served, n);
    const std::string xml = server_->local() + "/" + folder + ".xml";
    WriteFile(xml, ShotsExport(render, n));
    const std::multiset<std::string> before = MediaOnShare();

    const ProcessResult killed = server_->Run(
        Which("env"), {"LD_PRELOAD=" T2P_KILL_AT_RENAME, "T2P_KILL_AT_RENAME_OF=" + c.kill_at,
                       T2P_PRELOADABLE_TOOL, xml});
    ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
    ExpectMedia(before);
    int moved = 0;
    for (int i = 0; i < n; ++i) {
      moved += fs::exists(served + "/PALVO4-UPLOAD/Day-1/M" + std::to_string(i) + ".mov");
    }

    const ProcessResult r = server_->Run(T2P_TOOL, {xml});
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    const std::string err = c.err(upload, moved);
    EXPECT_EQ(r.err.substr(0, err.size()), err) << r.err;
    EXPECT_EQ(ReadFile(served + "/PALVO4-UPLOAD/Day-1/Film-Day-1.xml"), want_import);
    EXPECT_EQ(Misplaced(served, n), std::vector<std::string>());
    ExpectMedia(before);
    EXPECT_EQ(LeftoversIn(served + "/PALVO4-UPLOAD/Day-1"), std::set<std::string>());
  }
}

// The calls of a traced run (rename, link and unlink families) that name a
// media file (".mov"), one a line.
std::string MediaCalls(const std::string& trace) {
  std::stringstream lines(ReadFile(trace));
  std::string calls;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(".mov\"") != std::string::npos) calls += line + "\n";
  }
  return calls;
}

// Two workstations convert one export into one upload folder at once, each
// naming the same files on the server through its own mount; every rename
// is slowed (strace delay injection) so that the runs overlap. The share
// carries no flock to the other mount: one run must still hold the folder
// and the other stop before it moves anything. The workstations mount the
// share at two paths, or, as machines usually do, at one path, each in a
// mount namespace of its own: then both runs name the upload folder alike.
TEST_F(Share, TwoWorkstationsRaceForOneUploadFolder) {
  const std::string strace = Strace("the race of two workstations");
  if (strace.empty()) GTEST_SKIP() << "no strace";
  const int n = 30;
  const struct {
    const char* name;
    const char* folder;
    bool same_path;
  } rows[] = {
      {"different mount paths", "race", false},
      {"the same mount path", "race-one-path", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.same_path && !server_->same_path_why().empty()) {
      std::fprintf(stderr,
                   "share suite skipped: the race of two workstations at the same mount path: "
                   "%s\n",
                   server_->same_path_why().c_str());
      continue;
    }
    for (int trial = 0; trial < 3; ++trial) {
      SCOPED_TRACE("trial " + std::to_string(trial));
      const std::string folder = row.folder + std::to_string(trial);
      const std::string served = server_->served() + "/" + folder + "/renders";
      PlantShots(served, n);
      const std::multiset<std::string> before = MediaOnShare();
      std::string upload[2], trace[2];
      ChildProcess child[2];
      for (int i = 0; i < 2; ++i) {
        const Workstation& ws = server_->ws(i, row.same_path);
        const std::string render = ws.share + "/" + folder + "/renders";
        upload[i] = render + "/PALVO4-UPLOAD/Day-1";
        trace[i] = server_->local() + "/" + folder + "-" + std::to_string(i) + ".trace";
        const std::string xml = server_->local() + "/" + folder + "-" + std::to_string(i) + ".xml";
        WriteFile(xml, ShotsExport(render, n));
        child[i] = server_->Start(
            ws, strace,
            {"-f", "-o", trace[i], "-e",
             "trace=rename,renameat,renameat2,link,linkat,unlink,unlinkat", "-e",
             "inject=rename,renameat,renameat2:delay_enter=20ms", "--", T2P_TOOL, xml});
      }
      ProcessResult r[2];
      for (int i = 0; i < 2; ++i) r[i] = WaitProcess(child[i], kRunLimitMs);
      ASSERT_FALSE(r[0].hung || r[1].hung);
      EXPECT_EQ((r[0].exit_code == 0) + (r[1].exit_code == 0), 1)
          << "first: " << r[0].exit_code << " " << r[0].err << "second: " << r[1].exit_code << " "
          << r[1].err;
      for (int i = 0; i < 2; ++i) {
        if (r[i].exit_code == 0) continue;
        SCOPED_TRACE(i == 0 ? "the first workstation's run" : "the second workstation's run");
        EXPECT_EQ(r[i].exit_code, 1);
        EXPECT_EQ(r[i].err, "Error\nAnother conversion is running in " + upload[i] + ".\n");
        EXPECT_EQ(MediaCalls(trace[i]), "") << "the refused run touched media";
      }
      const std::string calls = "the first run's calls on media:\n" + MediaCalls(trace[0]) +
                                "the second run's:\n" + MediaCalls(trace[1]);
      EXPECT_EQ(Misplaced(served, n), std::vector<std::string>()) << calls;
      ExpectMedia(before, calls);
      EXPECT_EQ(LeftoversIn(served + "/PALVO4-UPLOAD/Day-1"), std::set<std::string>());
    }
  }
}

// On a share every call that names a file is a round trip: the calls of
// the stat, rename and link families one run makes per shot, counted by
// strace and printed for a developer to quote.
TEST_F(Share, CallsPerShot) {
  const std::string strace = Strace("calls per shot");
  if (strace.empty()) GTEST_SKIP() << "no strace";
  const int n = 300;
  const std::string served = server_->served() + "/calls/renders";
  const std::string render = server_->ws(0).share + "/calls/renders";
  PlantShots(served, n);
  const std::string xml = server_->local() + "/calls.xml";
  WriteFile(xml, ShotsExport(render, n));
  const std::multiset<std::string> before = MediaOnShare();
  const std::string summary = server_->local() + "/calls.summary";
  const ProcessResult r = server_->Run(
      strace, {"-f", "-c", "-o", summary, "-e",
               "trace=stat,lstat,newfstatat,statx,rename,renameat,renameat2,link,linkat", "--",
               T2P_TOOL, xml});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // strace -c: "% time  seconds  usecs/call  calls  [errors]  syscall".
  std::stringstream lines(ReadFile(summary));
  long total = -1;
  std::string each;
  for (std::string line; std::getline(lines, line);) {
    std::stringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words),
                               std::istream_iterator<std::string>()};
    if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    if (w.back() == "total") {
      total = std::atol(w[3].c_str());
    } else {
      each += (each.empty() ? "" : ", ") + w.back() + " " + w[3];
    }
  }
  ASSERT_GT(total, 0) << ReadFile(summary);
  const double per_shot = static_cast<double>(total) / n;
  std::printf("calls per shot on the share: %.2f (%ld for %d shots: %s)\n", per_shot, total, n,
              each.c_str());
  std::fflush(stdout);
  EXPECT_LE(per_shot, 3.2);
  EXPECT_EQ(Misplaced(served, n), std::vector<std::string>());
  ExpectMedia(before);
  EXPECT_EQ(LeftoversIn(served + "/PALVO4-UPLOAD/Day-1"), std::set<std::string>());
}

}  // namespace
