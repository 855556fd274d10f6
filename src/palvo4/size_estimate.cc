#include "palvo4/size_estimate.h"

namespace palvo4 {
namespace {

// Markup around the texts, measured on documents as the program fills them
// and rounded up: a take with every element the conversion can fill (about
// 730 bytes), a note (about 120), and each level of the frame above the takes.
constexpr size_t kTakeMarkup = 768;
constexpr size_t kNoteMarkup = 128;
constexpr size_t kFrameMarkup = 1024;

size_t textSize(const Take& take) {
  size_t n = take.Thumbnail.size() + take.FilePath.size() + take.MD5.size() +
             take.SourceFormat.size() + take.SourceWidth.size() + take.SourceHeight.size() +
             take.Scene.size() + take.Take.size() + take.UniqueID.size() + take.Filename.size() +
             take.Clipname.size() + take.Camera.size() + take.CameraRoll.size() + take.Shot.size() +
             take.ShotDate.Date.size() + take.ShotDate.Type.size() + take.TimecodeStart.size() +
             take.Transfer.System.size() + take.Transfer.Operator.size();
  for (const QCReport& report : take.QCReports) {
    n += kNoteMarkup + report.Text.size() + report.TimecodeStart.size() + report.TimecodeEnd.size();
  }
  return n;
}

size_t textSize(const Project& p) {
  return p.Name.size() + p.Thumbnail.size() + p.Production.size() + p.Producer.size() +
         p.Director.size() + p.Writer.size() + p.DOP.size() + p.Editing.size() +
         p.ProjectManager.size() + p.Shooting.size() + p.Locations.size() + p.Materials.size() +
         p.Dailies.size() + p.Runtime.size();
}

}  // namespace

size_t estimateImportSize(const Data& data) {
  size_t n = kFrameMarkup + data.Version.size() + data.Token.size() + textSize(data.Project);
  for (const Task& task : data.Project.Tasks) {
    n += kFrameMarkup + task.Name.size() + task.Thumbnail.size();
    for (const Reel& reel : task.Reels) {
      n += kFrameMarkup + reel.Name.size() + reel.Thumbnail.size();
      for (const Take& take : reel.Takes) n += kTakeMarkup + textSize(take);
    }
  }
  // Escapes and replacement characters make some texts longer.
  return n + n / 16;
}

}  // namespace palvo4
