#include "palvo4/encode.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include "palvo4/xml_writer.h"

namespace palvo4 {
namespace {

// Fields that are omitted when empty: zero, and for reals also negative zero,
// count as empty; NaN does not.
void optionalText(XmlWriter& w, std::string_view name, const std::string& value) {
  if (!value.empty()) w.textElement(name, value);
}

template <typename Number>
void optionalNumber(XmlWriter& w, std::string_view name, Number value) {
  if (value != 0) w.numberElement(name, value);
}

void writeQCReport(XmlWriter& w, const QCReport& report) {
  w.beginStartTag("note");
  w.attribute("qc_number", report.Number);
  w.finishStartTag();
  optionalText(w, "text", report.Text);
  optionalText(w, "tc_start", report.TimecodeStart);
  optionalText(w, "tc_end", report.TimecodeEnd);
  w.endTag("note");
}

void writeShotDate(XmlWriter& w, const ShotDate& date) {
  w.beginStartTag("shot_date");
  if (!date.Type.empty()) w.attribute("type", date.Type);
  w.finishStartTag();
  w.text(date.Date);
  w.endTag("shot_date");
}

void writeTransfer(XmlWriter& w, const Transfer& transfer) {
  w.startTag("transfer");
  optionalText(w, "system", transfer.System);
  // The operator's wrapper and name are written even without a name.
  w.startTag("operator");
  w.textElement("name", transfer.Operator);
  w.endTag("operator");
  w.endTag("transfer");
}

void writeTake(XmlWriter& w, const Take& take) {
  w.beginStartTag("take");
  if (!take.Scene.empty()) w.attribute("scene_name", take.Scene);
  if (!take.Take.empty()) w.attribute("name", take.Take);
  if (take.Selected != 0) w.attribute("selected", take.Selected);
  w.finishStartTag();
  optionalText(w, "thumbnail", take.Thumbnail);
  w.textElement("preview_file", take.FilePath);
  optionalNumber(w, "preview_bitrate", take.Bitrate);
  optionalNumber(w, "preview_size", take.Size);
  optionalText(w, "preview_md5hash", take.MD5);
  optionalText(w, "source_format", take.SourceFormat);
  optionalText(w, "source_width", take.SourceWidth);
  optionalText(w, "source_height", take.SourceHeight);
  optionalText(w, "unique_id", take.UniqueID);
  optionalText(w, "filename", take.Filename);
  optionalText(w, "clipname", take.Clipname);
  optionalNumber(w, "playrate", take.Playrate);
  optionalText(w, "camera", take.Camera);
  optionalText(w, "camroll", take.CameraRoll);
  optionalText(w, "shot", take.Shot);
  writeShotDate(w, take.ShotDate);
  optionalText(w, "tc_start", take.TimecodeStart);
  optionalNumber(w, "frames", take.Frames);
  optionalNumber(w, "framerate", take.Framerate);
  optionalNumber(w, "sound_sync", take.SoundSync);
  optionalNumber(w, "rating", take.Rating);
  // A take without notes still holds an empty notes element.
  w.startTag("notes");
  for (const QCReport& report : take.QCReports) writeQCReport(w, report);
  w.endTag("notes");
  writeTransfer(w, take.Transfer);
  w.endTag("take");
}

void writeReel(XmlWriter& w, const Reel& reel) {
  w.beginStartTag("reel");
  w.attribute("name", reel.Name);
  w.finishStartTag();
  optionalText(w, "thumbnail", reel.Thumbnail);
  w.startTag("takes");
  for (const Take& take : reel.Takes) {
    writeTake(w, take);
    w.mayCut();
  }
  w.endTag("takes");
  w.endTag("reel");
}

void writeTask(XmlWriter& w, const Task& task) {
  w.beginStartTag("task");
  w.attribute("name", task.Name);
  w.attribute("type", task.Type);
  w.finishStartTag();
  optionalText(w, "thumbnail", task.Thumbnail);
  w.startTag("reels");
  for (const Reel& reel : task.Reels) writeReel(w, reel);
  w.endTag("reels");
  w.endTag("task");
}

void writeProject(XmlWriter& w, const Project& project) {
  w.beginStartTag("project");
  w.attribute("name", project.Name);
  w.finishStartTag();
  optionalText(w, "thumbnail", project.Thumbnail);
  optionalText(w, "production", project.Production);
  optionalText(w, "producer", project.Producer);
  optionalText(w, "director", project.Director);
  optionalText(w, "writer", project.Writer);
  optionalText(w, "dop", project.DOP);
  optionalText(w, "editing", project.Editing);
  optionalText(w, "projectmanager", project.ProjectManager);
  optionalText(w, "shooting", project.Shooting);
  optionalText(w, "locations", project.Locations);
  optionalText(w, "materials", project.Materials);
  optionalText(w, "dailies", project.Dailies);
  optionalText(w, "runtime", project.Runtime);
  w.startTag("tasks");
  for (const Task& task : project.Tasks) writeTask(w, task);
  w.endTag("tasks");
  w.endTag("project");
}

void writeDocument(XmlWriter& w, const Data& data) {
  // The root keeps its fixed name whatever XMLName holds.
  w.beginStartTag("palvoimport");
  w.attribute("xmlversion", data.Version);
  w.finishStartTag();
  writeProject(w, data.Project);
  optionalText(w, "token", data.Token);
  w.endTag("palvoimport");
}

}  // namespace

Error encodeImportXML(const Data& data, std::string* out) {
  out->clear();
  XmlWriter w(out);
  writeDocument(w, data);
  return Error();
}

Error encodeImportXML(const Data& data, const std::function<void(std::string_view)>& put) {
  std::string part;
  XmlWriter w(&part, &put, kImportPartSize);
  writeDocument(w, data);
  put(part);
  return Error();
}

}  // namespace palvo4
