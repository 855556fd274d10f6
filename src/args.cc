// The command line of torvane2palvo.
#include "args.h"

#include "base/unicode_lower.h"
#include "convert.h"
#include "version.h"

const char* const kVersion = T2P_VERSION_TEXT;

namespace {
// "/?" is how Windows users ask any console program for help.
const std::vector<std::string> kHelpWords = {"-h",      "help",     "-help",     "--help", "-v",
                                             "version", "-version", "--version", "/?"};
}  // namespace

bool stringsContains(const std::vector<std::string>& list, std::string_view text) {
  const std::string lowered = LowerUnicode(text);
  for (const std::string& element : list) {
    if (LowerUnicode(element) == lowered) return true;
  }
  return false;
}

Error parseArgs(Platform& platform, const std::vector<std::string>& args) {
  if (args.size() == 2 && stringsContains(kHelpWords, args[1])) {
    platform.WriteStdout(std::string("version: ") + kVersion + "\n");
    platform.WriteStdout("usage: torvane2palvo.exe <torvane-xml-path>\n");
    return Error();
  }
  if (args.size() < 2) return Error::Failure("No input file given.").Titled("Error");
  return convertXML(platform, args);
}
