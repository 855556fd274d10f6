// What an operator would check after a run: every file in a tree with its
// contents, so that a test can show that nothing was lost or duplicated and
// that no temporary file was left behind.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

// A path of the tests (UTF-8, native form) as std::filesystem takes it; on
// Windows in the extended form, so any length works.
std::filesystem::path FsPath(const std::string& utf8);

// How many entries the folder holds, of any kind.
size_t EntriesIn(const std::string& folder);

// Every regular file below root: its path relative to root (with "/"), and
// its contents.
std::map<std::string, std::string> FilesIn(const std::string& root);

// The contents of the files below root that are not import or export files
// (".xml"), as a multiset: equal before and after a run when no media file
// was lost or duplicated, wherever each one ended up.
std::multiset<std::string> MediaContents(const std::string& root);

// The names below root that the program gives its temporary and set-aside
// files.
std::set<std::string> LeftoversIn(const std::string& root);
