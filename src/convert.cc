// The conversion run. The order of its effects on disk is part of its
// contract: upload folder created and locked, an earlier stopped run put
// right, older import file set aside, export validated, media moved,
// import file written and put in place, set-aside files removed, file
// manager started. Until the import file is in place a failure undoes all.
#include "convert.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string_view>

#include "journal.h"
#include "notice.h"
#include "palvo4/encode.h"
#include "progress.h"
#include "recover.h"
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

namespace {

// The commit point: once the complete import file and the moves before it
// are on the disk, the journal says so, and from then on the run is
// finished rather than undone, here and by the next run after a power cut.
// The older import file stays aside until the new one is in place.
void commit(Platform& platform, const std::string& folder, const std::string& temp,
            const std::string& path, UndoList& undo) {
  Error err;
  if (undo.journal != nullptr) {
    err = platform.SyncFolder(folder);
    if (!err) err = undo.journal->Append(JournalRecord({JournalStep::kCommit, temp, path, {}}));
    if (!err) err = undo.journal->Sync();
  }
  // The last moment at which stopping leaves no import file behind.
  if (!err && platform.Interrupted()) {
    (void)platform.RemoveFile(temp);
    interruptRun(platform, undo);
  }
  if (!err) err = platform.PlaceFile(temp, path);
  if (err) {
    (void)platform.RemoveFile(temp);
    failRun(platform, undo, "", err.text());
  }
}

}  // namespace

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

  // One run at a time in an upload folder: two would take each other's
  // files for earlier copies. Where no journal can be kept (a read-only
  // folder, a full disk), the run goes on without one.
  std::unique_ptr<Journal> journal;
  {
    std::string earlier;
    const Error locked = platform.LockJournal(uploadFolder, &journal, &earlier);
    if (locked.busy()) {
      message(platform, "Error", "Another conversion is running in %s.", uploadFolder);
      platform.Exit(1);
    }
    if (locked) {
      journal.reset();
    } else if (!earlier.empty()) {
      recoverEarlierRun(platform, uploadFolder, *journal, earlier);
    }
  }

  // "<project>_<folder>.xml", made safe as a whole: the sanitiser turns the
  // "_" into "-" too.
  const std::string importName = ImportFileName(data.Project, folderName);
  const std::string importPath = JoinPath(platform, uploadFolder, importName);
  const std::string tempPath = importTempPath(platform, uploadFolder);
  // Until the import file is in place every step of the run is undone on a
  // failure: the older import file, set aside rather than removed, gets its
  // name back, and the media go back to their render folders.
  UndoList undo;
  undo.journal = journal.get();
  const size_t mediaFiles = data.Render.Shot.SourceShots.size();
  stopIfAsked(undo);
  Error encoded;
  Error written;
  try {
    if (pathExists(platform, importPath)) {
      checkRollback(platform, setAsideForRun(platform, importPath, "remove", &undo), undo);
    }
    const palvo4::Data import = torvane2palvo(platform, std::move(data), uploadFolder,
                                              SplitPath(platform, importPath).base, &undo);
    // The document goes to the file as it is encoded, part by part, so that
    // it never takes memory as a whole. The one large file a run writes: an
    // operator at a terminal sees it grow.
    Progress writing(platform, "Writing the import file", 0);
    written = platform.WriteTemp(
        tempPath, importPath,
        [&](FileSink& file) {
          encoded = palvo4::encodeImportXML(import,
                                            [&file](std::string_view part) { file.Append(part); });
          return encoded;
        },
        [&writing](uint64_t bytes) { writing.Tick(bytes); });
    if (encoded) failRun(platform, undo, "Could Not Create PALVO4 XML", encoded.text());
    if (written.interrupted()) interruptRun(platform, undo);
    checkRollback(platform, written, undo);
    commit(platform, uploadFolder, tempPath, importPath, undo);
  } catch (const std::bad_alloc&) {
    // Before the import file is in place: everything goes back.
    (void)platform.RemoveFile(tempPath);
    failRun(platform, undo, "Error", "Out of memory.");
  }
  // The import file is in place: the run is done, whatever the clearing up
  // meets. What it leaves, the next run clears from the journal.
  try {
    settle(platform, &undo);
    if (journal) (void)journal->Remove();
  } catch (const std::bad_alloc&) {
  }
  (void)openDir(platform, importPath);
  TellRunDone(platform, mediaFiles, uploadFolder, importName);
}
