// The conversion run: from the export named on the command line to the
// import file in the upload folder, shown in the file manager.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

// Runs the whole job for args[1], the one export of the command line, and
// shows its import file in the file manager. A failure comes back once
// everything the run changed is undone, as the notice to tell the operator.
Error convertXML(Platform& platform, const std::vector<std::string>& args);

// The same run for the export that argument names. The file manager shows
// the import file only when reveal says so: after several exports the
// operator gets one window, not one per export. Once the import file is in
// place, *importPath (when given) names it.
Error convertExport(Platform& platform, const std::string& argument, bool reveal,
                    std::string* importPath);

// The longest part of text, cut at a blank, that names an existing entry
// (file or folder); empty when there is none.
std::string findValidPath(Platform& platform, const std::string& text);

// Starts the file manager showing the file at path; does not wait for it.
Error openDir(Platform& platform, const std::string& path);

// The folder name used when the export names no timeline: YYYYMMDD-HHMM.
std::string dateTimeName(const LocalTime& now);
