// The conversion run. The order of its effects on disk is part of its
// contract: upload folder created, older import file removed, export
// validated, media moved, import file written, file manager started.
#include "convert.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string_view>

#include "notice.h"
#include "palvo4/encode.h"
#include "progress.h"
#include "sanitize.h"
#include "torvane/decode.h"
#include "torvane2palvo.h"

std::string findValidPath(Platform& platform, const std::string& text) {
  // Candidates end before each blank, the whole text first.
  size_t end = text.size();
  for (;;) {
    std::string candidate = text.substr(0, end);
    if (!platform.Stat(candidate)) return candidate;
    if (end == 0) return std::string();
    size_t blank = text.rfind(' ', end - 1);
    if (blank == std::string::npos) return std::string();
    end = blank;
  }
}

Error openDir(Platform& platform, const std::string& path) { return platform.RevealFile(path); }

std::string dateTimeName(const LocalTime& now) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d", now.year % 10000, now.month % 100,
                now.day % 100, now.hour % 100, now.minute % 100);
  return buf;
}

void convertXML(Platform& platform, const std::vector<std::string>& args) {
  // Until the first move a request to stop ends the run at once; from then
  // on the relocation takes it, and the write of the import file.
  const auto stopIfAsked = [&platform](const UndoList& undo) {
    if (platform.Interrupted()) interruptRun(platform, undo);
  };
  const std::string& argument = args[1];
  const std::string exportPath = findValidPath(platform, argument);
  if (exportPath.empty()) {
    message(platform, "Error", "Could not find TORVANE XML path in arguments.\n\n%s", argument);
    platform.Exit(1);
  }

  torvane::Data data;
  {
    std::unique_ptr<FileBytes> file;
    check(platform, platform.MapFile(exportPath, &file), "Could not load TORVANE XML");
    stopIfAsked({});
    Error decoded = torvane::decodeExport(file->bytes(), &data,
                                          [&file](size_t offset) { file->Passed(offset); });
    // A file that could not be read to its end is the reason, whatever the
    // reading made of the bytes it had.
    check(platform, file->Finish(), "Could not load TORVANE XML");
    check(platform, decoded, "Could not read XML");
  }
  stopIfAsked({});

  // No name for the timeline's text: it lives only as long as data, which
  // the conversion takes over below.
  const std::string folderName =
      SanitizePath(data.Render.Shot.Timeline.empty() ? dateTimeName(platform.Now())
                                                     : std::string(data.Render.Shot.Timeline));
  const std::string uploadFolder =
      JoinPath(platform, JoinPath(platform, data.RenderPath, "PALVO4-UPLOAD"), folderName);
  check(platform, platform.MakeDirs(uploadFolder), "Could not create target directory");

  // "<project>_<folder>.xml", made safe as a whole: the sanitiser turns the
  // "_" into "-" too.
  const std::string importName =
      SanitizePath(std::string(data.Project) + "_" + folderName + ".xml");
  const std::string importPath = JoinPath(platform, uploadFolder, importName);
  // An older import file is set aside rather than removed: it gets its name
  // back when the run ends before every media file has been moved, as a
  // second run of the same export does (its media were moved by the first).
  UndoList undo;
  const size_t mediaFiles = data.Render.Shot.SourceShots.size();
  stopIfAsked(undo);
  Error encoded;
  Error written;
  try {
    if (pathExists(platform, importPath)) {
      UndoAction action{std::string(), importPath, true};
      check(platform, platform.SetAside(importPath, "remove", &action.newPath));
      undo.push_back(std::move(action));
    }
    const palvo4::Data import = torvane2palvo(platform, std::move(data), uploadFolder,
                                              SplitPath(platform, importPath).base, &undo);
    // The document goes to the file as it is encoded, part by part, so that
    // it never takes memory as a whole.
    written = platform.WriteFileWith(importPath, [&](FileSink& file) {
      encoded =
          palvo4::encodeImportXML(import, [&file](std::string_view part) { file.Append(part); });
      return encoded;
    });
  } catch (const std::bad_alloc&) {
    // What was moved goes back first; once every move has been made the
    // list is empty and the media stay, as after any later failure.
    failRun(platform, undo, "Error", "Out of memory.");
  }
  check(platform, encoded, "Could Not Create PALVO4 XML");
  // Stopped while writing: the temporary file is gone, the media stay.
  if (written.interrupted()) interruptRun(platform, {});
  check(platform, written);
  (void)openDir(platform, importPath);
  TellRunDone(platform, mediaFiles, uploadFolder, importName);
}
