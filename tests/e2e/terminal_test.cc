// End-to-end at a terminal (POSIX): the built executable on a pseudo-
// terminal, as an operator runs it, against the same run with its output in
// pipes. Renames are slowed down as on a network share (slow_rename.cc), so
// the moves last long enough to show their progress on any machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kShots = 100000;

// What stood on the terminal: the lines that were ended, the line the cursor
// is on at the end, and each text the progress line showed.
struct Screen {
  std::vector<std::string> lines;
  std::string last;
  std::vector<std::string> progress;
};

// Plays the bytes as a terminal does: a carriage return goes to the line's
// start, a line feed ends the line, the erase sequence wipes the rest of the
// line, and any other byte is written over what stands at the cursor. A
// progress text is what stands between a carriage return and the erase
// sequence.
Screen Play(const std::string& bytes) {
  static const std::string kErase = "\x1B[K";
  Screen screen;
  size_t column = 0;
  size_t text_start = std::string::npos;  // where the text after a carriage return starts
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (bytes.compare(i, kErase.size(), kErase) == 0) {
      screen.last.resize(column);
      if (text_start != std::string::npos && i > text_start) {
        screen.progress.push_back(bytes.substr(text_start, i - text_start));
      }
      text_start = std::string::npos;
      i += kErase.size() - 1;
    } else if (c == '\r') {
      column = 0;
      text_start = i + 1;
    } else if (c == '\n') {
      screen.lines.push_back(screen.last);
      screen.last.clear();
      column = 0;
      text_start = std::string::npos;
    } else {
      if (column < screen.last.size()) {
        screen.last[column] = c;
      } else {
        screen.last.push_back(c);
      }
      ++column;
    }
  }
  return screen;
}

TEST(PlayTest, ReadsProgressAndLinesAsATerminalShowsThem) {
  const Screen screen =
      Play("\rMoving 1/2\x1B[K\rMoving 2/2\x1B[K\r\x1B[Kout\r\nnext\rNE\n\rBack 1/1\x1B[Kend");
  EXPECT_EQ(screen.lines, (std::vector<std::string>{"out", "NExt"}));
  EXPECT_EQ(screen.last, "Back 1/1end");
  EXPECT_EQ(screen.progress, (std::vector<std::string>{"Moving 1/2", "Moving 2/2", "Back 1/1"}));
}

enum class Streams { kTerminal, kPipes };

struct Outcome {
  int exit_code = -1;
  bool hung = false;
  std::string terminal;  // all the terminal got, in kTerminal
  std::string out, err;  // the pipes' bytes, in kPipes
};

// A render folder with kShots media files, an export naming them, and the
// tool with a stand-in file manager on PATH.
class Workspace {
 public:
  Workspace() {
    out_ = tmp_.Sub("renders/out");
    upload_ = tmp_.Sub("renders/PALVO4-UPLOAD/Day-1");
    fs::create_directories(out_);
    fs::create_directories(tmp_.Sub("bin"));
    fs::copy_file(T2P_FAKE_FILE_MANAGER, tmp_.Sub("bin/xdg-open"));
    std::ofstream xml(tmp_.Sub("export.xml"), std::ios::binary);
    xml << "<torvane version=\"19.1\" project=\"Film\" render_path=\"" << tmp_.Sub("renders")
        << "\">\n<render><shot timeline=\"Day 1\"><fps>25</fps><source_shots>\n";
    for (int i = 0; i < kShots; ++i) {
      const std::string name = Name(i);
      std::ofstream(out_ + "/" + name, std::ios::binary) << name;
      xml << "<source_shot output_file=\"" << out_ << "/" << name
          << "\"><metadata><dataitem><key>Lens</key><value>" << i
          << "mm</value></dataitem></metadata></source_shot>\n";
      want_out_ += "SHOT DATA Lens " + std::to_string(i) + "mm\n";
    }
    xml << "</source_shots></shot></render>\n<metadata><dataitem><key>Colorist</key><value>Sam"
           "</value></dataitem></metadata>\n</torvane>\n";
    want_out_ = "PROJECT DATA Colorist Sam\n" + want_out_;
  }

  static std::string Name(int i) { return "M" + std::to_string(i) + ".mov"; }

  // Runs the tool on the export, each rename slowed down by delay_us. watch
  // sees what the terminal got so far after each read, and the tool's pid.
  Outcome Run(Streams streams, int delay_us,
              const std::function<void(const std::string&, pid_t)>& watch = nullptr) const;

  // Where the media files are: how many in the render folder and in the
  // upload folder.
  std::pair<int, int> Census() const { return {MediaIn(out_), MediaIn(upload_)}; }

  // Puts the media files back where the export names them, for another run.
  void Reset() const {
    for (int i = 0; i < kShots; ++i) {
      std::error_code ignored;
      fs::rename(upload_ + "/" + Name(i), out_ + "/" + Name(i), ignored);
    }
    fs::remove(upload_ + "/Film-Day-1.xml");
  }

  const std::string& want_out() const { return want_out_; }
  const std::string& upload() const { return upload_; }

 private:
  static int MediaIn(const std::string& folder) {
    int n = 0;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
      n += entry.path().extension() == ".mov";
    }
    return n;
  }

  TempDir tmp_;
  std::string out_, upload_, want_out_;
};

Outcome Workspace::Run(Streams streams, int delay_us,
                       const std::function<void(const std::string&, pid_t)>& watch) const {
  // Everything the child needs is made before the fork.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("PATH=", 0) != 0 && entry.rfind("ASAN_OPTIONS=", 0) != 0) env.push_back(entry);
  }
  const char* path = std::getenv("PATH");
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back("PATH=" + tmp_.Sub("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  env.push_back(std::string("LD_PRELOAD=") + T2P_SLOW_RENAME);
  env.push_back("T2P_SLOW_RENAME_US=" + std::to_string(delay_us));
  // A sanitized tool wants its runtime first; the preloaded library is
  // not instrumented.
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                ":verify_asan_link_order=0");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = T2P_PRELOADABLE_TOOL;
  std::string xml = tmp_.Sub("export.xml");
  std::string cwd = tmp_.path();
  char* argv[] = {program.data(), xml.data(), nullptr};

  int fds[2] = {-1, -1};  // terminal: the master side; pipes: output, error
  pid_t pid;
  if (streams == Streams::kTerminal) {
    struct winsize size = {40, 120, 0, 0};
    pid = forkpty(&fds[0], nullptr, nullptr, &size);
  } else {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return Outcome();
    pid = fork();
    if (pid == 0) {
      const int nothing = open("/dev/null", O_RDONLY);
      if (nothing < 0 || dup2(nothing, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
        _exit(127);
      }
      // Only the tool's own standard streams keep the pipes open.
      for (int fd : {nothing, out[0], out[1], err[0], err[1]}) close(fd);
    }
    close(out[1]);
    close(err[1]);
    fds[0] = out[0];
    fds[1] = err[0];
  }
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  Outcome outcome;
  if (pid < 0) return outcome;
  std::string* into[2] = {streams == Streams::kTerminal ? &outcome.terminal : &outcome.out,
                          &outcome.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int open_fds = streams == Streams::kTerminal ? 1 : 2;
  char buffer[65536];
  while (open_fds > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      outcome.hung = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (poll(polled, static_cast<nfds_t>(streams == Streams::kTerminal ? 1 : 2), 100) < 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k] < 0 || polled[k].revents == 0) continue;
      const ssize_t n = read(fds[k], buffer, sizeof buffer);
      if (n > 0) {
        into[k]->append(buffer, static_cast<size_t>(n));
        if (watch && streams == Streams::kTerminal) watch(outcome.terminal, pid);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // End of the pipe, or EIO once the terminal's last user has gone.
      close(fds[k]);
      fds[k] = -1;
      --open_fds;
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The counts of a progress text "<what> <done>/<total>", or {-1, -1} when
// it is another stage's.
std::pair<long, long> Counts(const std::string& text, const std::string& what) {
  if (text.rfind(what + " ", 0) != 0) return {-1, -1};
  std::string digits;
  for (char c : text.substr(what.size() + 1)) {
    if (c == ',') continue;
    if ((c < '0' || c > '9') && c != '/') return {-1, -1};
    digits += c;
  }
  const size_t slash = digits.find('/');
  if (slash == std::string::npos) return {-1, -1};
  return {std::atol(digits.substr(0, slash).c_str()), std::atol(digits.substr(slash + 1).c_str())};
}

// The last counts one stage showed, {-1, -1} when it showed none; its
// counts go up and its total stays the same.
std::pair<long, long> LastCounts(const Screen& screen, const std::string& what) {
  std::pair<long, long> last = {-1, -1};
  for (const std::string& text : screen.progress) {
    const std::pair<long, long> counts = Counts(text, what);
    if (counts.first < 0) continue;
    if (last.first >= 0) {
      EXPECT_EQ(counts.second, last.second) << text;
      EXPECT_GE(counts.first, last.first) << text;
    }
    last = counts;
  }
  return last;
}

// A 100,000-shot run at a terminal shows the moves advance to their total,
// never mixed with the lines of standard output, and ends with its closing
// line; the same run in pipes gives standard output as it always did and
// nothing on standard error. Stopped during the moves, the run shows the
// moves back advance to their total before its notice.
TEST(TerminalTest, ProgressAndClosingLineOnlyOnATerminal) {
  Workspace ws;
  // Each rename takes at least 15 us more, so the moves last 1.5 s or more.
  constexpr int kDelayUs = 15;
  {
    SCOPED_TRACE("terminal");
    const Outcome run = ws.Run(Streams::kTerminal, kDelayUs);
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exit_code, 0);
    const Screen screen = Play(run.terminal);
    std::vector<std::string> want = LinesOf(ws.want_out());
    want.push_back("Done: 100,000 media files are in " + ws.upload() +
                   ", with the import file Film-Day-1.xml.");
    size_t same = 0;
    while (same < want.size() && same < screen.lines.size() && screen.lines[same] == want[same]) {
      ++same;
    }
    EXPECT_TRUE(same == want.size() && same == screen.lines.size())
        << screen.lines.size() << " lines; line " << same + 1 << " is \""
        << (same < screen.lines.size() ? screen.lines[same] : "(none)") << "\", not \""
        << (same < want.size() ? want[same] : "(none)") << "\"";
    EXPECT_EQ(screen.last, "");
    EXPECT_EQ(LastCounts(screen, "Moving media files"), std::make_pair(long{kShots}, long{kShots}));
    EXPECT_EQ(ws.Census(), std::make_pair(0, kShots));
  }
  ws.Reset();
  {
    SCOPED_TRACE("pipes");
    const Outcome run = ws.Run(Streams::kPipes, kDelayUs);
    ASSERT_FALSE(run.hung);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.out == ws.want_out()) << run.out.size() << " bytes";
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ws.Census(), std::make_pair(0, kShots));
  }
  ws.Reset();
  {
    SCOPED_TRACE("stopped during the moves");
    // Stopped once half the files are moved: moving them back takes 1.5 s
    // or more.
    bool sent = false;
    const Outcome run =
        ws.Run(Streams::kTerminal, 2 * kDelayUs, [&sent](const std::string& bytes, pid_t pid) {
          if (sent) return;
          const Screen screen = Play(bytes);
          if (!screen.progress.empty() &&
              Counts(screen.progress.back(), "Moving media files").first >= kShots / 2) {
            sent = kill(pid, SIGINT) == 0;
          }
        });
    ASSERT_FALSE(run.hung);
    ASSERT_TRUE(sent) << "the moves ended before the stop was sent";
    EXPECT_EQ(run.exit_code, 1);
    const Screen screen = Play(run.terminal);
    EXPECT_EQ(screen.lines,
              (std::vector<std::string>{"Error", "Interrupted: the media files were moved back."}));
    EXPECT_EQ(screen.last, "");
    const auto [moved, of] = LastCounts(screen, "Moving media files");
    EXPECT_EQ(of, kShots);
    EXPECT_GE(moved, kShots / 2);
    const auto [back, total] = LastCounts(screen, "Moving media files back");
    EXPECT_GE(total, moved) << "every file moved goes back";
    EXPECT_EQ(back, total) << "the moves back reach their total";
    EXPECT_TRUE(!screen.progress.empty() &&
                Counts(screen.progress.back(), "Moving media files back").first == total)
        << "the moves back come last";
    EXPECT_EQ(ws.Census(), std::make_pair(kShots, 0));
  }
}

// A run killed during its moves leaves its journal; the next run at a
// terminal moves the files back with a progress line, and then says so on a
// line of its own: the progress line is wiped before any other line.
TEST(TerminalTest, RecoveryLineStartsOnALineOfItsOwn) {
  Workspace ws;
  constexpr int kDelayUs = 30;
  bool sent = false;
  const Outcome first =
      ws.Run(Streams::kTerminal, kDelayUs, [&sent](const std::string& bytes, pid_t pid) {
        if (sent) return;
        const Screen screen = Play(bytes);
        if (!screen.progress.empty() &&
            Counts(screen.progress.back(), "Moving media files").first >= kShots / 2) {
          sent = kill(pid, SIGKILL) == 0;
        }
      });
  ASSERT_FALSE(first.hung);
  ASSERT_TRUE(sent) << "the moves ended before the kill was sent";
  const Outcome run = ws.Run(Streams::kTerminal, kDelayUs);
  ASSERT_FALSE(run.hung);
  EXPECT_EQ(run.exit_code, 0);
  const Screen screen = Play(run.terminal);
  const auto [back, total] = LastCounts(screen, "Moving media files back");
  EXPECT_GT(total, 0) << "the moves back showed their progress";
  const std::string told = "An earlier run in " + ws.upload() + " was stopped before it finished";
  size_t lines_told = 0;
  for (const std::string& line : screen.lines) {
    if (line.find(told) == std::string::npos) continue;
    ++lines_told;
    EXPECT_TRUE(line.starts_with(told)) << line;
  }
  EXPECT_EQ(lines_told, 1u);
  EXPECT_EQ(ws.Census(), std::make_pair(0, kShots));
}

}  // namespace
