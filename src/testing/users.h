// Who the tests run as, and giving a file to another user: for the checks
// of whose files the program trusts. POSIX only; elsewhere nobody is root.
#pragma once

#include <string>

// True when the tests run with root's rights.
bool RunningAsRoot();

// Makes the user with id uid the owner of the file at path (no link
// followed); false where that cannot be done.
bool GiveAway(const std::string& path, unsigned uid);
