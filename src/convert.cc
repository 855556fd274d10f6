// The conversion run.
#include "convert.h"

#include "notice.h"

void convertXML(Platform& platform, const std::vector<std::string>& args) {
  (void)args;
  message(platform, "Error", "The conversion is not built yet.");
  platform.Exit(1);
}
