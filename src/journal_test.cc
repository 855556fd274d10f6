/*
 * Checks how a journal's bytes are read back: which ones yield steps, and which are refused and
 * for what reason. Head() and Records() build well-formed bytes through JournalRecord, the cases
 * cut, splice or extend them, and Read() feeds the result to a new JournalReader. Read() returns
 * the error text, and the tests compare it word for word, an empty string meaning that the journal
 * was accepted.
 */
#include "journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The flag chooses the path rules: false here for POSIX paths, true in the cases with Windows
// paths.
const JournalFolder kFolder{"/up", false};

// The first two records of every journal: what it is for, who writes it.
std::string Head(const JournalFolder& folder = kFolder) {
  // The order counts: a journal whose second record is not the writer is refused at record 2.
  return JournalRecord(folder.Header()) +
         JournalRecord(JournalFolder::Writer("workstation", "123-456-boot"));
}

// Blanks, a line break, a colon and negative numbers are in here because a record must carry them
// unchanged. The order matters too: the cases cut between these steps, and what is read back is
// compared by index.
const JournalStep kSteps[] = {
    {JournalStep::kMove, "/r/a b.mov", "/up/a b.mov", {1, 2, 3, false, 4, -5}},
    {JournalStep::kAside, "/up/x\n1:y z", "/up/.t2p-0.old", {0, 0, 0, false, 7, 8}},
    {JournalStep::kCommit, "/up/.t2p-import.tmp", "/up/Film-Day-1.xml", {}},
};

// Adds no header or writer, so a case can leave them out and see the journal refused.
std::string Records(const std::vector<JournalStep>& steps) {
  std::string bytes;
  for (const JournalStep& step : steps) bytes += JournalRecord(step);
  return bytes;
}

// What a reader makes of bytes fed in pieces of the given size: the steps,
// or the reason the journal is refused.
std::string Read(const JournalFolder& folder, const std::string& bytes, size_t piece,
                 std::vector<JournalStep>* steps) {
  // One reader per call, so nothing of an earlier case or piece size carries over.
  JournalReader reader(folder);
  // A piece of zero bytes would keep this loop from ending. The last piece may be shorter, as
  // substr stops at the end: 10 bytes in pieces of 7 are fed as 7 and 3.
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (Error err = reader.Feed(std::string_view(bytes).substr(at, piece))) return err.text();
  }
  // Some input can be judged only once no more bytes follow. A refusal here and one from Feed()
  // look the same to the caller, and both leave *steps untouched.
  if (Error err = reader.Finish()) return err.text();
  *steps = reader.steps();
  return "";
}

TEST(JournalTest, WholeRecordsOfThisFolderAndATornTail) {
  const std::string header = Head();
  const std::string all = header + Records({std::begin(kSteps), std::end(kSteps)});
  // These offsets tell where each step's record begins, so a cut at second keeps the header, the
  // writer and one whole step.
  const size_t first = header.size();
  const size_t second = first + JournalRecord(kSteps[0]).size();
  const size_t third = second + JournalRecord(kSteps[1]).size();
  // Reasons count records from 1, with the header as 1 and the writer as 2, so the second step is
  // record 4. An incomplete last record is dropped, even with zeros after it, but the same cut
  // followed by another record is damage.
  struct Case {
    const char* name;
    std::string bytes;
    size_t steps;         // read back
    const char* refused;  // or the reason
  } cases[] = {
      {"empty", "", 0, ""},
      {"the header alone", header, 0, ""},
      {"all", all, 3, ""},
      {"the header cut short", header.substr(0, 9), 0, ""},
      {"the writer cut short", header.substr(0, header.size() - 4), 0, ""},
      {"cut in the last", all.substr(0, all.size() - 1), 2, ""},
      {"cut in the second, zeros after", all.substr(0, second + 5) + std::string(40, '\0'), 1, ""},
      {"zeros after a whole record", all.substr(0, second) + std::string(40, '\0'), 1, ""},
      {"a changed byte in the middle", all.substr(0, second) + "M 3:abd" + all.substr(second + 7),
       0, "it is damaged at record 4"},
      {"a record after a cut one", all.substr(0, third - 2) + JournalRecord(kSteps[2]), 0,
       "it is damaged at record 4"},
      {"garbage", "hello\n", 0, "it is damaged at record 1"},
      {"no header", Records({kSteps[0]}), 0, "it is damaged at record 1"},
      {"no writer", JournalRecord(kFolder.Header()) + Records({kSteps[0]}), 0,
       "it is damaged at record 2"},
      {"the format of 1.1.0",
       [] {
         JournalStep h = kFolder.Header();
         // The header's size field carries the format's number. The record stays well formed, so
         // it is refused for its version and not as damaged.
         h.id.size = 2;
         return JournalRecord(h);
       }(),
       0, "it was written by another version of this tool"},
      {"a header in the middle", all.substr(0, second) + header, 0, "it is damaged at record 4"},
      {"a writer in the middle",
       all.substr(0, second) + JournalRecord(JournalFolder::Writer("b", "1")), 0,
       "it is damaged at record 4"},
  };
  for (const Case& c : cases) {
    // The result must not depend on where the input is split: single bytes break up each record, 7
    // cuts at odd places, and 1 << 20 hands over the whole journal at once.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      std::vector<JournalStep> steps;
      EXPECT_EQ(Read(kFolder, c.bytes, piece, &steps), c.refused);
      if (*c.refused == '\0') {
        // This has to be an ASSERT, since the loop below indexes steps and would read past its end
        // if there were too few.
        ASSERT_EQ(steps.size(), c.steps);
        for (size_t i = 0; i < c.steps; ++i) EXPECT_EQ(steps[i], kSteps[i]);
      }
    }
  }
  (void)first;
}

// A journal for another folder, or one record of a form the tool never
// writes, and nothing in it is to be done.
TEST(JournalTest, RefusesWhatTheToolNeverWrites) {
  // Puts one record behind a valid start for /up, so that the record itself is what a reader for
  // /up objects to.
  const auto with = [](JournalStep step) { return Head() + JournalRecord(step); };
  JournalFolder copy = kFolder;
  copy.path = "/copy/up";
  struct Case {
    const char* name;
    // The folder the reader is opened for, which need not be the one the bytes were written for.
    JournalFolder folder;
    std::string bytes;
    const char* refused;
  } cases[] = {
      {"written for another folder", copy, with(kSteps[0]), "it was written for /up"},
      {"a commit onto a file outside", kFolder,
       with({JournalStep::kCommit, "/up/.t2p-import.tmp", "/home/u/important.txt", {}}),
       "it names a path outside the upload folder: /home/u/important.txt"},
      {"a commit of a planted file", kFolder,
       with({JournalStep::kCommit, "/up/payload.sh", "/up/Film.xml", {}}),
       "it names a file the tool does not make there: /up/payload.sh"},
      {"a commit onto a name not of an import file", kFolder,
       with({JournalStep::kCommit, "/up/.t2p-import.tmp", "/up/run.sh", {}}),
       "it names a file the tool does not make there: /up/run.sh"},
      {"a set-aside of a file outside", kFolder,
       with({JournalStep::kAside, "/home/u/important2.txt", "/up/.t2p-0.old", {}}),
       "it names a path outside the upload folder: /home/u/important2.txt"},
      {"a set-aside under a name of another form", kFolder,
       with({JournalStep::kAside, "/up/a.mov", "/up/a.mov.bak", {}}),
       "it names a file the tool does not make there: /up/a.mov.bak"},
      {"a failure that names a file", kFolder, with({JournalStep::kFailed, "/up/a.mov", "", {}}),
       "it names a file the tool does not make there: /up/a.mov"},
      {"a move into a folder below", kFolder,
       with({JournalStep::kMove, "/r/a.mov", "/up/sub/a.mov", {}}),
       "it names a path outside the upload folder: /up/sub/a.mov"},
      {"a move out through ..", kFolder, with({JournalStep::kMove, "/r/a.mov", "/up/../a.mov", {}}),
       "it names a path outside the upload folder: /up/../a.mov"},
      {"a move from a relative path", kFolder,
       with({JournalStep::kMove, "r/a.mov", "/up/a.mov", {}}),
       "it names a file the tool does not make there: r/a.mov"},
      {"a move from the upload folder itself", kFolder,
       with({JournalStep::kMove, "/up/b.mov", "/up/a.mov", {}}),
       "it names a file the tool does not make there: /up/b.mov"},
      {"a move onto the journal", kFolder,
       with({JournalStep::kMove, "/r/a.mov", "/up/.t2p-journal", {}}),
       "it names a file the tool does not make there: /up/.t2p-journal"},
      {"Windows rules: a move onto another volume",
       {"C:\\up", true},
       JournalRecord(
           {JournalStep::kHeader, "torvane2palvo journal", "C:\\up", {0, 0, 0, false, 3}}) +
           JournalRecord(JournalFolder::Writer("w", "1")) +
           JournalRecord({JournalStep::kMove, "C:\\r\\a.mov", "D:\\up\\a.mov", {}}),
       "it names a path outside the upload folder: D:\\up\\a.mov"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<JournalStep> steps;
    EXPECT_EQ(Read(c.folder, c.bytes, 1 << 20, &steps), c.refused);
  }
}

// Windows takes one folder for "C:\\Up" and "C:\\up": a journal written
// under the one spelling is this folder's under the other.
TEST(JournalTest, WindowsFolderUnderAnotherSpelling) {
  const JournalFolder written{"C:\\Up", true};
  JournalFolder now = written;
  now.path = "C:\\up";
  const JournalStep move{JournalStep::kMove, "C:\\r\\a.mov", "C:\\Up\\a.mov", {}};
  std::vector<JournalStep> steps;
  EXPECT_EQ(Read(now, Head(written) + JournalRecord(move), 1 << 20, &steps), "");
  // The step comes back as it was written, with "C:\\Up", and is not respelled for the reader's
  // folder.
  EXPECT_EQ(steps, std::vector<JournalStep>{move});
}

}  // namespace
