// Users for the tests on Windows: files are not given away here.
#include "testing/users.h"

bool RunningAsRoot() { return false; }

bool GiveAway(const std::string&, unsigned) { return false; }
