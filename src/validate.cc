// Export validation.
#include "validate.h"

#include "base/strconv.h"
#include "progress.h"

namespace {

// The media file at path, through its folder where the run holds them: the
// folder checked is the folder the move goes through.
Error LookAt(Platform& platform, Folders* folders, const std::string& path,
             FileIdentity* identity) {
  if (folders == nullptr) return platform.Look(nullptr, path, identity, LookFor::kMedia);
  const Folder* folder = nullptr;
  std::string name;
  if (Error err = folders->Reach(path, &folder, &name)) return err;
  // A path that ends in its folder names no file in it: looked at whole.
  if (name.empty() || name == "." || name == "..") {
    return platform.Look(nullptr, path, identity, LookFor::kMedia);
  }
  return platform.Look(folder, name, identity, LookFor::kMedia);
}

}  // namespace

std::vector<std::string> validateTorvane2Palvo(const torvane::Data& data, Platform& platform,
                                               std::vector<FileIdentity>* looked,
                                               Folders* folders) {
  std::vector<std::string> issues;
  // Empty means zero length: a name made of blanks is a name.
  if (data.Project.empty()) issues.push_back("TORVANE Project name can not be empty");
  const torvane::Shot& shot = data.Render.Shot;
  if (shot.Timeline.empty()) issues.push_back("TORVANE Timeline name can not be empty");
  if (shot.SourceShots.empty()) issues.push_back("No TORVANE Source Shots found in data");
  Progress progress(platform, "Checking media files", shot.SourceShots.size());
  if (looked != nullptr) looked->assign(shot.SourceShots.size(), FileIdentity());
  uint64_t checked = 0;
  for (const torvane::SourceShot& source : shot.SourceShots) {
    if (platform.Interrupted()) break;
    // The path as the export writes it, so the operator can find it there.
    const std::string path(source.OutputFile);
    FileIdentity identity;
    // Only a file the system says is not there is missing; one whose
    // status cannot be read otherwise is left to the move to tell, with
    // what the lstat gave of it.
    if (Error err = LookAt(platform, folders, path, &identity); err.not_found()) {
      issues.push_back("Could not find file from Source Shots: " + path);
    }
    if (looked != nullptr) (*looked)[checked] = identity;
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
