// Removes a folder with everything in it, read-only files included, for the
// clean-up of test folders of any path length.
#pragma once

#include <string>

void RemoveTree(const std::string& path);
