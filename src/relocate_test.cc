#include "relocate.h"

#include <gtest/gtest.h>

#include <functional>

#include "testing/expect_ok.h"
#include "testing/fake_platform.h"
#include "testing/files.h"
#include "testing/kept_text.h"
#include "testing/media_tree.h"
#include "testing/temp_dir.h"

namespace {

// A render folder and an upload folder in a fresh temporary folder; media
// files hold their own relative name, so a test can tell them apart after
// any number of moves.
class Media {
 public:
  Media() {
    EXPECT_OK(testfs::MakeDirs(real_, Path("render")));
    EXPECT_OK(testfs::MakeDirs(real_, Path("upload")));
  }

  // rel with "/" written in the native separator, under the temporary folder.
  std::string Path(const std::string& rel) const {
    std::string path = tmp_.path() + '/' + rel;
    if (real_.WindowsPaths()) {
      for (char& c : path) {
        if (c == '/') c = '\\';
      }
    }
    return path;
  }
  std::string Upload() const { return Path("upload"); }
  const std::string& Root() const { return tmp_.path(); }

  // Creates the file at rel (and its folder) holding bytes.
  void Write(const std::string& rel, const std::string& bytes) {
    EXPECT_OK(testfs::MakeDirs(real_, SplitPath(real_, Path(rel)).dir));
    EXPECT_OK(testfs::Write(real_, Path(rel), bytes));
  }

  // Creates the file at rel (and its folder) and returns its path.
  std::string File(const std::string& rel) {
    const std::string path = Path(rel);
    EXPECT_OK(testfs::MakeDirs(real_, SplitPath(real_, path).dir));
    EXPECT_OK(testfs::Write(real_, path, rel));
    return path;
  }

  // What the file at path holds, or "(none)".
  std::string Holds(const std::string& path) {
    std::string bytes;
    return testfs::Read(real_, path, &bytes) ? "(none)" : bytes;
  }

 private:
  TempDir tmp_;
  Platform& real_ = SystemPlatform();
};

// A relocation as a run makes it: in a transaction of its own, without a
// journal, rolled back on a failure and settled on success.
Error Relocate(Platform& platform, std::vector<torvane::SourceShot> sources,
               const std::string& folder, const std::string& reserved = "",
               std::vector<TorvaneShot>* shots = nullptr) {
  Transaction txn(platform, folder);
  // What the checks before the moves find of each file: one lstat.
  std::vector<FileIdentity> looked(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    (void)platform.Look(nullptr, std::string(sources[i].OutputFile), &looked[i], LookFor::kMedia);
  }
  std::vector<TorvaneShot> own;
  Error err = relocateShots(platform, std::move(sources), std::move(looked), txn, reserved,
                            shots ? shots : &own);
  if (err) return txn.Fail(std::move(err));
  txn.Settle();
  return Error();
}

// The log of a relocation after the lstats of the checks before it.
std::vector<std::string> AfterTheChecks(std::vector<std::string> log) {
  size_t looks = 0;
  while (looks < log.size() && log[looks].starts_with("stat ")) ++looks;
  log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(looks));
  return log;
}

// The shots of a relocation that must succeed.
std::vector<TorvaneShot> RelocateAll(Platform& platform, std::vector<torvane::SourceShot> sources,
                                     const std::string& folder) {
  std::vector<TorvaneShot> shots;
  EXPECT_OK(Relocate(platform, std::move(sources), folder, "", &shots));
  return shots;
}

std::vector<torvane::SourceShot> Sources(const std::vector<std::string>& paths) {
  std::vector<torvane::SourceShot> sources;
  for (const std::string& p : paths) {
    torvane::SourceShot s;
    s.OutputFile = Kept(p);
    s.Scene = Kept("scene of " + p);
    sources.push_back(s);
  }
  return sources;
}

TEST(RelocateTest, MovesEachFileUnderItsBaseName) {
  Media m;
  FakePlatform fake;
  const std::vector<std::string> from = {m.File("render/a.mov"), m.File("render/deep/b.mov"),
                                         m.File("other/c \xC3\x84.mov")};
  const std::vector<torvane::SourceShot> sources = Sources(from);
  const std::vector<TorvaneShot> shots = RelocateAll(fake, sources, m.Upload());

  const char* names[] = {"a.mov", "b.mov", "c \xC3\x84.mov"};
  const char* rels[] = {"render/a.mov", "render/deep/b.mov", "other/c \xC3\x84.mov"};
  ASSERT_EQ(shots.size(), 3u);
  ASSERT_EQ(fake.Effects().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(shots[i].Filename, names[i]);
    EXPECT_EQ(shots[i].SourceShot.OutputFile, from[i]);
    EXPECT_EQ(shots[i].SourceShot.Scene, sources[i].Scene);
    const std::string to = m.Path(std::string("upload/") + names[i]);
    EXPECT_EQ(fake.Effects()[i], "rename " + from[i] + " " + to);
    EXPECT_EQ(m.Holds(to), rels[i]);
    EXPECT_EQ(m.Holds(from[i]), "(none)");
  }
  EXPECT_TRUE(fake.notices.empty());
}

// A target the plan found free is renamed to without an lstat before it
// where the file system cannot refuse to replace, and such a rename would
// replace a file of the run that the system folds to the same name. Only
// names no system folds beyond the tool's comparison are vouched for.
TEST(RelocateTest, OnlyPlainNamesFoundFreeAreRenamedToUnlooked) {
  struct Case {
    const char* label;
    std::vector<std::string> media;  // under render/
    const char* earlier;             // in the upload folder before the run, or null
    std::vector<std::string> vouched;
  } cases[] = {
      {"plain names, empty folder", {"A001.mov", "b-2_x.mov"}, nullptr, {"A001.mov", "b-2_x.mov"}},
      {"one name beyond ASCII", {"a.mov", "\xC3\xA9.mov"}, nullptr, {}},
      {"a short name's mark", {"a.mov", "LONGNA~1.MOV"}, nullptr, {}},
      {"a free target stat'ed, an earlier copy set aside in a folder with files",
       {"a.mov", "b.mov"},
       "b.mov",
       {"a.mov", "b.mov"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Media m;
    FakePlatform fake;
    std::vector<std::string> from;
    for (const std::string& name : c.media) from.push_back(m.File("render/" + name));
    if (c.earlier != nullptr) m.Write(std::string("upload/") + c.earlier, "earlier");
    RelocateAll(fake, Sources(from), m.Upload());
    std::vector<std::string> expected;
    for (const std::string& name : c.vouched) expected.push_back(m.Path("upload/" + name));
    EXPECT_EQ(fake.vouched, expected);
    for (const std::string& name : c.media)
      EXPECT_EQ(m.Holds(m.Path("upload/" + name)), "render/" + name);
  }
}

TEST(RelocateTest, NamesThatOnlyLookAlikeAreDistinct) {
  Media m;
  FakePlatform fake;
  // Latin c and Cyrillic es: no lower-casing makes them one name.
  const std::vector<torvane::SourceShot> sources =
      Sources({m.File("render/c.mov"), m.File("other/\xD0\xA1.mov")});
  EXPECT_EQ(RelocateAll(fake, sources, m.Upload()).size(), 2u);
  EXPECT_EQ(m.Holds(m.Path("upload/c.mov")), "render/c.mov");
  EXPECT_EQ(m.Holds(m.Path("upload/\xD0\xA1.mov")), "other/\xD0\xA1.mov");
}

TEST(RelocateTest, FailedMoveUndoesEarlierMovesNewestFirstBeforeTheNotice) {
  const char* rels[] = {"render/a.mov", "render/b.mov", "render/c.mov", "render/d.mov"};
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE("failing move " + std::to_string(k));
    Media m;
    FakePlatform fake;
    std::vector<std::string> from, to;
    for (const char* rel : rels) {
      from.push_back(m.File(rel));
      to.push_back(JoinPath(fake, m.Upload(), SplitPath(fake, rel).base));
    }
    fake.FailCall(FakeOp::kRename, k);
    ASSERT_EQ(ExitCodeOf(fake, [&] { return Relocate(fake, Sources(from), m.Upload()); }), 1);

    std::vector<std::string> want;
    for (int i = 0; i < k; ++i) want.push_back("rename " + from[i] + " " + to[i]);
    for (int i = k - 2; i >= 0; --i) want.push_back("rename " + to[i] + " " + from[i]);
    want.push_back("notice |rename " + from[k - 1] + " " + to[k - 1] + ": injected failure");
    want.push_back("exit 1");
    EXPECT_EQ(fake.Effects(), want);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(m.Holds(from[i]), rels[i]);
      EXPECT_EQ(m.Holds(to[i]), "(none)");
    }
  }
}

// Where the upload folder held files, the plan runs lstat on a target it did
// not list; an lstat that fails is reported as the rename would fail, and nothing
// has moved.
TEST(RelocateTest, FailedLookAtATargetIsToldAsTheMove) {
  Media m;
  m.Write("upload/earlier.mov", "earlier");
  FakePlatform fake;
  const std::string from = m.File("render/a.mov");
  const std::string to = JoinPath(fake, m.Upload(), "a.mov");
  fake.FailCall(FakeOp::kIdentify, 1, "stat " + to + ": File name too long");
  ASSERT_EQ(ExitCodeOf(fake, [&] { return Relocate(fake, Sources({from}), m.Upload()); }), 1);
  EXPECT_EQ(fake.Effects(),
            (std::vector<std::string>{"notice |rename " + from + " " + to + ": File name too long",
                                      "exit 1"}));
  EXPECT_EQ(m.Holds(from), "render/a.mov");
}

TEST(RelocateTest, FailedUndoDoesNotStopTheOthers) {
  Media m;
  FakePlatform fake;
  const std::vector<std::string> from = {m.File("render/a.mov"), m.File("render/b.mov"),
                                         m.File("render/c.mov"), m.File("render/d.mov")};
  fake.FailCall(FakeOp::kRename, 4);  // the move of d
  fake.FailCall(FakeOp::kRename, 6);  // the undo of b, after that of c
  ASSERT_EQ(ExitCodeOf(fake, [&] { return Relocate(fake, Sources(from), m.Upload()); }), 1);

  const std::vector<std::string> renames = fake.Calls("rename ");
  ASSERT_EQ(renames.size(), 7u);
  EXPECT_EQ(renames[6], "rename " + m.Path("upload/a.mov") + " " + from[0]);
  // The operator learns which file stayed in the upload folder.
  const std::string undo_b = "rename " + m.Path("upload/b.mov") + " " + from[1];
  EXPECT_EQ(fake.notices,
            (std::vector<Notice>{{"", "rename " + from[3] + " " + m.Path("upload/d.mov") +
                                          ": injected failure\n\nCould not move "
                                          "back:\n" +
                                          undo_b + ": injected failure"}}));
  EXPECT_EQ(fake.log.back(), "exit 1");
  EXPECT_EQ(m.Holds(from[0]), "render/a.mov");
  EXPECT_EQ(m.Holds(m.Path("upload/b.mov")), "render/b.mov") << "stays where it was moved";
  EXPECT_EQ(m.Holds(from[2]), "render/c.mov");
  EXPECT_EQ(m.Holds(from[3]), "render/d.mov");
}

TEST(RelocateTest, FileInPlaceIsListedButNeverMoved) {
  Media m;
  FakePlatform fake;
  const std::string in_place = JoinPath(fake, m.Upload(), "a.mov");
  m.File("upload/a.mov");
  const std::string b = m.File("render/b.mov");
  const std::string c = m.File("render/c.mov");
  fake.FailCall(FakeOp::kRename, 2);
  ASSERT_EQ(ExitCodeOf(fake,
                       [&] {
                         return Relocate(fake, Sources({in_place, b, c}), m.Upload());
                       }),
            1);

  const std::string b_to = m.Path("upload/b.mov");
  const std::string c_to = m.Path("upload/c.mov");
  EXPECT_EQ(fake.Effects(), (std::vector<std::string>{
                                "rename " + b + " " + b_to,
                                "rename " + c + " " + c_to,
                                "rename " + b_to + " " + b,
                                "notice |rename " + c + " " + c_to + ": injected failure",
                                "exit 1",
                            }));
  EXPECT_EQ(m.Holds(in_place), "upload/a.mov");

  FakePlatform ok;
  const std::vector<TorvaneShot> shots = RelocateAll(ok, Sources({in_place}), m.Upload());
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].Filename, "a.mov");
  EXPECT_TRUE(ok.Effects().empty());
}

// Unusable and repeated names are refused before anything moves, so no file
// is touched, and none can be replaced by a move that is undone afterwards.
TEST(RelocateTest, RefusedNamesMoveNothing) {
  struct Case {
    std::vector<std::string> rels;
    const char* duplicate;  // the base name the notice names, or
    int invalid = -1;       // the source whose path the notice names
  } cases[] = {
      {{"render/a.mov", "other/a.mov"}, "a.mov"},
      {{"render/a.mov", "render/b.mov", "other/a.mov"}, "a.mov"},
      {{"render/a.mov", "render/b.mov", "render/c.mov", "other/c.mov"}, "c.mov"},
      {{"render/a.mov", "render/a.mov"}, "a.mov"},
      {{"render/a.mov", "render/b.mov", "x/b.mov", "y/a.mov"}, "b.mov"},
      {{"render/Take.mov", "other/tAKE.MOV"}, "tAKE.MOV"},
      {{"render/\xC3\x84rger.mov", "other/\xC3\xA4rger.mov"}, "\xC3\xA4rger.mov"},
      {{"render/\xD0\x94\xD0\xB5\xD0\xBD\xD1\x8C.mov",
        "other/\xD0\xB4\xD0\xB5\xD0\xBD\xD1\x8C.mov"},
       "\xD0\xB4\xD0\xB5\xD0\xBD\xD1\x8C.mov"},
      {{"render/a%20%s.mov", "other/a%20%s.mov"}, "a%20%s.mov"},
      // A move of the first would replace the second's file in the upload
      // folder, and undoing it would not bring that file back.
      {{"render/a.mov", "upload/a.mov"}, "a.mov"},
      {{"upload/a.mov", "render/a.mov"}, "a.mov"},
      {{"render/a.mov", "render/"}, nullptr, 1},
      {{"render/a.mov", "render/."}, nullptr, 1},
      {{"render/a.mov", "render/b.mov", "render/.."}, nullptr, 2},
      {{"render/.", "render/."}, nullptr, 0},
      {{"render/a.mov", "render/a.mov", "render/"}, "a.mov"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    Media m;
    FakePlatform fake;
    std::vector<std::string> paths;
    for (const std::string& rel : c.rels) {
      const std::string base = SplitPath(fake, rel).base;
      paths.push_back(base.empty() || base == "." || base == ".." ? m.Path(rel) : m.File(rel));
    }
    ASSERT_EQ(ExitCodeOf(fake, [&] { return Relocate(fake, Sources(paths), m.Upload()); }), 1);

    const std::string body = c.duplicate
                                 ? std::string("Found duplicate filenames (") + c.duplicate + ")."
                                 : "Found invalid filename (" + paths[c.invalid] + ").";
    EXPECT_EQ(
        AfterTheChecks(fake.log),
        (std::vector<std::string>{"notice Error|" + body + " This is unsupported.", "exit 1"}));
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string base = SplitPath(fake, c.rels[i]).base;
      if (base.empty() || base == "." || base == "..") continue;
      EXPECT_EQ(m.Holds(paths[i]), c.rels[i]);
    }
  }
}

// Only the rules are at stake here, so the paths need not exist.
TEST(RelocateTest, WindowsPathRules) {
  struct Case {
    std::vector<std::string> paths;
    const char* notice;
  } cases[] = {
      {{"C:\\r\\a.mov", "D:/s/A.MOV"}, "Found duplicate filenames (A.MOV). This is unsupported."},
      {{"C:a.mov", "\\\\host\\share\\x\\a.mov"},
       "Found duplicate filenames (a.mov). This is unsupported."},
      {{"C:\\r\\a.mov", "C:"}, "Found invalid filename (C:). This is unsupported."},
      {{"\\\\host\\share"}, "Found invalid filename (\\\\host\\share). This is unsupported."},
      {{"C:\\r/.."}, "Found invalid filename (C:\\r/..). This is unsupported."},
      {{"C:\\r\\sub\\"}, "Found invalid filename (C:\\r\\sub\\). This is unsupported."},
      // Windows drops trailing dots and blanks: these name one file.
      {{"C:\\r\\a.mov", "D:\\s\\a.mov."},
       "Found duplicate filenames (a.mov.). This is unsupported."},
      {{"C:\\r\\a.mov", "D:\\s\\A.mov . "},
       "Found duplicate filenames (A.mov . ). This is unsupported."},
      // ...and a name of only dots and blanks names the folder itself.
      {{"C:\\r\\..."}, "Found invalid filename (C:\\r\\...). This is unsupported."},
      {{"C:\\r\\. ."}, "Found invalid filename (C:\\r\\. .). This is unsupported."},
      // The import file is written into the upload folder under its name.
      {{"C:\\r\\a.mov", "C:\\r\\FILM-Day-1.xml"},
       "Found duplicate filenames (FILM-Day-1.xml). This is unsupported."},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    FakePlatform fake;
    fake.windows_paths = true;
    ASSERT_EQ(
        ExitCodeOf(fake,
                   [&] { return Relocate(fake, Sources(c.paths), "C:\\up", "Film-Day-1.xml"); }),
        1);
    EXPECT_EQ(AfterTheChecks(fake.log),
              (std::vector<std::string>{std::string("notice Error|") + c.notice, "exit 1"}));
  }
}

// Windows stores "a.mov. " as "a.mov": the take must name the file that is
// there, and the move must go to that name.
TEST(RelocateTest, WindowsRecordsTheNameAsStored) {
  {
    // Under Windows rules on any system: the move goes to the stored name.
    Media m;
    FakePlatform fake;
    fake.windows_paths = true;
    fake.FailCall(FakeOp::kRename, 1);
    const std::string from = m.Path("render") + "/a.mov. ";
    ASSERT_EQ(ExitCodeOf(fake, [&] { return Relocate(fake, Sources({from}), m.Upload()); }), 1);
    EXPECT_EQ(fake.Effects().front(), "rename " + JoinPath(fake, m.Path("render"), "a.mov. ") +
                                          " " + JoinPath(fake, m.Upload(), "a.mov"));
  }

  if (!SystemPlatform().WindowsPaths()) return;  // the rest needs a Windows file system
  Media m;
  FakePlatform ok;
  const std::string in_place = JoinPath(ok, m.Upload(), "a.mov");
  m.File("upload/a.mov");
  const std::vector<TorvaneShot> shots = RelocateAll(ok, Sources({in_place + ". "}), m.Upload());
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].Filename, "a.mov");
}

TEST(RelocateTest, WindowsInPlaceMeansTheSameText) {
  Media m;
  m.File("upload/a.mov");
  m.File("upload/b.mov");
  FakePlatform fake;
  fake.windows_paths = true;
  // The second names the target too, but written another way: it is moved.
  fake.FailCall(FakeOp::kRename, 1);
  const std::string up = m.Upload();
  const std::string a = JoinPath(fake, up, "a.mov");
  const std::string b = up + "/b.mov";
  const std::string target = JoinPath(fake, up, "b.mov");
  ASSERT_EQ(ExitCodeOf(fake, [&] { return Relocate(fake, Sources({a, b}), up + "/"); }), 1);
  EXPECT_EQ(fake.Effects(), (std::vector<std::string>{
                                "rename " + target + " " + target,
                                "notice |rename " + b + " " + target + ": injected failure",
                                "exit 1",
                            }));
}

// Each row sets up a tree and runs the relocation again and again with the
// kth call of one kind failing, for every k up to the first run that gets
// through. Whatever fails, the tree holds the same media contents before and
// after: nothing lost, nothing duplicated. When every undo worked, each file
// is back exactly where it was and no temporary file is left; a run that
// gets through leaves its files in the upload folder and the earlier copies
// it replaced gone.
TEST(RelocateTest, NothingLostUnderAnyFault) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // path under the folder, contents
    std::vector<std::string> sources;
    std::map<std::string, std::string> aliases;  // a spelling the file system folds
    const char* refused = nullptr;               // the notice of a run that cannot succeed
    bool unreliable_identity = false;            // the folded spelling has an identity of its own
    std::map<std::string, std::string> moved = {};  // where the files are after a success
  } cases[] = {
      {"earlier copies are set aside",
       {{"upload/a.mov", "old a"},
        {"upload/c.mov", "old c"},
        {"render/a.mov", "a"},
        {"render/b.mov", "b"},
        {"render/c.mov", "c"}},
       {"render/a.mov", "render/b.mov", "render/c.mov"},
       {},
       nullptr,
       false,
       {{"upload/a.mov", "a"}, {"upload/b.mov", "b"}, {"upload/c.mov", "c"}}},
      {"a folder between two files",
       {{"render/out/a.mov", "a"}, {"render/out/x.dpx", "x"}, {"render/b.mov", "b"}},
       {"render/out/a.mov", "render/out", "render/b.mov"},
       {},
       nullptr,
       false,
       {{"upload/a.mov", "a"}, {"upload/out/x.dpx", "x"}, {"upload/b.mov", "b"}}},
      // The file system takes the name for another one (a short name, a
      // folding beyond lower-casing): which file is meant cannot be known.
      {"a folded spelling of an earlier copy",
       {{"upload/old.mov", "old"}, {"render/new.mov", "new"}, {"render/z.mov", "z"}},
       {"render/new.mov", "render/z.mov"},
       {{"upload/new.mov", "upload/old.mov"}},
       "The upload folder already holds old.mov, which this file system takes for new.mov. This "
       "is unsupported."},
      {"a folded spelling of a file moved before",
       {{"render/x.mov", "x"}, {"other/y.mov", "y"}},
       {"render/x.mov", "other/y.mov"},
       {{"upload/y.mov", "upload/x.mov"}},
       "Found duplicate filenames (y.mov). This is unsupported."},
      // Where the numbers a look gives cannot tell which entry of the
      // listing the name reaches, the entry's own name is not known: the
      // name is refused as taken.
      {"a folded spelling whose file cannot be told",
       {{"upload/old.mov", "old"}, {"render/new.mov", "new"}},
       {"render/new.mov"},
       {{"upload/new.mov", "upload/old.mov"}},
       "Found duplicate filenames (new.mov). This is unsupported.",
       true},
      {"the source under another spelling is in place",
       {{"upload/a.mov", "a"}, {"render/b.mov", "b"}},
       {"upload/./a.mov", "render/b.mov"},
       {},
       nullptr,
       false,
       {{"upload/a.mov", "a"}, {"upload/b.mov", "b"}}},
  };
  for (const Case& c : cases) {
    for (FakeOp op : {FakeOp::kRename, FakeOp::kAside, FakeOp::kIdentify, FakeOp::kList}) {
      for (int k = 1;; ++k) {
        SCOPED_TRACE(std::string(c.name) + ", failing " + OpName(op) + " " + std::to_string(k));
        Media m;
        FakePlatform fake;
        for (const auto& [rel, bytes] : c.files) m.Write(rel, bytes);
        for (const auto& [alias, rel] : c.aliases) fake.Alias(m.Path(alias), m.Path(rel));
        if (c.unreliable_identity) {
          for (const auto& [alias, rel] : c.aliases) fake.SetIdentity(m.Path(alias), {7, 7, 7});
        }
        std::vector<std::string> from;
        for (const std::string& rel : c.sources) from.push_back(m.Path(rel));
        const std::map<std::string, std::string> before = FilesIn(m.Root());
        const std::multiset<std::string> contents = MediaContents(m.Root());
        fake.FailCall(op, k);

        const int code =
            ExitCodeOf(fake, [&] { return Relocate(fake, Sources(from), m.Upload()); });
        if (code == -1) {
          EXPECT_EQ(c.refused, nullptr) << "a refused run got through";
          std::multiset<std::string> kept = contents;
          for (const auto& [rel, bytes] : c.files) {
            if (rel.starts_with("upload/") && !c.moved.count(rel)) kept.erase(kept.find(bytes));
          }
          for (const auto& [rel, bytes] : c.moved) {
            if (c.files.count(rel) && c.files.at(rel) != bytes)
              kept.erase(kept.find(c.files.at(rel)));
          }
          EXPECT_EQ(MediaContents(m.Root()), kept);
          for (const auto& [rel, bytes] : c.moved) EXPECT_EQ(m.Holds(m.Path(rel)), bytes) << rel;
          EXPECT_TRUE(LeftoversIn(m.Root()).empty());
          break;
        }
        ASSERT_EQ(code, 1);
        ASSERT_EQ(fake.notices.size(), 1u);
        const std::string& body = fake.notices[0].body;
        EXPECT_EQ(MediaContents(m.Root()), contents) << body;
        if (body.find("Could not move back:") == std::string::npos) {
          EXPECT_EQ(FilesIn(m.Root()), before) << body;
          EXPECT_TRUE(LeftoversIn(m.Root()).empty()) << body;
        }
        if (c.refused && fake.notices[0].title == "Error") {
          EXPECT_EQ(body.rfind(c.refused, 0), 0u) << body;
        }
        // A run that never reached the kth call: no later k reaches it.
        if (fake.Calls(std::string(OpName(op)) + " ").size() < static_cast<size_t>(k)) break;
      }
    }
  }
}

// Where every rename takes a while, as on a network share, an operator at a
// terminal sees the moves advance, and the moves back after a failure or a
// request to stop, before the notice.
TEST(RelocateTest, ShowsProgressOfTheMovesAndTheMovesBack) {
  // The plan takes the identities the checks' lstats found and makes no lstat in an
  // empty upload folder: the moves are the first stage that shows.
  const std::vector<std::string> moving = {"Moving media files 2/6", "Moving media files 3/6",
                                           "Moving media files 4/6", "Moving media files 5/6"};
  std::vector<std::string> back = moving;
  // Each undo is one rename, which makes sure of the file itself: as quick
  // as a move, so that the first two steps back are done before the line
  // shows.
  for (int step = 3; step <= 5; ++step) {
    back.push_back("Moving media files back " + std::to_string(step) + "/5");
  }
  std::vector<std::string> all = moving;
  all.push_back("Moving media files 6/6");
  int sixth_move = 0;
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> fault;
    int code;
    std::vector<std::string> want;
    const char* last;  // how the last entry of the log starts
  } cases[] = {
      {"every file moved", [](FakePlatform&) {}, -1, all, "progress Moving media files 6/6"},
      {"the sixth move fails", [](FakePlatform& f) { f.FailCall(FakeOp::kRename, 6); }, 1, back,
       "notice |rename "},
      // Asked just before the sixth move, where the failing one was logged.
      {"stopped before the sixth move",
       [&sixth_move](FakePlatform& f) { f.InterruptAtCall(sixth_move - 1); }, 1, back,
       "stderr Error\nInterrupted: the media files were moved back."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Media m;
    FakePlatform fake;
    fake.terminal = true;
    fake.ms_per_call = 400;
    std::vector<std::string> from;
    for (const char* rel :
         {"render/a", "render/b", "render/c", "render/d", "render/e", "render/f"}) {
      from.push_back(m.File(rel));
    }
    c.fault(fake);
    EXPECT_EQ(ExitCodeOf(fake, [&] { return Relocate(fake, Sources(from), m.Upload()); }), c.code);
    EXPECT_EQ(fake.progress, c.want);
    if (sixth_move == 0) {
      for (size_t i = 0, renames = 0; i < fake.log.size() && renames < 6; ++i) {
        if (fake.log[i].starts_with("rename ") && ++renames == 6)
          sixth_move = static_cast<int>(i) + 1;
      }
    }
    const std::string& last = fake.log.at(fake.log.size() - (c.code == 1 ? 2 : 1));
    EXPECT_EQ(last.substr(0, std::string(c.last).size()), c.last) << last;
  }
}

TEST(RollbackTest, UndoesNewestFirstThenShowsTheTextAndWhatStayed) {
  Media m;
  FakePlatform fake;
  const std::string a = m.File("render/a.mov"), b = m.File("render/b.mov");
  const std::string up_a = m.Path("upload/a.mov"), up_b = m.Path("upload/b.mov");
  ASSERT_OK(testfs::Rename(fake, a, up_a));
  ASSERT_OK(testfs::Rename(fake, b, up_b));
  Transaction txn(fake, m.Upload());
  for (const auto& [from, to] : {std::pair{a, up_a}, std::pair{b, up_b}}) {
    JournalStep step{JournalStep::kMove, from, to, {}};
    ASSERT_OK(testfs::Identify(fake, to, &step.id));
    txn.Moved(step);
  }
  fake.log.clear();
  fake.FailCall(FakeOp::kRename, 4, "rename x%s y: gone");  // the undo of a
  EXPECT_EQ(ExitCodeOf(fake, [&] { return txn.Fail(Error::Failure("rename a%d b: no")); }), 1);
  EXPECT_EQ(fake.Effects(),
            (std::vector<std::string>{
                "rename " + up_b + " " + b, "rename " + up_a + " " + a,
                "notice |rename a%d b: no\n\nCould not move back:\nrename x%s y: gone", "exit 1"}));
  EXPECT_EQ(m.Holds(b), "render/b.mov");
  EXPECT_EQ(m.Holds(up_a), "render/a.mov");
}

}  // namespace

namespace {

// What the file system answers decides nothing it cannot know: identities
// it gives as zero or repeats, a number per spelling, a short name of
// another file. Each row: the tree, what the fake makes the system answer,
// and where every file is after the run.
TEST(RelocateTest, IdentitiesAndNamesTheSystemGets) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> sources;
    std::map<std::string, std::string> aliases;      // spelling, the entry it reaches
    std::map<std::string, FileIdentity> identities;  // what Identify answers
    const char* notice;                              // of a refused run, or nullptr
    std::map<std::string, std::string> after;        // files afterwards
  } cases[] = {
      {"zero identities: the earlier copy is replaced by name",
       {{"upload/a.mov", "old a"}, {"render/a.mov", "a"}},
       {"render/a.mov"},
       {},
       {{"upload/a.mov", {}}, {"render/a.mov", {}}},
       nullptr,
       {{"upload/a.mov", "a"}}},
      {"ids equal in their low 64 bits only name two files",
       {{"upload/a.mov", "old a"}, {"render/a.mov", "a"}},
       {"render/a.mov"},
       {},
       {{"upload/a.mov", {5, 1, 9}}, {"render/a.mov", {5, 2, 9}}},
       nullptr,
       {{"upload/a.mov", "a"}}},
      {"a number per spelling: A.mov is the earlier copy of a.mov",
       {{"upload/A.mov", "old a"}, {"render/a.mov", "a"}},
       {"render/a.mov"},
       {{"upload/a.mov", "upload/A.mov"}},
       {{"upload/a.mov", {5, 0, 77}}},
       nullptr,
       {{"upload/A.mov", "a"}}},
      {"the short name of another clip is refused, both kept",
       {{"upload/averylongfilename.mov", "old clip"}, {"render/AVER~3U4.MOV", "new clip"}},
       {"render/AVER~3U4.MOV"},
       {{"upload/AVER~3U4.MOV", "upload/averylongfilename.mov"}},
       {},
       "The upload folder already holds averylongfilename.mov, which this file system takes for "
       "AVER~3U4.MOV. This is unsupported.",
       {{"upload/averylongfilename.mov", "old clip"}, {"render/AVER~3U4.MOV", "new clip"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Media m;
    FakePlatform fake;
    for (const auto& [rel, bytes] : c.files) m.Write(rel, bytes);
    for (const auto& [alias, rel] : c.aliases) fake.Alias(m.Path(alias), m.Path(rel));
    for (const auto& [rel, id] : c.identities) fake.SetIdentity(m.Path(rel), id);
    std::vector<std::string> from;
    for (const std::string& rel : c.sources) from.push_back(m.Path(rel));
    const int code = ExitCodeOf(fake, [&] { return Relocate(fake, Sources(from), m.Upload()); });
    if (c.notice) {
      EXPECT_EQ(code, 1);
      EXPECT_EQ(fake.notices, (std::vector<Notice>{{"Error", c.notice}}));
      EXPECT_TRUE(fake.Calls("rename ").empty()) << "refused before anything moves";
    } else {
      EXPECT_EQ(code, -1) << (fake.notices.empty() ? "" : fake.notices[0].body);
    }
    EXPECT_EQ(FilesIn(m.Root()), c.after);
  }
}

// Someone else's file at a target by the time the run undoes: left where
// it is, and the operator learns which step was not undone.
TEST(RelocateTest, UndoLeavesAFileItDidNotPutThere) {
  int third_move = 0;
  {
    Media dry;
    FakePlatform fake;
    fake.FailCall(FakeOp::kRename, 3);
    (void)ExitCodeOf(fake, [&] {
      return Relocate(
          fake,
          Sources({dry.File("render/a.mov"), dry.File("render/b.mov"), dry.File("render/c.mov")}),
          dry.Upload());
    });
    for (int renames = 0; renames < 3; ++third_move) {
      if (fake.log[third_move].starts_with("rename ")) ++renames;
    }
  }
  Media m;
  const std::vector<std::string> from = {m.File("render/a.mov"), m.File("render/b.mov"),
                                         m.File("render/c.mov")};
  const std::string up_a = m.Path("upload/a.mov");
  FakePlatform fake;
  fake.FailCall(FakeOp::kRename, 3);  // the move of c
  fake.AtCall(third_move, [&] {
    ASSERT_OK(testfs::Remove(SystemPlatform(), up_a));
    m.Write("upload/a.mov", "someone else's");
  });
  ASSERT_EQ(ExitCodeOf(fake, [&] { return Relocate(fake, Sources(from), m.Upload()); }), 1);
  ASSERT_EQ(fake.log[third_move - 1], "rename " + from[2] + " " + m.Path("upload/c.mov"));
  EXPECT_EQ(fake.notices,
            (std::vector<Notice>{{"", "rename " + from[2] + " " + m.Path("upload/c.mov") +
                                          ": injected failure\n\nCould not move back:\nrename " +
                                          up_a + " " + from[0] +
                                          ": the file there is not the one the run put there"}}));
  EXPECT_EQ(m.Holds(up_a), "someone else's");
  EXPECT_EQ(m.Holds(from[0]), "(none)");
  EXPECT_EQ(m.Holds(from[1]), "render/b.mov");
  EXPECT_EQ(m.Holds(from[2]), "render/c.mov");
}

// A file rendered again between the look that the move records and the move
// itself: the new file is moved. When the run is then undone, it is never
// lost and nothing else goes back in its place: where the move told what it
// moved (Windows reads it from the handle it renames through), the new
// file goes back; elsewhere it is not the file recorded, so it stays in the
// upload folder and the notice names it.
TEST(RelocateTest, FileReplacedBetweenTheLookAndTheMoveIsNeverLost) {
  Media m;
  const std::vector<std::string> from = {m.File("render/a.mov"), m.File("render/b.mov"),
                                         m.File("render/c.mov")};
  const std::string up_a = m.Path("upload/a.mov");
  int move_of_a = 0;
  {
    Media dry;
    FakePlatform fake;
    (void)ExitCodeOf(fake, [&] {
      return Relocate(
          fake,
          Sources({dry.File("render/a.mov"), dry.File("render/b.mov"), dry.File("render/c.mov")}),
          dry.Upload());
    });
    while (!fake.log[move_of_a].starts_with("rename ")) ++move_of_a;
    ++move_of_a;
  }
  FakePlatform fake;
  fake.FailCall(FakeOp::kRename, 3);  // the move of c
  fake.AtCall(move_of_a, [&] {
    const std::string fresh = m.Path("render/a.new");
    m.Write("render/a.new", "a new render of a");
    ASSERT_OK(testfs::Rename(SystemPlatform(), fresh, from[0]));
  });
  ASSERT_EQ(ExitCodeOf(fake, [&] { return Relocate(fake, Sources(from), m.Upload()); }), 1);
  ASSERT_EQ(fake.log[move_of_a - 1], "rename " + from[0] + " " + up_a);
  ASSERT_EQ(fake.notices.size(), 1u);
  const std::string failure =
      "rename " + from[2] + " " + m.Path("upload/c.mov") + ": injected failure";
  const bool told_by_the_move = fake.WindowsPaths();
  if (told_by_the_move) {
    EXPECT_EQ(fake.notices[0].body, failure);
    EXPECT_EQ(m.Holds(from[0]), "a new render of a");
  } else {
    EXPECT_EQ(fake.notices[0].body, failure + "\n\nCould not move back:\nrename " + up_a + " " +
                                        from[0] +
                                        ": the file there is not the one the run put there");
    EXPECT_EQ(m.Holds(up_a), "a new render of a");
  }
  int copies = 0;
  for (const auto& [rel, bytes] : FilesIn(m.Root())) copies += bytes == "a new render of a";
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(m.Holds(from[1]), "render/b.mov");
  EXPECT_EQ(m.Holds(from[2]), "render/c.mov");
}

}  // namespace
