// Tests of the text forms handed to the Win32 API.
#include "platform/win32_text.h"

#include <gtest/gtest.h>
#include <windows.h>
// shellapi.h uses the types of windows.h.
#include <shellapi.h>

#include <string>
#include <vector>

namespace {

using win32::CommandLine;
using win32::ExtendedPath;
using win32::Narrow;
using win32::QuoteArg;
using win32::Widen;

// Both directions run over one table, so a pair passes only if nothing is lost either way. U+FFFF
// and U+10FFFF are noncharacters, yet must come through as they are and not as U+FFFD. The NUL
// case states its length, 3, since a plain literal would end at the NUL.
TEST(Win32Text, WellFormedTextRoundTrips) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"plain", L"plain"},
      {"\xC3\x86r\xC3\xB8", L"\u00C6r\u00F8"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", L"\u65E5\u672C"},
      {"\xF0\x9F\x8E\xAC take", L"\U0001F3AC take"},  // a surrogate pair
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", L"\uFFFF\U0010FFFF"},
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Narrow(c.utf16), c.utf8) << c.utf8;
  }
}

// A sequence that starts well but is cut off gives one U+FFFD, as E6 97 does. A byte that cannot
// follow its lead breaks the sequence at once: A0 may not come after ED, so ED A0 80 gives three,
// one for each byte.
TEST(Win32Text, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"\xFF", L"\uFFFD"},
      {"\x80x", L"\uFFFDx"},                              // a lone continuation byte
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // overlong "/"
      {"\xE6\x97", L"\uFFFD"},                            // cut off at the end
      {"\xE6\x97x", L"\uFFFDx"},                          // cut off before ASCII
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // an encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x8E", L"\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Widen(c.utf8), c.utf16) << testing::PrintToString(c.utf8);
}

// In D800 D800 DC00 the first unit stands alone and is replaced, while the second pairs with DC00
// into U+10000. The literals are split before b because b is a hex digit and would be read as part
// of the escape.
TEST(Win32Text, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::wstring utf16;
    std::string utf8;
  } cases[] = {
      {L"\xD800", "\xEF\xBF\xBD"},
      {L"a\xDC00"
       L"b",
       "a\xEF\xBF\xBD"
       "b"},
      {L"\xD800\xD800\xDC00", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(Narrow(c.utf16), c.utf8) << c.utf8;
}

// A blank, a tab or an empty argument calls for outer quotes; a quote inside is escaped even
// without them. Backslashes are doubled only where a quote follows: two before a quote become
// five, counting the quote's own escape, and a last backslash is doubled when the closing quote
// comes next.
TEST(Win32Text, QuotesArgumentsForTheCommandLine) {
  struct Case {
    std::wstring arg;
    std::wstring quoted;
  } cases[] = {
      {L"/select,", L"/select,"},
      {L"C:\\a b\\x.xml", L"\"C:\\a b\\x.xml\""},
      {L"C:\\plain\\x.xml", L"C:\\plain\\x.xml"},
      {L"tab\there", L"\"tab\there\""},
      {L"", L"\"\""},
      {L"q\"uote", L"q\\\"uote"},
      {L"two\\\\\"q", L"two\\\\\\\\\\\"q"},
      {L"a b\\", L"\"a b\\\\\""},
      {L"a \\\\b\\", L"\"a \\\\b\\\\\""},
      {L"\u65E5 \u672C", L"\"\u65E5 \u672C\""},
  };
  std::vector<std::wstring> args;
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteArg(c.arg), c.quoted) << Narrow(c.arg);
    args.push_back(c.arg);
  }

  // The system's own parser gives every argument back unchanged.
  const std::wstring line = CommandLine(L"C:\\Program Files\\x.exe", args);
  int count = 0;
  wchar_t** parsed = CommandLineToArgvW(line.c_str(), &count);
  ASSERT_NE(parsed, nullptr);
  // The loop below indexes by args, so a shorter result must stop the test here; the extra one is
  // the program's name.
  ASSERT_EQ(count, static_cast<int>(args.size() + 1)) << Narrow(line);
  EXPECT_EQ(std::wstring(parsed[0]), L"C:\\Program Files\\x.exe");
  for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(parsed[i + 1], args[i]) << Narrow(args[i]);
  LocalFree(parsed);
}

TEST(Win32Text, CommandLineOfTheFileManager) {
  EXPECT_EQ(CommandLine(L"explorer", {L"/select,", L"C:\\a b\\x.xml"}),
            L"explorer /select, \"C:\\a b\\x.xml\"");
}

// The prefix turns off the system's own path clean-up, so slashes, dots and double dots must be
// settled before it is added. A path that already has it is kept, double dots included.
TEST(Win32Text, ExtendedPathOfAbsolutePaths) {
  const std::string long_name =
      "\xC3\x86r\xC3\xB8-\xE6\x97\xA5\xE6\x9C\xAC-" + std::string(300, 'x');
  struct Case {
    std::string path;
    std::wstring extended;
  } cases[] = {
      {"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
      {"C:/a/./b/../c", L"\\\\?\\C:\\a\\c"},
      {"c:\\a\\\xC3\x86", L"\\\\?\\c:\\a\\\u00C6"},
      {"\\\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
      {"//server/share/x", L"\\\\?\\UNC\\server\\share\\x"},
      {"\\\\?\\C:\\kept\\..\\as given", L"\\\\?\\C:\\kept\\..\\as given"},
      {"C:\\" + long_name, L"\\\\?\\C:\\" + Widen(long_name)},
  };
  for (const Case& c : cases) {
    std::wstring got;
    ASSERT_EQ(ExtendedPath(c.path, &got), 0u) << c.path;
    EXPECT_EQ(got, c.extended) << c.path;
  }
}

TEST(Win32Text, ExtendedPathOfRelativePath) {
  wchar_t cwd[MAX_PATH];
  // On success this is the length without the NUL; a buffer too small gives the size needed
  // instead, hence the upper bound below.
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  ASSERT_GT(n, 0u);
  ASSERT_LT(n, static_cast<DWORD>(MAX_PATH));
  std::wstring base(cwd, n);
  // A drive root already ends in a backslash.
  if (base.back() != L'\\') base += L'\\';
  std::wstring got;
  ASSERT_EQ(ExtendedPath("rel/x.xml", &got), 0u);
  EXPECT_EQ(got, L"\\\\?\\" + base + L"rel\\x.xml");
}

TEST(Win32Text, ExtendedPathRefusals) {
  struct Case {
    std::string path;
    unsigned long error;
  } cases[] = {
      {"", ERROR_PATH_NOT_FOUND},
      {std::string("C:\\a\0b", 6), ERROR_INVALID_NAME},  // would name C:\a
  };
  for (const Case& c : cases) {
    std::wstring got;
    EXPECT_EQ(ExtendedPath(c.path, &got), c.error) << testing::PrintToString(c.path);
  }
}

}  // namespace
