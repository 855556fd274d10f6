// Import document assembly.
#include "assemble.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "base/strconv.h"
#include "base/unicode_lower.h"
#include "source_resolution.h"

namespace {

struct ProjectField {
  std::string_view key;
  std::string palvo4::Project::*field;
};

constexpr ProjectField kProjectFields[] = {
    {"company", &palvo4::Project::Production},
    {"producer", &palvo4::Project::Producer},
    {"director", &palvo4::Project::Director},
    {"writer", &palvo4::Project::Writer},
    {"dop", &palvo4::Project::DOP},
    {"editing", &palvo4::Project::Editing},
    {"project manager", &palvo4::Project::ProjectManager},
    {"locations", &palvo4::Project::Locations},
    {"materials", &palvo4::Project::Materials},
    {"runtime", &palvo4::Project::Runtime},
};

struct TakeField {
  std::string_view key;
  std::string palvo4::Take::*field;
};

constexpr TakeField kTakeFields[] = {
    {"shot", &palvo4::Take::Shot},
    {"camera", &palvo4::Take::Camera},
    {"source format", &palvo4::Take::SourceFormat},
    {"source filename", &palvo4::Take::Filename},
};

// Metadata without a place in the document, so the operator sees what was
// not carried over. The key keeps the letter case of the export. The line is
// built in *line, which keeps its room from one line to the next.
void PrintUnmapped(Platform& platform, std::string_view label, const torvane::MetadataItem& item,
                   std::string* line) {
  line->assign(label);
  *line += ' ';
  *line += item.Key;
  *line += ' ';
  *line += item.Value;
  *line += '\n';
  platform.WriteStdout(*line);
}

// Fills the project fields and returns the operator name ("dit"). Later
// items overwrite earlier ones.
std::string ApplyProjectMetadata(Platform& platform,
                                 const std::vector<torvane::MetadataItem>& items,
                                 palvo4::Project* project) {
  std::string operator_name;
  std::string line;
  for (const torvane::MetadataItem& item : items) {
    const std::string key = LowerUnicode(item.Key);
    if (key == "dit") {
      operator_name = item.Value;
      continue;
    }
    bool placed = false;
    for (const ProjectField& row : kProjectFields) {
      if (key == row.key) {
        project->*row.field = item.Value;
        placed = true;
        break;
      }
    }
    if (!placed) PrintUnmapped(platform, "PROJECT DATA", item, &line);
  }
  return operator_name;
}

void ApplyShotMetadata(Platform& platform, const std::vector<torvane::MetadataItem>& items,
                       palvo4::Take* take, std::string* line) {
  for (const torvane::MetadataItem& item : items) {
    const std::string key = LowerUnicode(item.Key);
    if (key == "shot date") {
      take->ShotDate.Date = item.Value;
      // Not `= "s"`: g++ 12 at -O3 gives a false -Wrestrict warning on it.
      take->ShotDate.Type.assign(1, 's');
      continue;
    }
    if (key == "source resolution") {
      std::string width, height;
      if (parseSourceResolution(platform, std::string(item.Value), &width, &height)) {
        take->SourceWidth = std::move(width);
        take->SourceHeight = std::move(height);
      }
      continue;
    }
    bool placed = false;
    for (const TakeField& row : kTakeFields) {
      if (key == row.key) {
        take->*row.field = item.Value;
        placed = true;
        break;
      }
    }
    if (!placed) PrintUnmapped(platform, "SHOT DATA", item, line);
  }
}

// The shot is used up: its lists go once the take is built.
palvo4::Take BuildTake(Platform& platform, const torvane::Data& data, TorvaneShot&& shot,
                       const std::string& operator_name, const std::string& system,
                       std::string* line) {
  torvane::SourceShot& source = shot.SourceShot;
  palvo4::Take take;
  take.Scene = source.Scene;
  take.Take = source.Take;
  take.FilePath = std::move(shot.Filename);
  // The rendered files all run at the render's rate, whatever rate a shot
  // was recorded at.
  take.Framerate = data.Render.Shot.FPS;
  AppendInt(&take.SourceWidth, source.Size.Width);
  AppendInt(&take.SourceHeight, source.Size.Height);
  take.CameraRoll = source.ReelID;
  take.Transfer.System = system;
  take.Transfer.Operator = operator_name;
  ApplyShotMetadata(platform, source.Metadata, &take, line);
  std::vector<torvane::Note>& notes = source.Notes.Notes;
  take.QCReports.reserve(notes.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    palvo4::QCReport report;
    report.Number = static_cast<int64_t>(i);
    report.Text = notes[i].Text;
    take.QCReports.push_back(std::move(report));
  }
  // Freed now rather than with the whole list of shots, so that the takes
  // still to come reuse the memory (peak 5 MiB lower at 10,000 shots).
  std::vector<torvane::Note>().swap(notes);
  std::vector<torvane::MetadataItem>().swap(source.Metadata);
  return take;
}

}  // namespace

palvo4::Data assembleImport(Platform& platform, const torvane::Data& data,
                            std::vector<TorvaneShot> shots) {
  palvo4::Data import;
  import.Version = "1.0";
  palvo4::Project& project = import.Project;
  project.Name = data.Project;
  const std::string operator_name = ApplyProjectMetadata(platform, data.Metadata, &project);

  palvo4::Reel reel;
  // As written: the upload folder's sanitised form loses characters the
  // reviewers should still see.
  reel.Name = data.Render.Shot.Timeline;
  reel.Takes.reserve(shots.size());
  const std::string system = "TORVANE " + std::string(data.Version);
  std::string line;
  for (TorvaneShot& shot : shots) {
    reel.Takes.push_back(BuildTake(platform, data, std::move(shot), operator_name, system, &line));
  }
  palvo4::Task task;
  task.Name = "DAILIES";
  task.Type = 1;
  task.Reels.push_back(std::move(reel));
  project.Tasks.push_back(std::move(task));
  return import;
}
