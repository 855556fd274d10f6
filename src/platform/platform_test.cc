// One set of contract tests run against the real platform of the system and
// against the fake, on the real file system in a temporary folder.
#include "platform/platform.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <new>

#include "testing/expect_ok.h"
#include "testing/fake_platform.h"
#include "testing/media_tree.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

void MakeReadOnly(const std::string& path) {
  fs::permissions(FsPath(path),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

class PlatformContract : public testing::TestWithParam<bool> {
 protected:
  Platform& P() { return GetParam() ? static_cast<Platform&>(fake_) : SystemPlatform(); }
  std::string Join(const std::string& a, const std::string& b) { return JoinPath(P(), a, b); }

  TempDir tmp_;
  FakePlatform fake_;
};

TEST_P(PlatformContract, RoundTripOnLongNonAsciiPath) {
  std::string dir = tmp_.path();
  for (int i = 0; i < 8; ++i) {
    dir = Join(dir, "\xC3\x86r\xC3\xB8-\xE6\x97\xA5\xE6\x9C\xAC-folder-with-a-long-name-" +
                        std::to_string(i));
  }
  ASSERT_GT(dir.size(), 300u);
  ASSERT_OK(P().MakeDirs(dir));
  ASSERT_OK(P().MakeDirs(dir)) << "an existing folder is no error";
  EXPECT_OK(P().Stat(dir));

  const std::string a = Join(dir, "take \xC3\x86.mov");
  const std::string b = Join(dir, "moved \xE6\x97\xA5.mov");
  const std::string bytes("line\r\nnext\nend\0z", 16);
  ASSERT_OK(P().WriteFile(a, bytes));
  EXPECT_OK(P().Stat(a));
  ASSERT_OK(P().RenameFile(a, b));
  Error gone = P().Stat(a);
  EXPECT_TRUE(gone && gone.not_found()) << gone.text();
  EXPECT_FALSE(pathExists(P(), a));
  EXPECT_TRUE(pathExists(P(), b));

  std::string back;
  ASSERT_OK(P().ReadFile(b, &back));
  EXPECT_EQ(back, bytes);

  MakeReadOnly(b);
  ASSERT_OK(P().RemoveFile(b));
  EXPECT_FALSE(pathExists(P(), b));
}

TEST_P(PlatformContract, WriteReplacesAndLeavesNoTemporaryFile) {
  const std::string f = Join(tmp_.path(), "import.xml");
  ASSERT_OK(P().WriteFile(f, "first, longer content"));
  ASSERT_OK(P().WriteFile(f, "second"));
  std::string got;
  ASSERT_OK(P().ReadFile(f, &got));
  EXPECT_EQ(got, "second");
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);
}

// What the producer appends is written in order, empty pieces too; a mapped
// file reads as ReadFile reads it, also after the reader passed its bytes.
TEST_P(PlatformContract, WritesWhatIsProducedAndMapsIt) {
  const std::string f = Join(tmp_.path(), "import.xml");
  const std::string big(size_t{5} << 20, 'b');
  ASSERT_OK(P().WriteFileWith(f, [&big](FileSink& sink) {
    for (std::string_view piece : {std::string_view("<a>"), std::string_view(),
                                   std::string_view(big), std::string_view("\n</a>")}) {
      sink.Append(piece);
    }
    return Error();
  }));
  const std::string whole = "<a>" + big + "\n</a>";
  std::unique_ptr<FileBytes> file;
  ASSERT_OK(P().MapFile(f, &file));
  EXPECT_TRUE(file->bytes() == whole);
  file->Passed(size_t{2} << 20);
  file->Passed(size_t{1} << 20);  // a step back changes nothing
  file->Passed(whole.size() + 4096);
  EXPECT_TRUE(file->bytes() == whole) << "bytes passed by stay readable";
  EXPECT_OK(file->Finish());
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);

  const std::string empty = Join(tmp_.path(), "empty.xml");
  ASSERT_OK(P().WriteFileWith(empty, [](FileSink&) { return Error(); }));
  ASSERT_OK(P().MapFile(empty, &file));
  EXPECT_TRUE(file->bytes().empty());
  EXPECT_OK(file->Finish());
}

// A producer that fails, or runs out of memory, after some bytes went out
// leaves the older file as it was and no temporary file.
TEST_P(PlatformContract, FailingProducerLeavesTheOlderFile) {
  const std::string f = Join(tmp_.path(), "import.xml");
  ASSERT_OK(P().WriteFile(f, "older"));
  const auto someBytes = [](FileSink& sink) { sink.Append(std::string(size_t{5} << 20, 'x')); };
  Error err = P().WriteFileWith(f, [&](FileSink& sink) {
    someBytes(sink);
    return Error::Failure("refused");
  });
  EXPECT_EQ(err.text(), "refused");
  EXPECT_THROW((void)P().WriteFileWith(f,
                                       [&](FileSink& sink) -> Error {
                                         someBytes(sink);
                                         throw std::bad_alloc();
                                       }),
               std::bad_alloc);
  std::string got;
  ASSERT_OK(P().ReadFile(f, &got));
  EXPECT_EQ(got, "older");
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);
}

TEST_P(PlatformContract, WriteIntoMissingFolderFailsWithoutLeavingAFile) {
  const std::string f = Join(Join(tmp_.path(), "missing"), "import.xml");
  Error err = P().WriteFile(f, "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("open " + f + ": ")) << err.text();
  EXPECT_EQ(EntriesIn(tmp_.path()), 0u);
}

TEST_P(PlatformContract, RenameReplacesExistingTarget) {
  const std::string a = Join(tmp_.path(), "a.mov");
  const std::string b = Join(tmp_.path(), "b.mov");
  ASSERT_OK(P().WriteFile(a, "new"));
  ASSERT_OK(P().WriteFile(b, "old"));
  ASSERT_OK(P().RenameFile(a, b));
  std::string got;
  ASSERT_OK(P().ReadFile(b, &got));
  EXPECT_EQ(got, "new");
}

TEST_P(PlatformContract, ErrorTexts) {
  const std::string missing = Join(tmp_.path(), "missing.mov");
  const std::string file = Join(tmp_.path(), "file.txt");
  ASSERT_OK(P().WriteFile(file, "x"));

  Error err = P().RenameFile(missing, Join(tmp_.path(), "b.mov"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("rename " + missing + " " + Join(tmp_.path(), "b.mov") + ": "))
      << err.text();

  std::string unused;
  err = P().ReadFile(missing, &unused);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("open " + missing + ": ")) << err.text();

  err = P().RemoveFile(missing);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("remove " + missing + ": ")) << err.text();

  err = P().MakeDirs(Join(file, "sub"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("mkdir " + file)) << err.text();

  std::string contents;
  err = P().ReadFile(tmp_.path(), &contents);
  ASSERT_TRUE(err) << "a folder is no file";
  EXPECT_TRUE(err.text().starts_with("open " + tmp_.path() + ": ") ||
              err.text().starts_with("read " + tmp_.path() + ": "))
      << err.text();
}

TEST_P(PlatformContract, StatClassification) {
  const std::string file = Join(tmp_.path(), "file.txt");
  ASSERT_OK(P().WriteFile(file, "x"));
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {file, true},
      {tmp_.path(), true},
      {Join(tmp_.path(), "missing.txt"), false},
      {Join(Join(tmp_.path(), "missing"), "x.txt"), false},
      {Join(file, "x.txt"), false},  // a path part is a file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pathExists(P(), c.path), c.exists);
  }
}

TEST_P(PlatformContract, MovesThatNeverReplace) {
  const std::string a = Join(tmp_.path(), "a.mov");
  const std::string b = Join(tmp_.path(), "b.mov");
  const std::string c = Join(tmp_.path(), "c.mov");
  ASSERT_OK(P().WriteFile(a, "a"));
  ASSERT_OK(P().WriteFile(b, "b"));

  Error err = P().RenameNoReplace(a, b);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.exists());
  EXPECT_TRUE(err.text().starts_with("rename " + a + " " + b + ": ")) << err.text();
  ASSERT_OK(P().RenameNoReplace(a, c));
  err = P().RenameNoReplace(a, c);
  EXPECT_TRUE(err.not_found()) << err.text();

  // The identity names the file, whichever path leads to it.
  FileIdentity id_c, id_c_again, id_b, id_dir;
  ASSERT_OK(P().Identify(c, &id_c));
  ASSERT_OK(P().Identify(Join(Join(tmp_.path(), "."), "c.mov"), &id_c_again));
  ASSERT_OK(P().Identify(b, &id_b));
  ASSERT_OK(P().Identify(tmp_.path(), &id_dir));
  EXPECT_TRUE(id_c == id_c_again);
  EXPECT_FALSE(id_c == id_b);
  EXPECT_FALSE(id_c.folder);
  EXPECT_TRUE(id_dir.folder);
  EXPECT_TRUE(P().Identify(a, &id_b).not_found());

  std::vector<std::string> names;
  ASSERT_OK(P().ListFolder(tmp_.path(), &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.mov", "c.mov"}));
}

// What the look and the move tell of a file is what Identify tells of it
// afterwards, for the first file of a folder and for the ones after it:
// the undo compares them. The look tells at least the kind, size and time.
TEST_P(PlatformContract, LookAndMoveTellTheFileAsIdentifyDoes) {
  const std::string sub = Join(tmp_.path(), "render");
  ASSERT_OK(P().MakeDirs(sub));
  for (const char* name : {"a.mov", "b.mov", "c.mov"}) {
    SCOPED_TRACE(name);
    const std::string from = Join(sub, name);
    const std::string to = Join(tmp_.path(), name);
    ASSERT_OK(P().WriteFile(from, name));
    FileIdentity looked, moved, told;
    ASSERT_OK(P().Look(from, &looked));
    ASSERT_OK(P().Identify(from, &told));
    EXPECT_FALSE(looked.folder);
    EXPECT_EQ(looked.size, told.size);
    EXPECT_EQ(looked.mtime, told.mtime);
    if (looked.known()) {
      EXPECT_TRUE(OneFile(looked, told));
    }
    ASSERT_OK(P().RenameNoReplace(from, to, &moved));
    ASSERT_OK(P().Identify(to, &told));
    if (moved.known() || moved.size != 0) {
      EXPECT_TRUE(OneFile(moved, told));
    }
    if (P().WindowsPaths()) {
      EXPECT_TRUE(moved.known()) << "read from the handle it renames through";
    }
  }
  FileIdentity none;
  EXPECT_TRUE(P().Look(Join(sub, "missing.mov"), &none).not_found());
}

TEST_P(PlatformContract, SetAsideAFileOrAnEmptyFolder) {
  const std::string file = Join(tmp_.path(), "older.xml");
  const std::string empty = Join(tmp_.path(), "empty");
  const std::string full = Join(tmp_.path(), "full");
  ASSERT_OK(P().WriteFile(file, "older"));
  MakeReadOnly(file);
  ASSERT_OK(P().MakeDirs(empty));
  ASSERT_OK(P().MakeDirs(Join(full, "inner")));

  std::string aside_file, aside_folder, unused;
  ASSERT_OK(P().SetAside(file, "remove", &aside_file));
  ASSERT_OK(P().SetAside(empty, "remove", &aside_folder));
  EXPECT_NE(aside_file, aside_folder);
  EXPECT_EQ(SplitPath(P(), aside_file).dir, SplitPath(P(), file).dir);
  EXPECT_TRUE(P().Stat(file).not_found());
  std::string bytes;
  ASSERT_OK(P().ReadFile(aside_file, &bytes));
  EXPECT_EQ(bytes, "older");

  // A folder with content is refused as its removal would be.
  Error err = P().SetAside(full, "remove", &unused);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("remove " + full + ": ")) << err.text();
  EXPECT_OK(P().Stat(Join(full, "inner")));

  // What was set aside can be removed: a read-only file, an empty folder.
  EXPECT_OK(P().RemoveFile(aside_file));
  EXPECT_OK(P().RemoveFile(aside_folder));
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);
}

// --- Requests to stop and what ReadFile accepts ---------------------------

// Reads path on a thread of its own. Should the read wait for data (a FIFO
// opened for reading waits for a writer), a writer comes after a while and
// the result tells that it had to.
Error ReadReleasingAWaitingFifo(Platform& p, const std::string& path, const std::string& fifo,
                                bool mapped) {
  std::string contents;
  std::unique_ptr<FileBytes> file;
  auto read = std::async(std::launch::async, [&] {
    return mapped ? p.MapFile(path, &file) : p.ReadFile(path, &contents);
  });
  if (read.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return read.get();
#ifdef _WIN32
  (void)fifo;
#else
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);
#endif
  read.wait();
  return Error::Failure("the read waited for data");
}

TEST_P(PlatformContract, ReadRefusesWhatIsNoRegularFile) {
  struct Case {
    std::string name, path, text;
    std::string wine_text = "";  // where Wine's system message differs
  };
  std::vector<Case> cases;
  const std::string folder = tmp_.path();
#ifdef _WIN32
  // A folder keeps the system's own message; a device or a pipe has no end.
  cases.push_back({"folder", folder, "open " + folder + ": Access is denied.",
                   "open " + folder + ": Access denied."});
  cases.push_back({"device", "NUL", "open NUL: not a regular file"});
  const std::string pipe = "\\\\.\\pipe\\t2p-contract-" + std::to_string(GetCurrentProcessId());
  const std::wstring wide_pipe(pipe.begin(), pipe.end());
  const HANDLE server = CreateNamedPipeW(wide_pipe.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  cases.push_back({"pipe", pipe, "open " + pipe + ": not a regular file"});
  const std::string fifo;
#else
  const std::string fifo = Join(tmp_.path(), "export.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  cases.push_back({"folder", folder, "open " + folder + ": not a regular file"});
  cases.push_back({"FIFO without a writer", fifo, "open " + fifo + ": not a regular file"});
  cases.push_back({"endless device", "/dev/zero", "open /dev/zero: not a regular file"});
  cases.push_back({"terminal-like device", "/dev/null", "open /dev/null: not a regular file"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Windows reads a file whole to map it; a second open of the one pipe
    // instance would only find it busy.
    for (const bool mapped : {false}) {
#else
    for (const bool mapped : {false, true}) {
#endif
      SCOPED_TRACE(mapped ? "MapFile" : "ReadFile");
      Error err = ReadReleasingAWaitingFifo(P(), c.path, fifo, mapped);
      ASSERT_TRUE(err);
      if (c.wine_text.empty() || err.text() != c.wine_text) {
        EXPECT_EQ(err.text(), c.text);
      }
      EXPECT_FALSE(err.not_found());
      EXPECT_FALSE(err.interrupted());
    }
  }
#ifdef _WIN32
  CloseHandle(server);
#endif
}

// What an interrupted write must leave: the error, the older file (written
// before the request) as it was, and no temporary file. Returns what is
// wrong, or nothing.
std::string CheckInterruptedWrite(Platform& p, const std::string& dir) {
  const std::string file = JoinPath(p, dir, "import.xml");
  // Several chunks, so that a stop between them is possible too.
  const std::string large(size_t{9} << 20, 'x');
  for (std::string_view bytes : {std::string_view("newer"), std::string_view(large)}) {
    Error err = p.WriteFile(file, bytes);
    if (!err.interrupted()) return "not interrupted: '" + err.text() + "'";
    if (err.text() != "write " + file + ": interrupted") return "text: " + err.text();
    std::string got;
    if (p.ReadFile(file, &got) || got != "older") return "the older file changed";
    if (EntriesIn(dir) != 1) return "a temporary file was left";
  }
  if (!p.WriteFile(JoinPath(p, dir, "new.xml"), "x").interrupted()) return "a new file came";
  if (EntriesIn(dir) != 1) return "a new file was left";
  return "";
}

#ifdef _WIN32
// A console control event reaches only processes on a console that can carry
// it; under Wine a fresh console can (see the end-to-end tests).
void RequestStop() {
  SetProcessPolicy();
  FreeConsole();
  AllocConsole();
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  // The handler runs on a thread of its own.
  for (int i = 0; i < 500 && !SystemPlatform().Interrupted(); ++i) Sleep(10);
}
#else
void RequestStop() {
  // Whatever the test runner ignores, the child catches it.
  ::signal(SIGINT, SIG_DFL);
  SetProcessPolicy();
  ::raise(SIGINT);
}
#endif

TEST_P(PlatformContract, InterruptedWriteLeavesNothingBehind) {
  ASSERT_OK(P().WriteFile(Join(tmp_.path(), "import.xml"), "older"));
  if (GetParam()) {
    fake_.InterruptAtCall(static_cast<int>(fake_.log.size()) + 1);
    EXPECT_EQ(CheckInterruptedWrite(fake_, tmp_.path()), "");
    return;
  }
  // The request stays for the rest of the process: it is made in a child.
  EXPECT_EXIT(
      {
        RequestStop();
        const std::string problem = CheckInterruptedWrite(SystemPlatform(), tmp_.path());
        std::fputs(problem.c_str(), stderr);
        std::exit(problem.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

INSTANTIATE_TEST_SUITE_P(RealAndFake, PlatformContract, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Fake") : std::string("Real");
                         });

// A large file written to a slow share: whoever watches is told the bytes
// written after each piece, also one larger than a chunk, and nothing once
// the writing has failed.
TEST(ProduceInChunksTest, TellsTheBytesWritten) {
  constexpr size_t kChunk = size_t{4} << 20;
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
    int failing_chunk;  // 0: none
    std::vector<uint64_t> want;
  } cases[] = {
      {"written whole", {1000000, 2000000}, 0, {1000000, 3000000}},
      {"a piece of several chunks",
       {10, 2 * kChunk + 5, 7},
       0,
       {10, 2 * kChunk + 15, 2 * kChunk + 22}},
      {"failing at the third chunk", {1000000, 1000000, 1000000, 1000000}, 3, {1000000, 2000000}},
      {"failing inside a piece", {10, 2 * kChunk + 5, 7}, 3, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    int chunks = 0;
    std::vector<uint64_t> told;
    const Error err = ProduceInChunks(
        fake, "import.xml",
        [&c](FileSink& sink) {
          for (size_t size : c.pieces) sink.Append(std::string(size, 'x'));
          return Error();
        },
        [&](std::string_view) {
          return ++chunks == c.failing_chunk ? Error::Failure("write import.xml: full") : Error();
        },
        [&told](uint64_t written) { told.push_back(written); });
    EXPECT_EQ(static_cast<bool>(err), c.failing_chunk != 0);
    EXPECT_EQ(told, c.want);
  }
}

TEST(FakePlatformTest, FailsTheNamedCallAndLogsEveryCall) {
  TempDir tmp;
  FakePlatform fake;
  fake.FailCall(FakeOp::kRename, 2);
  const std::string a = JoinPath(fake, tmp.path(), "a");
  const std::string b = JoinPath(fake, tmp.path(), "b");
  ASSERT_OK(fake.WriteFile(a, "x"));
  ASSERT_OK(fake.RenameFile(a, b));
  Error err = fake.RenameFile(b, a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "rename " + b + " " + a + ": injected failure");
  EXPECT_TRUE(pathExists(fake, b)) << "the failed call did nothing";
  EXPECT_OK(fake.RenameFile(b, a)) << "only the second call fails";
  EXPECT_EQ(fake.Calls("rename ").size(), 3u);
}

TEST(FakePlatformTest, InterruptsFromTheNamedCallOnAndNeverAsksTheRealPlatform) {
  TempDir tmp;
  FakePlatform interrupted_real;
  interrupted_real.InterruptAtCall(1);
  interrupted_real.WriteStdout("x");
  interrupted_real.PrintNotice("T", "B");
  ASSERT_TRUE(interrupted_real.Interrupted());

  // Through the base: a FakePlatform argument would pick the copy constructor.
  FakePlatform fake(static_cast<Platform&>(interrupted_real));
  EXPECT_FALSE(fake.Interrupted()) << "not told to: the real platform's answer does not count";
  fake.InterruptAtCall(3);
  const std::string a = JoinPath(fake, tmp.path(), "a");
  EXPECT_FALSE(fake.Stat(a).interrupted());
  fake.PrintNotice("Error", "Interrupted.");
  EXPECT_FALSE(fake.Interrupted()) << "two calls so far";
  // The third call sees the request while it runs.
  Error err = fake.WriteFile(a, "x");
  EXPECT_TRUE(err.interrupted());
  EXPECT_EQ(err.text(), "write " + a + ": interrupted");
  EXPECT_FALSE(pathExists(SystemPlatform(), a));
  EXPECT_TRUE(fake.Interrupted()) << "and it stays";
  EXPECT_EQ(fake.log.size(), 3u) << "asking is not logged";
  EXPECT_EQ(fake.log[1], "stderr-notice Error|Interrupted.");
  EXPECT_EQ(fake.stderr_notices, (std::vector<Notice>{{"Error", "Interrupted."}}));
  EXPECT_TRUE(fake.notices.empty()) << "never a box";
}

TEST(FakePlatformTest, AllocationFailsAtTheNamedCall) {
  TempDir tmp;
  FakePlatform fake;
  fake.FailAllocAtCall(FakeOp::kRename, 2);
  const std::string a = JoinPath(fake, tmp.path(), "a");
  const std::string b = JoinPath(fake, tmp.path(), "b");
  ASSERT_OK(fake.WriteFile(a, "x"));
  ASSERT_OK(fake.RenameFile(a, b));
  EXPECT_THROW(fake.RenameFile(b, a), std::bad_alloc);
  EXPECT_TRUE(pathExists(fake, b)) << "the failed call did nothing";
  EXPECT_EQ(fake.Calls("rename ").size(), 2u) << "the failed call is logged";
  EXPECT_OK(fake.RenameFile(b, a)) << "only the second call fails";
}

}  // namespace
