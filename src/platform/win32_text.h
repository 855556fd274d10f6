// The text forms at the boundary to the wide Win32 API: UTF-8 and UTF-16,
// the command line of a new process and the extended-length path form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace win32 {

// UTF-8 to UTF-16. Each ill-formed sequence becomes one U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8. Each unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

// One argument as CommandLineToArgvW and the C runtime read it back: quoted
// when it is empty or holds a blank or tab, quotes and the backslashes in
// front of them escaped.
std::wstring QuoteArg(std::wstring_view arg);
// The command line for program (read by different rules: quoted when it
// holds a blank or tab, never escaped) and its arguments.
std::wstring CommandLine(std::wstring_view program, const std::vector<std::wstring>& args);

// The absolute \\?\ (or \\?\UNC\) form of path, so that no length limit or
// Win32 name parsing applies when the system is called with it. Relative
// paths, "/" and ".." are resolved first the way Win32 resolves them.
// Returns 0, or the system error code when path cannot be a path.
unsigned long ExtendedPath(std::string_view path, std::wstring* out);

}  // namespace win32
