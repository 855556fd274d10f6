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
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "journal.h"
#include "testing/expect_ok.h"
#include "testing/fake_platform.h"
#include "testing/files.h"
#include "testing/media_tree.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
#else
bool UnderWine() { return false; }
#endif

void MakeReadOnly(const std::string& path) {
  fs::permissions(FsPath(path),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

class PlatformContract : public testing::TestWithParam<bool> {
 protected:
  Platform& P() { return GetParam() ? static_cast<Platform&>(fake_) : SystemPlatform(); }
  std::string Join(const std::string& a, const std::string& b) { return JoinPath(P(), a, b); }
  // The test folder, held open.
  std::unique_ptr<Folder> Top() {
    std::unique_ptr<Folder> top;
    EXPECT_OK(testfs::Open(P(), tmp_.path(), &top));
    return top;
  }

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
  ASSERT_OK(testfs::MakeDirs(P(), dir));
  ASSERT_OK(testfs::MakeDirs(P(), dir)) << "an existing folder is no error";
  FileIdentity id;
  EXPECT_OK(P().Look(nullptr, dir, &id));

  const std::string a = Join(dir, "take \xC3\x86.mov");
  const std::string b = Join(dir, "moved \xE6\x97\xA5.mov");
  const std::string bytes("line\r\nnext\nend\0z", 16);
  ASSERT_OK(testfs::Write(P(), a, bytes));
  EXPECT_OK(P().Look(nullptr, a, &id));
  ASSERT_OK(testfs::Rename(P(), a, b));
  Error gone = P().Look(nullptr, a, &id);
  EXPECT_TRUE(gone && gone.not_found()) << gone.text();
  EXPECT_FALSE(pathExists(P(), a));
  EXPECT_TRUE(pathExists(P(), b));

  std::string back;
  ASSERT_OK(testfs::Read(P(), b, &back));
  EXPECT_EQ(back, bytes);

  MakeReadOnly(b);
  ASSERT_OK(testfs::Remove(P(), b));
  EXPECT_FALSE(pathExists(P(), b));
}

TEST_P(PlatformContract, WriteReplacesAndLeavesNoTemporaryFile) {
  const std::string f = Join(tmp_.path(), "import.xml");
  ASSERT_OK(testfs::Write(P(), f, "first, longer content"));
  ASSERT_OK(testfs::Write(P(), f, "second"));
  std::string got;
  ASSERT_OK(testfs::Read(P(), f, &got));
  EXPECT_EQ(got, "second");
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);
}

// What the producer appends is written in order, empty pieces too; a mapped
// file reads as it was written, also after the reader passed its bytes,
// whether it is named by its folder or by its path.
TEST_P(PlatformContract, WritesWhatIsProducedAndMapsIt) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  const std::string big(size_t{5} << 20, 'b');
  std::vector<uint64_t> told;
  ASSERT_OK(P().WriteFile(
      *top, "import.xml", Join(tmp_.path(), "import.xml"),
      [&big](FileSink& sink) {
        for (std::string_view piece : {std::string_view("<a>"), std::string_view(),
                                       std::string_view(big), std::string_view("\n</a>")}) {
          sink.Append(piece);
        }
        return Error();
      },
      [&told](uint64_t written) { told.push_back(written); }));
  EXPECT_EQ(told, (std::vector<uint64_t>{3, 3, 3 + big.size(), 8 + big.size()}));
  const std::string whole = "<a>" + big + "\n</a>";
  for (const bool relative : {true, false}) {
    SCOPED_TRACE(relative ? "in its folder" : "by its path");
    std::unique_ptr<FileBytes> file;
    ASSERT_OK(relative ? P().MapFile(top.get(), "import.xml", &file)
                       : P().MapFile(nullptr, Join(tmp_.path(), "import.xml"), &file));
    EXPECT_TRUE(file->bytes() == whole);
    file->Passed(size_t{2} << 20);
    file->Passed(size_t{1} << 20);  // a step back changes nothing
    file->Passed(whole.size() + 4096);
    EXPECT_TRUE(file->bytes() == whole) << "bytes passed by stay readable";
    EXPECT_OK(file->Finish());
  }
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);

  ASSERT_OK(P().WriteFile(*top, "empty.xml", "empty.xml", [](FileSink&) { return Error(); }, {}));
  std::unique_ptr<FileBytes> file;
  ASSERT_OK(P().MapFile(top.get(), "empty.xml", &file));
  EXPECT_TRUE(file->bytes().empty());
  EXPECT_OK(file->Finish());
}

// A producer that fails, or runs out of memory, after some bytes went out
// leaves no file: neither the part written nor what stood at the name.
TEST_P(PlatformContract, FailingProducerLeavesNoFile) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  const std::string f = Join(tmp_.path(), "import.tmp");
  const auto someBytes = [](FileSink& sink) { sink.Append(std::string(size_t{5} << 20, 'x')); };
  ASSERT_OK(testfs::Write(P(), f, "older"));
  Error err = P().WriteFile(*top, "import.tmp", f,
                            [&](FileSink& sink) {
                              someBytes(sink);
                              return Error::Failure("refused");
                            },
                            {});
  EXPECT_EQ(err.text(), "refused");
  EXPECT_EQ(EntriesIn(tmp_.path()), 0u);
  ASSERT_OK(testfs::Write(P(), f, "older"));
  EXPECT_THROW((void)P().WriteFile(*top, "import.tmp", f,
                                   [&](FileSink& sink) -> Error {
                                     someBytes(sink);
                                     throw std::bad_alloc();
                                   },
                                   {}),
               std::bad_alloc);
  EXPECT_EQ(EntriesIn(tmp_.path()), 0u);
}

TEST_P(PlatformContract, RenameReplacesExistingTarget) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  ASSERT_OK(testfs::Write(P(), Join(tmp_.path(), "a.mov"), "new"));
  ASSERT_OK(testfs::Write(P(), Join(tmp_.path(), "b.mov"), "old"));
  ASSERT_OK(P().Rename(*top, "a.mov", *top, "b.mov", Replace::kFile, nullptr));
  std::string got;
  ASSERT_OK(testfs::Read(P(), Join(tmp_.path(), "b.mov"), &got));
  EXPECT_EQ(got, "new");
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);
}

TEST_P(PlatformContract, ErrorTexts) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  const std::string missing = Join(tmp_.path(), "missing.mov");
  const std::string file = Join(tmp_.path(), "file.txt");
  ASSERT_OK(testfs::Write(P(), file, "x"));

  Error err = P().Rename(*top, "missing.mov", *top, "b.mov", Replace::kNever, nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.not_found()) << err.text();
  EXPECT_TRUE(err.text().starts_with("rename " + missing + " " + Join(tmp_.path(), "b.mov") + ": "))
      << err.text();

  std::unique_ptr<FileBytes> bytes;
  err = P().MapFile(top.get(), "missing.mov", &bytes);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("open " + missing + ": ")) << err.text();

  err = P().Remove(*top, "missing.mov", false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("remove " + missing + ": ")) << err.text();

  err = testfs::MakeDirs(P(), Join(file, "sub"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("mkdir " + file)) << err.text();

  err = P().MapFile(nullptr, tmp_.path(), &bytes);
  ASSERT_TRUE(err) << "a folder is no file";
  EXPECT_TRUE(err.text().starts_with("open " + tmp_.path() + ": ") ||
              err.text().starts_with("read " + tmp_.path() + ": "))
      << err.text();
}

TEST_P(PlatformContract, StatClassification) {
  const std::string file = Join(tmp_.path(), "file.txt");
  ASSERT_OK(testfs::Write(P(), file, "x"));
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
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  EXPECT_TRUE(entryExists(P(), *top, "file.txt"));
  EXPECT_FALSE(entryExists(P(), *top, "missing.txt"));
}

// What OpenFolder answers for name in top, relative to top or by its path.
enum class Opened { kOpened, kMade, kNotFound, kLinkRefused, kMkdirFails };
void ExpectOpens(Platform& p, const Folder& top, const std::string& name, bool relative,
                 bool create, Opened want) {
  SCOPED_TRACE(name + (relative ? " in its folder" : " by its path") +
               (create ? ", made where missing" : ""));
  const std::string path = PathIn(p, top, name);
  std::unique_ptr<Folder> folder;
  bool made = true;
  Error err = relative ? p.OpenFolder(&top, name, create, &folder, &made)
                       : p.OpenFolder(nullptr, path, create, &folder, &made);
  switch (want) {
    case Opened::kOpened:
    case Opened::kMade:
      ASSERT_OK(err);
      EXPECT_EQ(made, want == Opened::kMade);
      EXPECT_EQ(folder->path(), path);
      EXPECT_TRUE(folder->identity().known());
      EXPECT_TRUE(folder->identity().folder);
      break;
    case Opened::kNotFound:
      EXPECT_TRUE(err.not_found()) << err.text();
      EXPECT_TRUE(err.text().starts_with("open " + path + ": ")) << err.text();
      EXPECT_FALSE(pathExists(p, path));
      break;
    case Opened::kLinkRefused:
      EXPECT_TRUE(err.link()) << err.text();
      EXPECT_TRUE(err.text().starts_with("open " + path + ": ")) << err.text();
      break;
    case Opened::kMkdirFails:
      ASSERT_TRUE(err);
      EXPECT_FALSE(err.link()) << err.text();
      EXPECT_TRUE(err.text().starts_with("mkdir " + path + ": ")) << err.text();
      break;
  }
}

struct OpenCase {
  const char* name;
  bool relative;
  bool create;
  Opened want;
};

TEST_P(PlatformContract, OpenFolderAnswers) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  ASSERT_OK(testfs::MakeDirs(P(), Join(tmp_.path(), "there")));
  ASSERT_OK(testfs::Write(P(), Join(tmp_.path(), "file"), "x"));
  const OpenCase cases[] = {
      {"there", true, false, Opened::kOpened},     {"there", false, true, Opened::kOpened},
      {"missing", true, false, Opened::kNotFound}, {"missing", false, false, Opened::kNotFound},
      {"new", true, true, Opened::kMade},          {"new by path", false, true, Opened::kMade},
      {"file", true, true, Opened::kMkdirFails},   {"file", false, true, Opened::kMkdirFails},
  };
  for (const OpenCase& c : cases) ExpectOpens(P(), *top, c.name, c.relative, c.create, c.want);
}

// A link where the tool opens a folder of its own in a parent is refused,
// made or not; the operator's path is followed.
TEST_P(PlatformContract, OpenFolderRefusesALinkInItsParent) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  ASSERT_OK(testfs::MakeDirs(P(), Join(tmp_.path(), "there")));
  std::error_code ec;
  fs::create_directory_symlink(FsPath(Join(tmp_.path(), "there")),
                               FsPath(Join(tmp_.path(), "link")), ec);
  if (ec) GTEST_SKIP() << "this system makes no symbolic link here: " << ec.message();
  const OpenCase cases[] = {
      {"link", true, false, Opened::kLinkRefused},
      {"link", true, true, Opened::kLinkRefused},
      {"link", false, false, Opened::kOpened},
  };
  for (const OpenCase& c : cases) ExpectOpens(P(), *top, c.name, c.relative, c.create, c.want);
}

// A folder held open is the one every call through it reaches, after it
// was renamed away and another folder was put at its old path: the
// tool's own folders cannot be swapped under a run.
TEST_P(PlatformContract, CallsThroughAFolderReachItAfterItWasMoved) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine carries out a rename or removal relative to a folder handle by the "
                    "path the folder was opened by, not on the folder held open";
  }
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    // Through the folder that is moved away, and one that stays.
    std::function<Error(Platform&, const Folder& moved, const Folder& other)> call;
    Files moved;                     // the files of the folder moved away, afterwards
    std::vector<std::string> names;  // what it lists afterwards
    Files other;                     // the files of the other folder, afterwards
  } cases[] = {
      {"write",
       [](Platform& p, const Folder& f, const Folder&) {
         return p.WriteFile(f, "b", "b",
                            [](FileSink& sink) {
                              sink.Append("b");
                              return Error();
                            },
                            {});
       },
       {{"a", "a"}, {"b", "b"}},
       {"a", "b"},
       {}},
      {"rename in it",
       [](Platform& p, const Folder& f, const Folder&) {
         return p.Rename(f, "a", f, "c", Replace::kNever, nullptr);
       },
       {{"c", "a"}},
       {"c"},
       {}},
      {"move out of it",
       [](Platform& p, const Folder& f, const Folder& other) {
         return p.Rename(f, "a", other, "a", Replace::kNever, nullptr);
       },
       {},
       {},
       {{"a", "a"}}},
      {"remove",
       [](Platform& p, const Folder& f, const Folder&) { return p.Remove(f, "a", false); },
       {},
       {},
       {}},
      {"make a folder",
       [](Platform& p, const Folder& f, const Folder&) {
         std::unique_ptr<Folder> sub;
         bool made = false;
         return p.OpenFolder(&f, "sub", true, &sub, &made);
       },
       {{"a", "a"}},
       {"a", "sub"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string work = JoinPath(P(), tmp.path(), "work");
    const std::string away = JoinPath(P(), tmp.path(), "away");
    const std::string other_path = JoinPath(P(), tmp.path(), "other");
    ASSERT_OK(testfs::MakeDirs(P(), work));
    ASSERT_OK(testfs::MakeDirs(P(), other_path));
    ASSERT_OK(testfs::Write(P(), JoinPath(P(), work, "a"), "a"));
    std::unique_ptr<Folder> folder, other;
    ASSERT_OK(testfs::Open(P(), work, &folder));
    ASSERT_OK(testfs::Open(P(), other_path, &other));
    std::error_code ec;
    fs::rename(FsPath(work), FsPath(away), ec);
    if (ec) {
      GTEST_SKIP() << "the system keeps a folder held open from being renamed (" << ec.message()
                   << "): it cannot be swapped";
    }
    ASSERT_OK(testfs::MakeDirs(SystemPlatform(), work));
    ASSERT_OK(testfs::Write(SystemPlatform(), JoinPath(P(), work, "a"), "another a"));

    ASSERT_OK(c.call(P(), *folder, *other));
    EXPECT_EQ(FilesIn(away), c.moved);
    EXPECT_EQ(FilesIn(other_path), c.other);
    EXPECT_EQ(FilesIn(work), (Files{{"a", "another a"}}))
        << "the folder now at the old path is untouched";
    EXPECT_EQ(EntriesIn(work), 1u);
    std::vector<std::string> names;
    ASSERT_OK(P().List(*folder, &names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << "the listing is the moved folder's";
  }
}

TEST_P(PlatformContract, MovesThatNeverReplace) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  const std::string a = Join(tmp_.path(), "a.mov");
  const std::string b = Join(tmp_.path(), "b.mov");
  ASSERT_OK(testfs::Write(P(), a, "a"));
  ASSERT_OK(testfs::Write(P(), b, "b"));

  Error err = P().Rename(*top, "a.mov", *top, "b.mov", Replace::kNever, nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.exists());
  EXPECT_TRUE(err.text().starts_with("rename " + a + " " + b + ": ")) << err.text();
  FileIdentity moved;
  ASSERT_OK(P().Rename(*top, "a.mov", *top, "c.mov", Replace::kNever, &moved));
  err = P().Rename(*top, "a.mov", *top, "c.mov", Replace::kNever, nullptr);
  EXPECT_TRUE(err.not_found()) << err.text();

  // The identity names the file, whichever path leads to it.
  FileIdentity id_c, id_c_again, id_b, id_dir;
  ASSERT_OK(testfs::Identify(P(), Join(tmp_.path(), "c.mov"), &id_c));
  ASSERT_OK(testfs::Identify(P(), Join(Join(tmp_.path(), "."), "c.mov"), &id_c_again));
  ASSERT_OK(testfs::Identify(P(), b, &id_b));
  ASSERT_OK(testfs::Identify(P(), tmp_.path(), &id_dir));
  if (id_c.known()) {
    EXPECT_TRUE(id_c == id_c_again);
    EXPECT_FALSE(id_c == id_b);
  } else {
    // Where the look gives no file number, the move told it.
    EXPECT_TRUE(moved.known());
    EXPECT_EQ(moved.size, id_c.size);
  }
  EXPECT_FALSE(id_c.folder);
  EXPECT_TRUE(id_dir.folder);
  EXPECT_TRUE(id_dir.known()) << "a folder's is read from it opened";
  EXPECT_TRUE(SameEntry(id_dir, top->identity()));
  EXPECT_TRUE(testfs::Identify(P(), a, &id_b).not_found());

  std::vector<std::string> names;
  ASSERT_OK(P().List(*top, &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.mov", "c.mov"}));
}

// What the look and the move tell of a file is what a look at the entry
// tells of it afterwards, for the first file of a folder and for the ones
// after it, moved between two folders held open: the undo compares them.
// The look tells at least the kind, size and time.
TEST_P(PlatformContract, LookAndMoveTellTheFileAsALookAtTheEntryDoes) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  const std::string sub = Join(tmp_.path(), "render");
  std::unique_ptr<Folder> render;
  bool made = false;
  ASSERT_OK(P().OpenFolder(top.get(), "render", true, &render, &made));
  EXPECT_TRUE(made);
  for (const char* name : {"a.mov", "b.mov", "c.mov"}) {
    SCOPED_TRACE(name);
    ASSERT_OK(testfs::Write(P(), Join(sub, name), name));
    FileIdentity looked, moved, told;
    ASSERT_OK(P().Look(render.get(), name, &looked, LookFor::kMedia));
    ASSERT_OK(P().Look(render.get(), name, &told));
    EXPECT_FALSE(looked.folder);
    EXPECT_EQ(looked.size, told.size);
    EXPECT_EQ(looked.mtime, told.mtime);
    if (looked.known()) {
      EXPECT_TRUE(OneFile(looked, told));
    }
    ASSERT_OK(P().Rename(*render, name, *top, name, Replace::kNever, &moved));
    ASSERT_OK(P().Look(top.get(), name, &told));
    if (told.known()) {
      if (moved.known() || moved.size != 0) {
        EXPECT_TRUE(OneFile(moved, told));
      }
    } else {
      EXPECT_EQ(moved.size, told.size);
      EXPECT_EQ(moved.mtime, told.mtime);
    }
    if (P().WindowsPaths()) {
      EXPECT_TRUE(moved.known()) << "read from the handle it renames through";
    }
  }
  FileIdentity none;
  EXPECT_TRUE(P().Look(render.get(), "missing.mov", &none).not_found());
  EXPECT_TRUE(P().Look(nullptr, Join(sub, "missing.mov"), &none, LookFor::kMedia).not_found());
}

// A file (also a read-only one) or an empty folder moves out of the way to
// a fresh name and is removed from there; asked to remove only a folder,
// Remove leaves anything else; a folder with content stays.
TEST_P(PlatformContract, MovesAsideAndRemovesAFileOrAnEmptyFolder) {
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  ASSERT_OK(testfs::Write(P(), Join(tmp_.path(), "older.xml"), "older"));
  MakeReadOnly(Join(tmp_.path(), "older.xml"));
  ASSERT_OK(testfs::MakeDirs(P(), Join(tmp_.path(), "empty")));
  ASSERT_OK(testfs::MakeDirs(P(), Join(Join(tmp_.path(), "full"), "inner")));

  ASSERT_OK(P().Rename(*top, "older.xml", *top, "aside-1", Replace::kNever, nullptr));
  ASSERT_OK(P().Rename(*top, "empty", *top, "aside-2", Replace::kNever, nullptr));
  EXPECT_FALSE(entryExists(P(), *top, "older.xml"));
  std::string bytes;
  ASSERT_OK(testfs::Read(P(), Join(tmp_.path(), "aside-1"), &bytes));
  EXPECT_EQ(bytes, "older");

  struct Case {
    const char* name;
    bool is_folder;
    bool removed;
  } cases[] = {
      {"aside-1", true, false},  // a file stays where only a folder goes
      {"full", true, false},    {"full", false, false},
      {"aside-1", false, true}, {"aside-2", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.is_folder ? ", only a folder" : ""));
    const Error err = P().Remove(*top, c.name, c.is_folder);
    EXPECT_EQ(static_cast<bool>(err), !c.removed) << err.text();
    if (err) {
      EXPECT_TRUE(err.text().starts_with("remove " + Join(tmp_.path(), c.name) + ": "))
          << err.text();
    }
    EXPECT_EQ(entryExists(P(), *top, c.name), !c.removed);
  }
  EXPECT_TRUE(pathExists(P(), Join(Join(tmp_.path(), "full"), "inner")));
  EXPECT_EQ(EntriesIn(tmp_.path()), 1u);
}

// --- Requests to stop and what MapFile accepts ----------------------------

// Opens path (or name in folder) on a thread of its own. Should the open
// wait for data (a FIFO opened for reading waits for a writer), a writer
// comes after a while and the result tells that it had to.
Error MapReleasingAWaitingFifo(Platform& p, const Folder* folder, const std::string& name,
                               const std::string& fifo) {
  std::unique_ptr<FileBytes> file;
  auto read = std::async(std::launch::async, [&] { return p.MapFile(folder, name, &file); });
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

TEST_P(PlatformContract, MapRefusesWhatIsNoRegularFile) {
  struct Case {
    std::string name, path, text;
    std::string wine_text = "";  // where Wine's system message differs
    std::string in_top = "";     // its name in the test folder, where it is there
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
  ASSERT_OK(testfs::MakeDirs(P(), Join(tmp_.path(), "sub")));
  cases.push_back({"folder", folder, "open " + folder + ": not a regular file"});
  cases.push_back({"folder in its folder", Join(tmp_.path(), "sub"),
                   "open " + Join(tmp_.path(), "sub") + ": not a regular file", "", "sub"});
  cases.push_back(
      {"FIFO without a writer", fifo, "open " + fifo + ": not a regular file", "", "export.fifo"});
  cases.push_back({"endless device", "/dev/zero", "open /dev/zero: not a regular file"});
  cases.push_back({"terminal-like device", "/dev/null", "open /dev/null: not a regular file"});
#endif
  const std::unique_ptr<Folder> top = Top();
  ASSERT_TRUE(top);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool relative : {false, true}) {
      if (relative && c.in_top.empty()) continue;
      SCOPED_TRACE(relative ? "in its folder" : "by its path");
      Error err = relative ? MapReleasingAWaitingFifo(P(), top.get(), c.in_top, fifo)
                           : MapReleasingAWaitingFifo(P(), nullptr, c.path, fifo);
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

// What an interrupted write must leave: the error naming the file the
// written one stands in for, the older file there as it was, and no file
// at the name written. Returns what is wrong, or nothing.
std::string CheckInterruptedWrite(Platform& p, const std::string& dir) {
  std::unique_ptr<Folder> folder;
  if (Error err = testfs::Open(p, dir, &folder)) return err.text();
  const std::string file = JoinPath(p, dir, "import.xml");
  // Several chunks, so that a stop between them is possible too.
  const std::string large(size_t{9} << 20, 'x');
  for (std::string_view bytes : {std::string_view("newer"), std::string_view(large)}) {
    Error err = p.WriteFile(*folder, "import.tmp", file,
                            [bytes](FileSink& sink) {
                              sink.Append(bytes);
                              return Error();
                            },
                            {});
    if (!err.interrupted()) return "not interrupted: '" + err.text() + "'";
    if (err.text() != "write " + file + ": interrupted") return "text: " + err.text();
    std::string got;
    if (testfs::Read(p, file, &got) || got != "older") return "the older file changed";
    if (EntriesIn(dir) != 1) return "a written file was left";
  }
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
  ASSERT_OK(testfs::Write(P(), Join(tmp_.path(), "import.xml"), "older"));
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

// A join with a plain name is the folder's prefix and the name, whatever
// the folder's form, under either rules; the base name begins after the
// last separator, never inside a volume name.
TEST(PathPartsTest, JoinedPrefixAndBaseOffsetAgreeWithJoinAndSplit) {
  const char* const folders[] = {"",   ".",   "./",   "/",       "/a/./b/",     "a/..",     "../x",
                                 "C:", "C:.", "C:\\", "C:a\\..", "\\\\srv\\sh", "//srv/sh/"};
  const char* const names[] = {"a.mov", ".x", "...x", "A001C001_240510_HMYU_000000.mov"};
  for (const bool windows : {false, true}) {
    FakePlatform fake;
    fake.windows_paths = windows;
    for (const char* folder : folders) {
      SCOPED_TRACE(std::string(folder) + (windows ? " (Windows)" : ""));
      for (const char* name : names) {
        EXPECT_EQ(JoinedPrefix(fake, folder) + name, JoinPath(fake, folder, name));
        const std::string path = std::string(folder) + name;
        EXPECT_EQ(path.substr(0, BaseOffset(fake, path)), SplitPath(fake, path).dir);
      }
    }
  }
}

TEST(FakePlatformTest, FailsTheNamedCallAndLogsEveryCall) {
  TempDir tmp;
  FakePlatform fake;
  fake.FailCall(FakeOp::kRename, 2);
  const std::string a = JoinPath(fake, tmp.path(), "a");
  const std::string b = JoinPath(fake, tmp.path(), "b");
  ASSERT_OK(testfs::Write(fake, a, "x"));
  ASSERT_OK(testfs::Rename(fake, a, b));
  Error err = testfs::Rename(fake, b, a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "rename " + b + " " + a + ": injected failure");
  EXPECT_TRUE(pathExists(fake, b)) << "the failed call did nothing";
  EXPECT_OK(testfs::Rename(fake, b, a)) << "only the second call fails";
  EXPECT_EQ(fake.Calls("rename ").size(), 3u);
}

// The calls a fake logs, under the words the tests look for.
TEST(FakePlatformTest, LogsEachCallByItsWord) {
  TempDir tmp;
  FakePlatform fake;
  const std::string own = OwnNames(fake.WindowsPaths()).prefix;
  std::unique_ptr<Folder> top;
  ASSERT_OK(testfs::Open(fake, tmp.path(), &top));
  const std::string up = JoinPath(fake, tmp.path(), "up");
  const auto in = [&](const std::string& name) { return JoinPath(fake, up, name); };
  const auto write = [](FileSink& sink) {
    sink.Append("x");
    return Error();
  };
  std::unique_ptr<Folder> folder, again;
  bool made = false;
  FileIdentity id;
  std::vector<std::string> names;
  std::unique_ptr<FileBytes> bytes;
  fake.log.clear();
  ASSERT_OK(fake.OpenFolder(top.get(), "up", true, &folder, &made));
  ASSERT_OK(fake.OpenFolder(top.get(), "up", true, &again, &made));
  ASSERT_OK(fake.WriteFile(*folder, own + "import.tmp", in("Film.xml"), write, {}));
  ASSERT_OK(fake.WriteFile(*folder, "a.mov", in("a.mov"), write, {}));
  ASSERT_OK(fake.Look(folder.get(), "a.mov", &id, LookFor::kMedia));
  ASSERT_OK(fake.Look(folder.get(), "a.mov", &id));
  ASSERT_OK(fake.MapFile(folder.get(), "a.mov", &bytes));
  bytes.reset();
  ASSERT_OK(fake.List(*folder, &names));
  ASSERT_OK(fake.Rename(*folder, "a.mov", *folder, "b.mov", Replace::kNever, nullptr));
  ASSERT_OK(fake.Rename(*folder, "b.mov", *folder, own + "1.old", Replace::kNever, nullptr));
  ASSERT_OK(fake.Rename(*folder, own + "import.tmp", *folder, "Film.xml", Replace::kFile, nullptr));
  ASSERT_OK(fake.SyncFolder(*folder));
  ASSERT_OK(fake.Remove(*folder, own + "1.old", false));
  ASSERT_OK(fake.Remove(*folder, "Film.xml", false));
  folder.reset();
  again.reset();
  ASSERT_OK(fake.Remove(*top, "up", true));
  EXPECT_EQ(fake.log, (std::vector<std::string>{
                          "open " + up,
                          "mkdir " + up,
                          "open " + up,
                          "write " + in("Film.xml"),
                          "write " + in("a.mov"),
                          "stat " + in("a.mov"),
                          "identify " + in("a.mov"),
                          "read " + in("a.mov"),
                          "list " + up,
                          "rename " + in("a.mov") + " " + in("b.mov"),
                          "aside " + in("b.mov"),
                          "place " + in(own + "import.tmp") + " " + in("Film.xml"),
                          "sync " + up,
                          "remove " + in(own + "1.old"),
                          "remove " + in("Film.xml"),
                          "rmdir " + up,
                      }));
  EXPECT_EQ(fake.asides, (std::vector<std::string>{in(own + "1.old")}));
  EXPECT_EQ(fake.Effects().size(), fake.log.size() - 5) << "opening, looking, listing left out";
}

// Failing the making of a folder fails its open with create, before
// anything is made; a folder that is there is only opened.
TEST(FakePlatformTest, FailsTheMakingOfAFolder) {
  TempDir tmp;
  FakePlatform fake;
  fake.FailCall(FakeOp::kMkdir, 1);
  const std::string up = JoinPath(fake, tmp.path(), "up");
  Error err = testfs::MakeDirs(fake, up);
  EXPECT_EQ(err.text(), "mkdir " + up + ": injected failure");
  EXPECT_FALSE(pathExists(SystemPlatform(), up));
  ASSERT_OK(testfs::MakeDirs(fake, up));
  ASSERT_OK(testfs::MakeDirs(fake, up));
  EXPECT_EQ(fake.Calls("mkdir "), (std::vector<std::string>{"mkdir " + up, "mkdir " + up}));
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
  std::unique_ptr<Folder> top;
  ASSERT_OK(testfs::Open(fake, tmp.path(), &top));
  fake.InterruptAtCall(4);
  const std::string a = JoinPath(fake, tmp.path(), "a");
  FileIdentity id;
  EXPECT_FALSE(fake.Look(nullptr, a, &id).interrupted());
  fake.PrintNotice("Error", "Interrupted.");
  EXPECT_FALSE(fake.Interrupted()) << "three calls so far";
  // The fourth call sees the request while it runs.
  Error err = fake.WriteFile(*top, "a", a,
                             [](FileSink& sink) {
                               sink.Append("x");
                               return Error();
                             },
                             {});
  EXPECT_TRUE(err.interrupted());
  EXPECT_EQ(err.text(), "write " + a + ": interrupted");
  EXPECT_FALSE(pathExists(SystemPlatform(), a));
  EXPECT_TRUE(fake.Interrupted()) << "and it stays";
  EXPECT_EQ(fake.log.size(), 4u) << "asking is not logged";
  EXPECT_EQ(fake.log[2], "stderr Error\nInterrupted.");
  EXPECT_EQ(fake.err_lines, (std::vector<std::string>{"Error\nInterrupted."}));
  EXPECT_TRUE(fake.notices.empty()) << "never a box";
}

// What reaches the console: standard output at once, each write to
// standard error as a line, and at a terminal the progress line by its
// texts, blanking it telling nothing.
TEST(FakePlatformTest, CapturesTheConsole) {
  FakePlatform fake;
  fake.terminal = true;
  fake.ShowProgress("1/2");
  fake.WriteStdout("PROJECT DATA a\n");
  EXPECT_EQ(fake.out, "PROJECT DATA a\n") << "seen at once";
  fake.ShowProgress("2/2");
  fake.PrintLine("Done.");
  fake.ShowNotice("Error", "Failed.");
  EXPECT_EQ(fake.log, (std::vector<std::string>{"progress 1/2", "progress 2/2", "stderr Done.",
                                                "notice Error|Failed."}));
  EXPECT_EQ(fake.progress, (std::vector<std::string>{"1/2", "2/2"}));
  EXPECT_EQ(fake.err_lines, (std::vector<std::string>{"Done."}));
  EXPECT_EQ(fake.notices, (std::vector<Notice>{{"Error", "Failed."}}));
}

TEST(FakePlatformTest, AllocationFailsAtTheNamedCall) {
  TempDir tmp;
  FakePlatform fake;
  fake.FailAllocAtCall(FakeOp::kRename, 2);
  const std::string a = JoinPath(fake, tmp.path(), "a");
  const std::string b = JoinPath(fake, tmp.path(), "b");
  ASSERT_OK(testfs::Write(fake, a, "x"));
  ASSERT_OK(testfs::Rename(fake, a, b));
  EXPECT_THROW((void)testfs::Rename(fake, b, a), std::bad_alloc);
  EXPECT_TRUE(pathExists(fake, b)) << "the failed call did nothing";
  EXPECT_EQ(fake.Calls("rename ").size(), 2u) << "the failed call is logged";
  EXPECT_OK(testfs::Rename(fake, b, a)) << "only the second call fails";
}

}  // namespace
