// Users for the tests on POSIX systems.
#include <unistd.h>

#include "testing/users.h"

bool RunningAsRoot() { return ::geteuid() == 0; }

bool GiveAway(const std::string& path, unsigned uid) {
  return ::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1)) == 0;
}
