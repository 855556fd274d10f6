// The checks an export must pass before any media file is touched, and the
// report that lists every problem found at once.
#pragma once

#include <string>
#include <vector>

#include "folders.h"
#include "platform/platform.h"
#include "torvane/records.h"

// The problems of the export, in a fixed order: project name, timeline name,
// source shots, then each missing media file. Empty when the export is valid.
// Shows nothing and changes nothing. Each media file takes one lstat, which
// fills looked, when given, with one identity per source shot, in order: what
// the move that follows will record of it (nothing where the lstat failed).
// A request to stop ends the checks early; the caller asks Interrupted().
// With folders, each media file is looked at through its folder, opened
// once and held there for the moves that follow.
std::vector<std::string> validateTorvane2Palvo(const torvane::Data& data, Platform& platform,
                                               std::vector<FileIdentity>* looked = nullptr,
                                               Folders* folders = nullptr);

// The notice text for a non-empty issue list: a heading with the count, then
// one "* <issue>" line per issue, every line ended by a line feed.
std::string validationReport(const std::vector<std::string>& issues);
