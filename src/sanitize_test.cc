#include "sanitize.h"

#include <gtest/gtest.h>

#include "platform/paths.h"

namespace {

// Many rows depend on the order of the steps. "A & B" becomes "A---B", and the dash pass then
// writes one dash for the first two and one for the third, giving "A--B". ".?./.?./x" turns into
// "../../x" once the "?" are deleted, so the second dot-pair pass and clean are what bring it to
// "/x".
TEST(SanitizePathTest, Cases) {
  struct Case {
    // A hex escape in a literal takes in as many hex digits as follow it, so a row whose next
    // letter is "a", "b" or "e" splits the literal there.
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"   ", ""},  // cleaning comes before trimming
      {"a/../b", "a/b"},
      {"..", "."},
      {"...", "."},
      {"....", "."},
      {"a//b/", "a/b"},
      {"./a", "a"},
      {"/abs", "/abs"},
      {"/", "/"},
      {" lead and trail ", "lead-and-trail"},
      {"Scene 12_take+3=ok:final", "Scene-12-take-3-ok-final"},
      {"A & B", "A--B"},
      {"x----y", "x--y"},
      {"x--y", "x-y"},
      {"x---y", "x--y"},
      {"x-----y", "x---y"},
      {"C:\\Users\\x", "C-Usersx"},
      {"\xC3\x86r\xC3\xB8 Stra\xC3\x9F"
       "e",
       "AEroe-Strasse"},
      {"\xC3\x84 \xC3\x96 \xC3\x9C", "A-O-U"},
      {"\xC5\x83"
       "a",
       "a"},  // upper-case N-acute has no entry
      {"\xC5\x84"
       "a",
       "na"},
      {"Day 1/Cam A", "Day-1/Cam-A"},
      {"one\ttwo", "onetwo"},
      {"~user", "~user"},
      {"Day 1.", "Day-1."},
      {"Film_Day-1..xml", "Film-Day-1xml"},  // ImportFileName puts the dot back
      {"Film  _Day-1.xml", "Film--Day-1.xml"},
      {"Film _Day-1.xml", "Film-Day-1.xml"},
      {"Film_..xml", "Film-xml"},
      {"\xE6\x97\xA5\xE6\x9C\xAC Day", "-Day"},
      {"a\xFF"
       "b",
       "ab"},
      {"\xC5\x93uvre", "oeuvre"},
      // The characters deleted must not leave a name that reaches above the
      // folder it is joined to, nor an empty or "." element.
      {".\t.", "."},
      {"a/.!./b", "a/b"},
      {".?./.?./x", "/x"},
      {".\xE6\x97\xA5.", "."},
      {"a.\xFF.b", "ab"},
      {"a/!/b", "a/b"},
      {"a/.!", "a"},
      {"!/x", "/x"},
      {"\t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizePath(c.in), c.want);
  }
}

// With folder "Day-1." the text is "Film_Day-1..xml"; the dot pair goes, leaving "Film-Day-1xml",
// and the dot is put back before "xml". Slashes turn into dashes after the dash pass, so
// "//etc//x/" keeps two in "etc-x--Day-1.xml".
TEST(ImportFileNameTest, Cases) {
  struct Case {
    const char* project;
    const char* timeline;  // as in the export; the folder name is its SanitizePath
    const char* folder;
    const char* want;
  } cases[] = {
      {"Film", "Day 1", "Day-1", "Film-Day-1.xml"},
      {"Day 1", "Day 1", "Day-1", "Day-1-Day-1.xml"},
      {"Film", "Day 1/Cam A", "Day-1/Cam-A", "Film-Day-1-Cam-A.xml"},
      {"A/B", "Day 1", "Day-1", "A-B-Day-1.xml"},
      {"Nordlicht/S2", "Day 1", "Day-1", "Nordlicht-S2-Day-1.xml"},
      {"/etc", "Day 1", "Day-1", "etc-Day-1.xml"},
      {"//etc//x/", "Day 1", "Day-1", "etc-x--Day-1.xml"},
      {"/", "Day 1", "Day-1", "-Day-1.xml"},
      {"", "Day 1", "Day-1", "-Day-1.xml"},
      {"Film", "Day 1.", "Day-1.", "Film-Day-1.xml"},
      {"Film", ".", ".", "Film-.xml"},
      {"Film", "..", ".", "Film-.xml"},
      {"Film", "...", ".", "Film-.xml"},
      {"Film", "/", "/", "Film--.xml"},
      {"Film", "/Day 1", "/Day-1", "Film--Day-1.xml"},
      {"Film.", "Day 1", "Day-1", "Film.-Day-1.xml"},
      {"Film..", "Day 1", "Day-1", "Film-Day-1.xml"},
      {"Film  ", "Day 1", "Day-1", "Film--Day-1.xml"},
      {"Film ", "Day 1", "Day-1", "Film-Day-1.xml"},
      {"Nordlicht / S2..", "EP01/DAY 03.", "EP01/DAY-03.", "Nordlicht---S2-EP01-DAY-03.xml"},
      {"..", "..", ".", "-.xml"},
      // Windows separators and volume names do not survive the sanitiser.
      {"C:\\Film\\S2", "Day 1", "Day-1", "C-FilmS2-Day-1.xml"},
      {"\\\\server\\share", "Day 1", "Day-1", "servershare-Day-1.xml"},
      {"//server/share", "Day 1", "Day-1", "server-share-Day-1.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.project) + "|" + c.timeline);
    // ASSERT ends the test here, because the checks below mean nothing if the folder column is not
    // what SanitizePath makes of the timeline.
    ASSERT_EQ(SanitizePath(c.timeline), c.folder);
    const std::string name = ImportFileName(c.project, c.folder);
    EXPECT_EQ(name, c.want);
    // A base name that stands in the upload folder itself, under both rule
    // sets, and that Windows stores unchanged.
    std::string dir, base;
    winpath::Split(name, &dir, &base);
    EXPECT_EQ(dir, "");
    EXPECT_EQ(base, name);
    EXPECT_EQ(winpath::StoredName(name), name);
    EXPECT_EQ(winpath::Join("D:\\Up", name), "D:\\Up\\" + name);
    posixpath::Split(name, &dir, &base);
    EXPECT_EQ(dir, "");
    EXPECT_EQ(base, name);
    EXPECT_EQ(posixpath::Join("/up", name), "/up/" + name);
  }
}

// Faults are counted per byte: an encoded surrogate is refused at its first byte, and its two
// continuation bytes are then refused in turn, giving three U+FFFD. A U+FFFD already in the input
// decodes normally and is copied.
TEST(SanitizeAccentsTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\x85s", "AAs"},
      {"\xC3\xBE", "th"},
      {"\xC5\xBC\xC5\xBB", "z\xC5\xBB"},                         // lower-case z-dot only
      {"\xC3", "\xEF\xBF\xBD"},                                  // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeAccents(c.in), c.want);
  }
}

}  // namespace

namespace {

TEST(ReservedWindowsNameTest, DeviceNamesInAnyElement) {
  struct Case {
    const char* path;
    const char* reserved;
  } cases[] = {
      {"CON", "CON"},
      {"con", "con"},
      {"Nul.", "Nul."},
      {"AUX.mov", "AUX.mov"},
      {"PRN .x", "PRN .x"},
      {"COM1", "COM1"},
      {"lpt9..", "lpt9.."},
      {"Day-1/NUL", "NUL"},
      {"NUL.-Day-1.xml", "NUL.-Day-1.xml"},
      // Names that only look alike are names.
      {"CONSOLE", ""},
      {"COM10", ""},
      {"COM0", ""},
      {"LPT", ""},
      {"NULL.xml", ""},
      {"Film-CON.xml", ""},
      {"Day-1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ReservedWindowsName(c.path), c.reserved);
  }
}

}  // namespace

namespace {

// Each timeline its own folder: a name the sanitiser keeps is used as it
// is; one it leaves nothing of is named by its text, the same for the same
// text and another for another.
TEST(TimelineFolderNameTest, NamesOfTheirOwn) {
  struct Case {
    const char* timeline;
    const char* folder;
  } cases[] = {
      {"Day 1", "Day-1"},
      {"Day 1/Cam A", "Day-1/Cam-A"},
      {"Понедельник", "timeline-d54d13ec"},
      {"Вторник", "timeline-9f2a67b2"},
      {"一日目", "timeline-8e1215fd"},
      {".", "timeline-2b0c98f1"},
      {"/", "timeline-2a0c975e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeline);
    EXPECT_EQ(TimelineFolderName(c.timeline), c.folder);
  }
}

}  // namespace
