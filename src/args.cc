// The command line of torvane2palvo.
#include "args.h"

#include <new>

#include "base/strconv.h"
#include "base/unicode_lower.h"
#include "convert.h"
#include "notice.h"
#include "version.h"

const char* const kVersion = T2P_VERSION_TEXT;
const char* const kUsage = "usage: torvane2palvo.exe <torvane-xml-path>";

namespace {
// "/?" is how Windows users ask any console program for help.
const std::vector<std::string> kHelpWords = {"-h",      "help",     "-help",     "--help", "-v",
                                             "version", "-version", "--version", "/?"};

// Several exports, as Send To or a drop of several files hands them over:
// each is its own run, in the order given, with all that it would show
// alone but the file manager, which opens once, on the last import file
// written. A failed export is told before the next one starts, so that
// each notice stands next to the lines of its own run; only the summary
// goes back to the entry. A request to stop ends the run in progress as
// it would end alone, and starts no other.
Error convertExports(Platform& platform, const std::vector<std::string>& args) {
  const size_t exports = args.size() - 1;
  std::vector<size_t> missed;
  missed.reserve(exports);
  std::string lastImport;
  for (size_t i = 1; i < args.size(); ++i) {
    if (platform.Interrupted()) return Error::Interrupted("Interrupted.").Titled("Error");
    std::string importPath;
    Error outcome;
    try {
      outcome = convertExport(platform, args[i], false, &importPath);
    } catch (const std::bad_alloc&) {
      // The run has given everything back and its memory is free again: a
      // smaller export after it may well fit.
      outcome = OutOfMemory();
    }
    // What the export took goes back to the system before the next is
    // read: its blocks would not fit that export's pattern and would only
    // add to the peak.
    platform.ReleaseFreedMemory();
    if (outcome.interrupted()) return outcome;
    if (outcome) {
      // Among several, each notice says which export it is about first.
      (void)tellOutcome(platform, Error(outcome).Retold(args[i] + ":\n" + outcome.text()));
      missed.push_back(i);
    } else {
      lastImport = std::move(importPath);
    }
  }
  std::string summary = "Converted ";
  AppendUint(&summary, exports - missed.size());
  summary += " of ";
  AppendUint(&summary, exports);
  summary += " exports.";
  // The summary comes before the file manager's window, which would cover
  // its box.
  if (missed.empty()) {
    platform.PrintLine(summary);
    if (!lastImport.empty()) (void)openDir(platform, lastImport);
    return Error();
  }
  for (size_t i : missed) summary.append("\nNot converted: ").append(args[i]);
  message(platform, "Error", summary);
  if (!lastImport.empty()) (void)openDir(platform, lastImport);
  return Error::Told(std::move(summary)).Titled("Error");
}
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
    platform.WriteStdout(std::string(kUsage) + "\n");
    return Error();
  }
  if (args.size() < 2) return Error::Failure("No input file given.").Titled("Error");
  if (args.size() == 2) return convertXML(platform, args);
  // The tool has no options: among several arguments, one that reads like
  // an option was meant as one ("--dry-run"), and converting the others
  // would do what the operator asked not to. Nothing is converted.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with('-') && !stringsContains(kHelpWords, args[i])) {
      return Error::Failure(formatNotice("Unknown option: %s\n\n%s\nAn export whose name starts "
                                         "with \"-\" is named as ./%s.\n\nNo export was "
                                         "converted.",
                                         {args[i], kUsage, args[i]}))
          .Titled("Error");
    }
  }
  return convertExports(platform, args);
}
