// Export validation.
#include "validate.h"

#include "base/strconv.h"
#include "progress.h"

std::vector<std::string> validateTorvane2Palvo(const torvane::Data& data, Platform& platform) {
  std::vector<std::string> issues;
  // Empty means zero length: a name made of blanks is a name.
  if (data.Project.empty()) issues.push_back("TORVANE Project name can not be empty");
  const torvane::Shot& shot = data.Render.Shot;
  if (shot.Timeline.empty()) issues.push_back("TORVANE Timeline name can not be empty");
  if (shot.SourceShots.empty()) issues.push_back("No TORVANE Source Shots found in data");
  Progress progress(platform, "Checking media files", shot.SourceShots.size());
  uint64_t checked = 0;
  for (const torvane::SourceShot& source : shot.SourceShots) {
    // The path as the export writes it, so the operator can find it there.
    const std::string path(source.OutputFile);
    if (!pathExists(platform, path)) {
      issues.push_back("Could not find file from Source Shots: " + path);
    }
    progress.Tick(++checked);
  }
  return issues;
}

std::string validationReport(const std::vector<std::string>& issues) {
  std::string report = "Could not validate TORVANE export, ";
  AppendUint(&report, issues.size());
  report += " issue(s) occurred:\n";
  for (const std::string& issue : issues) {
    report += "* ";
    report += issue;
    report += '\n';
  }
  return report;
}
