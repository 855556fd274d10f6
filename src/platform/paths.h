// Lexical path handling, pure functions for both rule sets: the program uses
// the rules of the system it runs on, and both sets are tested everywhere.
//
// Windows rules: backslash and slash both separate; a volume name ("C:",
// "\\server\share") is never part of a base name. POSIX rules: only "/"
// separates and there are no volume names.
#pragma once

#include <string>
#include <string_view>

namespace winpath {
// Length of the leading volume name ("C:", "\\server\share"), 0 if none.
size_t VolumeNameLength(std::string_view path);
// Folder part (up to and including the last separator, volume included) and
// base name (everything after the last separator, possibly empty).
void Split(std::string_view path, std::string* dir, std::string* base);
// The shortest equivalent path by lexical processing: separators become
// backslashes, repeated separators and "." elements go, ".." elements are
// resolved against the element before them. The empty path becomes ".".
std::string Clean(std::string_view path);
// Joins the parts with one separator, skipping empty leading parts, and
// cleans the result. All parts empty give the empty text.
std::string Join(std::string_view a, std::string_view b);
// The name under which Windows stores a base name: trailing dots and blanks
// are dropped, so "a.mov. " and "a.mov" name one file. A name of only dots
// and blanks gives the empty text (it names the folder itself).
std::string_view StoredName(std::string_view base);
}  // namespace winpath

namespace posixpath {
void Split(std::string_view path, std::string* dir, std::string* base);
std::string Clean(std::string_view path);
std::string Join(std::string_view a, std::string_view b);
}  // namespace posixpath
