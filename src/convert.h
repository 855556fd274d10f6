// The conversion run: from the export named on the command line to the
// import file in the upload folder, shown in the file manager.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

// Runs the whole job for args[1]. Returns only after a complete success;
// every reported failure ends the process with code 1.
void convertXML(Platform& platform, const std::vector<std::string>& args);

// The longest part of text, cut at a blank, that names an existing entry
// (file or folder); empty when there is none.
std::string findValidPath(Platform& platform, const std::string& text);

// Starts the file manager showing the file at path; does not wait for it.
Error openDir(Platform& platform, const std::string& path);

// The folder name used when the export names no timeline: YYYYMMDD-HHMM.
std::string dateTimeName(const LocalTime& now);
