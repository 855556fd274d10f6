/*
 * Runs both lexical rule sets over tables of fixed inputs and expected texts, then compares the
 * one-pass Clean with a plainer cleaner written here. That reference cuts a path into elements and
 * keeps them on a stack; a loop of generated paths feeds the same text to it and to the real
 * functions. No test touches the file system, and SCOPED_TRACE puts the input into the message of
 * a failing table row or trial.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

// In each row dir followed by base is path again, unchanged: Split neither cleans nor converts
// separators.
struct SplitCase {
  const char* path;
  const char* dir;
  const char* base;
};

TEST(WinPathTest, Split) {
  // The separators inside "\\server\share" belong to the volume, so its base is empty, while
  // "C:a.mov" splits behind the colon without any separator.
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
  // "C:" becomes "C:." because without a separator it is relative to the drive's current folder;
  // "C:\" is a root and keeps its separator. A ".." directly under a root vanishes.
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
  // Cleaning covers the seam and both parts, so a ".." in b takes the last element off a. Two
  // empty parts stay empty instead of becoming the "." that Clean gives.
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
  // Only the tail is trimmed, dots and blanks in any mix; a leading blank or an inner ". " stays.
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
  // A backslash is an ordinary character here and "C:" is no volume, so "C:\out\a.mov" is one base
  // name.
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
  EXPECT_EQ(posixpath::Clean("a\\b"), "a\\b");
  EXPECT_EQ(posixpath::Clean(""), ".");
  EXPECT_EQ(posixpath::Join("/r", "PALVO4-UPLOAD"), "/r/PALVO4-UPLOAD");
  EXPECT_EQ(posixpath::Join("", "x"), "x");
  EXPECT_EQ(posixpath::Join("/up", "."), "/up");
}

// The cleaning is one pass over the path; element by element, as below, it
// must come out the same for any mix of separators, dots and names.
std::string CleanedElementByElement(std::string_view vol, std::string_view rest, bool windows) {
  const auto is_sep = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  const char sep = windows ? '\\' : '/';
  // Looks behind the volume: "C:\a" is rooted, "C:a" is not.
  const bool rooted = !rest.empty() && is_sep(rest[0]);
  std::vector<std::string_view> out;
  // The number of ".." elements at the bottom of out, which a later ".." must not remove. For
  // "../a/../../b" the first is kept, "a" is pushed and popped, the next finds size 1 and count 1
  // and is kept too, giving "../../b".
  size_t kept_dotdot = 0;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_sep(rest[i])) ++i;
    const size_t start = i;
    while (i < rest.size() && !is_sep(rest[i])) ++i;
    const std::string_view elem = rest.substr(start, i - start);
    // A trailing separator leaves an empty element at the end of the text.
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > kept_dotdot) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        ++kept_dotdot;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result(vol);
  if (rooted) result += sep;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += sep;
    result += out[k];
  }
  // A rooted path already has its separator, so only a relative one needs the dot.
  if (out.empty() && !rooted) result += '.';
  return result;
}

TEST(PathCleanTest, OnePassMatchesElementByElement) {
  // "...", ".x" and "x." must survive as plain names. Neighbouring pieces also merge, so two "."
  // make a "..".
  const char* const pieces[] = {"/", "\\", ".", "..", "...", "a", "bc", ".x", "x.", " "};
  // The fixed, nonzero start gives the same paths in every run; from zero the shifts and xors
  // would yield only zeros.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int trial = 0; trial < 20000; ++trial) {
    std::string path;
    const size_t parts = next() % 9;
    for (size_t k = 0; k < parts; ++k) path += pieces[next() % std::size(pieces)];
    SCOPED_TRACE(path);
    EXPECT_EQ(posixpath::Clean(path), CleanedElementByElement("", path, false));
    const size_t vol = winpath::VolumeNameLength(path);
    // The reference copies the volume as given, so its slashes are turned here first, as Clean
    // does.
    std::string win_vol(path.substr(0, vol));
    for (char& c : win_vol) {
      if (c == '/') c = '\\';
    }
    EXPECT_EQ(winpath::Clean(path), CleanedElementByElement(win_vol, path.substr(vol), true));
    // No piece holds a colon, so a drive volume only comes up through this prefix.
    const std::string drive = "C:" + path;
    EXPECT_EQ(winpath::Clean(drive), CleanedElementByElement("C:", drive.substr(2), true));
  }
}

}  // namespace
