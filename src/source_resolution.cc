// The "source resolution" metadata value.
#include "source_resolution.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/strconv.h"
#include "notice.h"

namespace {

// Splits at every lower-case "x", so "1x2x3" gives three parts and "" one.
std::vector<std::string_view> SplitAtX(std::string_view value) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t x = value.find('x'); x != std::string_view::npos; x = value.find('x', start)) {
    parts.push_back(value.substr(start, x - start));
    start = x + 1;
  }
  parts.push_back(value.substr(start));
  return parts;
}

}  // namespace

bool parseSourceResolution(Platform& platform, const std::string& value, std::string* width,
                           std::string* height) {
  width->clear();
  height->clear();
  const std::vector<std::string_view> parts = SplitAtX(value);
  if (parts.size() != 2) {
    message(platform, "Invalid Resolution",
            "Source Resolution has invalid format.\n\nRequired: <width>x<height> (got: %s)", value);
    return false;
  }
  // Only checked: the parts are carried over as written, not re-formatted.
  int64_t number;
  if (Error err = ParseInt(parts[0], &number)) {
    message(platform, "Invalid Width", "Could not parse source width: %s", err.text());
    return false;
  }
  if (Error err = ParseInt(parts[1], &number)) {
    message(platform, "Invalid Height", "Could not parse source height: %s", err.text());
    return false;
  }
  width->assign(parts[0]);
  height->assign(parts[1]);
  return true;
}
