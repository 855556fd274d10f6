/*
 * Runs both sets of path rules over tables of input and expected text, without touching the file
 * system. The Windows functions have a table each, while the POSIX ones share a single test.
 * SCOPED_TRACE names the failing row, and EXPECT lets the rows after it run.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace {

// In the rows below, dir followed by base spells path again, because splitting changes no
// character.
struct SplitCase {
  const char* path;
  const char* dir;
  const char* base;
};

TEST(WinPathTest, Split) {
  // "C:a.mov" splits after the volume although no separator stands there, and a bare share has an
  // empty base because the whole path is volume. Slashes stay slashes, since Split does not clean.
  const SplitCase cases[] = {
      {"C:\\Renders\\out\\a.mov", "C:\\Renders\\out\\", "a.mov"},
      {"C:/Renders/out/a.mov", "C:/Renders/out/", "a.mov"},
      {"C:a.mov", "C:", "a.mov"},
      {"C:", "C:", ""},
      {"\\\\server\\share", "\\\\server\\share", ""},
      {"\\\\server\\share\\a.mov", "\\\\server\\share\\", "a.mov"},
      {"a.mov", "", "a.mov"},
      {"dir\\", "dir\\", ""},
      {"a\\..", "a\\", ".."},
      {"", "", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.path);
    std::string dir, base;
    winpath::Split(c.path, &dir, &base);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(base, c.base);
  }
}

TEST(WinPathTest, Clean) {
  // In "//server/share/x/../y" the first 14 characters are the volume and get backslashes; then
  // "x" is removed by ".." and "y" remains. "C:" becomes "C:." because it is relative, while "C:\"
  // is rooted and stays.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"C:/a//b/./c/..", "C:\\a\\b"},
      {"C:\\..\\a", "C:\\a"},
      {"..\\a\\..\\..\\b", "..\\..\\b"},
      {"a\\.", "a"},
      {"\\", "\\"},
      {"C:\\", "C:\\"},
      {"C:", "C:."},
      {"//server/share/x/../y", "\\\\server\\share\\y"},
      {"D:\\Renders\\PALVO4-UPLOAD\\.", "D:\\Renders\\PALVO4-UPLOAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(winpath::Clean(c.in), c.want);
  }
}

TEST(WinPathTest, Join) {
  // The joined text is cleaned as a whole, so a second part of ".." can take away the last element
  // of the first.
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"D:\\Renders", "PALVO4-UPLOAD", "D:\\Renders\\PALVO4-UPLOAD"},
      {"D:\\Renders\\", "PALVO4-UPLOAD", "D:\\Renders\\PALVO4-UPLOAD"},
      {"", "PALVO4-UPLOAD", "PALVO4-UPLOAD"},
      {"", "", ""},
      {"a", "", "a"},
      {"D:\\Up", "Day-1/Cam-A", "D:\\Up\\Day-1\\Cam-A"},
      {"D:\\Up", ".", "D:\\Up"},
      {"D:\\Up\\x", "..", "D:\\Up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(winpath::Join(c.a, c.b), c.want);
  }
}

TEST(WinPathTest, StoredName) {
  // "a.mov . " loses a blank, a dot and a blank in turn. Leading blanks and dots inside the name
  // stay.
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"a.mov", "a.mov"}, {"a.mov.", "a.mov"}, {"a.mov . ", "a.mov"}, {" a.mov", " a.mov"},
      {"a. b", "a. b"},   {"...", ""},         {". .", ""},           {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(winpath::StoredName(c.base), c.want);
  }
}

TEST(PosixPathTest, SplitCleanJoin) {
  const SplitCase splits[] = {
      {"/renders/out/a.mov", "/renders/out/", "a.mov"},
      {"C:\\out\\a.mov", "", "C:\\out\\a.mov"},
      {"a.mov", "", "a.mov"},
      {"out/", "out/", ""},
  };
  for (const SplitCase& c : splits) {
    SCOPED_TRACE(c.path);
    std::string dir, base;
    posixpath::Split(c.path, &dir, &base);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(base, c.base);
  }
  EXPECT_EQ(posixpath::Clean("/a//b/./c/.."), "/a/b");
  // The backslash is an ordinary character under POSIX rules, so this is one element.
  EXPECT_EQ(posixpath::Clean("a\\b"), "a\\b");
  EXPECT_EQ(posixpath::Clean(""), ".");
  EXPECT_EQ(posixpath::Join("/r", "PALVO4-UPLOAD"), "/r/PALVO4-UPLOAD");
  // An empty first part must not turn "x" into "/x".
  EXPECT_EQ(posixpath::Join("", "x"), "x");
  EXPECT_EQ(posixpath::Join("/up", "."), "/up");
}

}  // namespace
