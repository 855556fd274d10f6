// Reading a shot's "source resolution" metadata value, written as
// <width>x<height>, into the width and height texts of a take.
#pragma once

#include <string>

#include "platform/platform.h"

// On success stores both parts exactly as written (a part "+0720" stays
// "+0720") and returns true. Otherwise shows a notice that says which part
// is wrong, leaves both texts empty and returns false; the run goes on.
bool parseSourceResolution(Platform& platform, const std::string& value, std::string* width,
                           std::string* height);
