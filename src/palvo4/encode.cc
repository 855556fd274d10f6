/*
 * Writes an import document as XML by walking the data from project through tasks and reels down
 * to takes and their notes. Each level opens its element, sets the attributes, writes its own
 * fields, and calls the function for the level below before closing. The order of the calls is the
 * order of the elements in the output. Both encodeImportXML overloads share this walk and differ
 * only in where the text goes: into one string, or in parts to a callback.
 */
#include "palvo4/encode.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include "palvo4/xml_writer.h"

namespace palvo4 {
namespace {

// Fields that are omitted when empty: zero, and for reals also negative zero,
// count as empty; NaN does not.
void OptionalText(XmlWriter& w, std::string_view name, const std::string& value) {
  if (!value.empty()) w.TextElement(name, value);
}

template <typename Number>
void OptionalNumber(XmlWriter& w, std::string_view name, Number value) {
  if (value != 0) w.NumberElement(name, value);
}

void WriteQCReport(XmlWriter& w, const QCReport& report) {
  w.BeginStartTag("note");
  // The number is written even when it is zero, unlike the optional texts below.
  w.Attribute("qc_number", report.Number);
  w.FinishStartTag();
  OptionalText(w, "text", report.Text);
  OptionalText(w, "tc_start", report.TimecodeStart);
  OptionalText(w, "tc_end", report.TimecodeEnd);
  w.EndTag("note");
}

// The element is written for every take, even when both date and type are empty; only the type
// attribute is left out.
void WriteShotDate(XmlWriter& w, const ShotDate& date) {
  w.BeginStartTag("shot_date");
  if (!date.Type.empty()) w.Attribute("type", date.Type);
  w.FinishStartTag();
  w.Text(date.Date);
  w.EndTag("shot_date");
}

void WriteTransfer(XmlWriter& w, const Transfer& transfer) {
  w.StartTag("transfer");
  OptionalText(w, "system", transfer.System);
  // The operator's wrapper and name are written even without a name.
  w.StartTag("operator");
  w.TextElement("name", transfer.Operator);
  w.EndTag("operator");
  w.EndTag("transfer");
}

// Attributes belong to the start tag, so they must all come before FinishStartTag and the child
// elements after it.
void WriteTake(XmlWriter& w, const Take& take) {
  w.BeginStartTag("take");
  if (!take.Scene.empty()) w.Attribute("scene_name", take.Scene);
  if (!take.Take.empty()) w.Attribute("name", take.Take);
  // Tested by hand because OptionalNumber writes an element, not an attribute.
  if (take.Selected != 0) w.Attribute("selected", take.Selected);
  w.FinishStartTag();
  OptionalText(w, "thumbnail", take.Thumbnail);
  // Written without a test for emptiness, so each take has a preview_file element, if need be an
  // empty one.
  w.TextElement("preview_file", take.FilePath);
  OptionalNumber(w, "preview_bitrate", take.Bitrate);
  OptionalNumber(w, "preview_size", take.Size);
  OptionalText(w, "preview_md5hash", take.MD5);
  OptionalText(w, "source_format", take.SourceFormat);
  // Width and height are texts here, so a value of "0" is written, whereas a zero in a number
  // field such as preview_size is dropped.
  OptionalText(w, "source_width", take.SourceWidth);
  OptionalText(w, "source_height", take.SourceHeight);
  OptionalText(w, "unique_id", take.UniqueID);
  OptionalText(w, "filename", take.Filename);
  OptionalText(w, "clipname", take.Clipname);
  OptionalNumber(w, "playrate", take.Playrate);
  OptionalText(w, "camera", take.Camera);
  OptionalText(w, "camroll", take.CameraRoll);
  OptionalText(w, "shot", take.Shot);
  WriteShotDate(w, take.ShotDate);
  OptionalText(w, "tc_start", take.TimecodeStart);
  OptionalNumber(w, "frames", take.Frames);
  OptionalNumber(w, "framerate", take.Framerate);
  OptionalNumber(w, "sound_sync", take.SoundSync);
  OptionalNumber(w, "rating", take.Rating);
  // A take without notes still holds an empty notes element.
  w.StartTag("notes");
  for (const QCReport& report : take.QCReports) WriteQCReport(w, report);
  w.EndTag("notes");
  WriteTransfer(w, take.Transfer);
  w.EndTag("take");
}

void WriteReel(XmlWriter& w, const Reel& reel) {
  w.BeginStartTag("reel");
  w.Attribute("name", reel.Name);
  w.FinishStartTag();
  OptionalText(w, "thumbnail", reel.Thumbnail);
  w.StartTag("takes");
  for (const Take& take : reel.Takes) {
    WriteTake(w, take);
    // Placed after the end tag of a take, so a cut allowed here falls between takes and never
    // inside one.
    w.MayCut();
  }
  w.EndTag("takes");
  w.EndTag("reel");
}

void WriteTask(XmlWriter& w, const Task& task) {
  w.BeginStartTag("task");
  w.Attribute("name", task.Name);
  w.Attribute("type", task.Type);
  w.FinishStartTag();
  OptionalText(w, "thumbnail", task.Thumbnail);
  // The wrapper is written even when the task has no reels, as are takes in a reel and tasks in a
  // project.
  w.StartTag("reels");
  for (const Reel& reel : task.Reels) WriteReel(w, reel);
  w.EndTag("reels");
  w.EndTag("task");
}

void WriteProject(XmlWriter& w, const Project& project) {
  w.BeginStartTag("project");
  w.Attribute("name", project.Name);
  w.FinishStartTag();
  OptionalText(w, "thumbnail", project.Thumbnail);
  OptionalText(w, "production", project.Production);
  OptionalText(w, "producer", project.Producer);
  OptionalText(w, "director", project.Director);
  OptionalText(w, "writer", project.Writer);
  OptionalText(w, "dop", project.DOP);
  OptionalText(w, "editing", project.Editing);
  OptionalText(w, "projectmanager", project.ProjectManager);
  OptionalText(w, "shooting", project.Shooting);
  OptionalText(w, "locations", project.Locations);
  OptionalText(w, "materials", project.Materials);
  OptionalText(w, "dailies", project.Dailies);
  OptionalText(w, "runtime", project.Runtime);
  w.StartTag("tasks");
  for (const Task& task : project.Tasks) WriteTask(w, task);
  w.EndTag("tasks");
  w.EndTag("project");
}

void WriteDocument(XmlWriter& w, const Data& data) {
  // The root keeps its fixed name whatever XMLName holds.
  w.BeginStartTag("palvoimport");
  w.Attribute("xmlversion", data.Version);
  w.FinishStartTag();
  WriteProject(w, data.Project);
  // The token follows the project as its sibling under the root, and is left out when empty.
  OptionalText(w, "token", data.Token);
  w.EndTag("palvoimport");
}

}  // namespace

Error encodeImportXML(const Data& data, std::string* out) {
  // Whatever the string held before is dropped, so a caller can reuse it.
  out->clear();
  XmlWriter w(out);
  WriteDocument(w, data);
  return Error();
}

// Hands the document to put in parts, to be joined in the order of the calls. put returns nothing
// and the Error here is always empty, so a caller whose writes can fail must keep note of that
// itself.
Error encodeImportXML(const Data& data, const std::function<void(std::string_view)>& put) {
  std::string part;
  XmlWriter w(&part, &put, kImportPartSize);
  WriteDocument(w, data);
  // Passes on what is still in part once the document is finished. Without this call the end of
  // the document would be lost, and a document that was never cut would not reach put at all.
  put(part);
  return Error();
}

}  // namespace palvo4
