// Path-based file helpers for tests, over the folder-relative Platform
// calls: each opens the folder that holds the path (OpenFolder without a
// parent, links on the way followed) and makes the one call on it, so that
// it works on the real platform of every system and on the fake, which
// logs it as any other call. Errors are the platform's.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

namespace testfs {

// Makes every missing folder of path (0777), each by OpenFolder with
// create relative to its parent; an existing folder is fine. Error:
// "mkdir <folder>: <msg>" naming the folder that could not be made.
Error MakeDirs(Platform& p, const std::string& path);
// Makes the file at path anew (an entry there is replaced) holding bytes.
Error Write(Platform& p, const std::string& path, std::string_view bytes);
// The whole file at path (a link followed).
Error Read(Platform& p, const std::string& path, std::string* contents);
// Removes a file or an empty folder.
Error Remove(Platform& p, const std::string& path);
// Renames from to to, replacing a file there.
Error Rename(Platform& p, const std::string& from, const std::string& to);
// The names of the entries in the folder.
Error List(Platform& p, const std::string& folder, std::vector<std::string>* names);
// What a look at the entry itself shows (lstat; a link is not followed).
// Where the look gives no file number (Windows), a folder's comes from the
// folder opened; a file's stays unknown.
Error Identify(Platform& p, const std::string& path, FileIdentity* id);
// The folder at path, held open (OpenFolder without a parent).
Error Open(Platform& p, const std::string& path, std::unique_ptr<Folder>* folder);

}  // namespace testfs
