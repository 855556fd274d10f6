// The conversion run: from the export named on the command line to the
// import file in the upload folder, shown in the file manager.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "platform/platform.h"

// Runs the whole job for args[1]. Returns only after a complete success;
// every reported failure ends the process with code 1.
void convertXML(Platform& platform, const std::vector<std::string>& args);
