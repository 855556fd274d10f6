// The notices a run printed to standard error instead of showing them in a
// box (the end of a run the operator asked to stop), as the test platform
// saw them: each one write of "<title>\n<body>\n".
#pragma once

#include <string>
#include <vector>

#include "testing/fake_platform.h"

inline std::vector<Notice> PrintedNotices(const FakePlatform& fake) {
  std::vector<Notice> notices;
  for (const std::string& line : fake.err_lines) {
    const size_t feed = line.find('\n');
    if (feed != std::string::npos) notices.push_back({line.substr(0, feed), line.substr(feed + 1)});
  }
  return notices;
}
