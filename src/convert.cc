// The conversion run. The order of its effects on disk is part of its
// contract: upload folder created and locked, an earlier stopped run put
// right, older import file set aside, export validated, media moved,
// import file written and put in place, set-aside files removed, file
// manager started (or left to the caller, who shows one window for several
// exports). Until the import file is in place a failure undoes all.
#include "convert.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <new>
#include <string_view>

#include "base/utf8.h"
#include "notice.h"
#include "palvo4/encode.h"
#include "palvo4/escape.h"
#include "progress.h"
#include "sanitize.h"
#include "torvane/decode.h"
#include "torvane2palvo.h"
#include "transaction.h"

std::string findValidPath(Platform& platform, const std::string& text) {
  // Candidates end before each blank, the whole text first.
  size_t end = text.size();
  for (;;) {
    std::string candidate = text.substr(0, end);
    FileIdentity identity;
    if (!platform.Look(nullptr, candidate, &identity, LookFor::kMedia)) return candidate;
    if (end == 0) return std::string();
    size_t blank = text.rfind(' ', end - 1);
    if (blank == std::string::npos) return std::string();
    end = blank;
  }
}

Error openDir(Platform& platform, const std::string& path) { return RevealFile(platform, path); }

std::string dateTimeName(const LocalTime& now) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d", now.year % 10000, now.month % 100,
                now.day % 100, now.hour % 100, now.minute % 100);
  return buf;
}

namespace {

// A request to stop, taken between two stages of the run.
Error StopIfAsked(Platform& platform) {
  return platform.Interrupted() ? Error::Interrupted("Interrupted.").Titled("Error") : Error();
}

// The export named by the argument, read and decoded.
Error readExport(Platform& platform, const std::string& argument, torvane::Data* data) {
  const std::string exportPath = findValidPath(platform, argument);
  if (exportPath.empty()) {
    return Error::Failure(
               formatNotice("Could not find TORVANE XML path in arguments.\n\n%s", {argument}))
        .Titled("Error");
  }
  std::unique_ptr<FileBytes> file;
  if (Error err = platform.MapFile(nullptr, exportPath, &file)) {
    return std::move(err).Titled("Could not load TORVANE XML");
  }
  if (Error err = StopIfAsked(platform)) return err;
  // A large export takes a while to read: a request to stop is heard there
  // too.
  Error decoded = torvane::decodeExport(file->bytes(), data, [&](size_t offset) {
    file->Passed(offset);
    return !platform.Interrupted();
  });
  // A file that could not be read to its end is the reason, whatever the
  // reading made of the bytes it had.
  if (Error err = file->Finish()) return std::move(err).Titled("Could not load TORVANE XML");
  if (decoded.interrupted()) return std::move(decoded).Titled("Error");
  if (decoded) return std::move(decoded).Titled("Could not read XML");
  return Error();
}

// The text of an attribute value as the import file's writer escapes it,
// read back: the references it writes, and numeric ones.
std::string Unescaped(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const size_t end = value[i] == '&' ? value.find(';', i) : std::string_view::npos;
    if (end == std::string_view::npos) {
      out += value[i];
      continue;
    }
    const std::string_view ref = value.substr(i + 1, end - i - 1);
    char32_t code = 0;
    if (ref == "amp") code = '&';
    if (ref == "lt") code = '<';
    if (ref == "gt") code = '>';
    if (ref == "quot") code = '"';
    if (ref == "apos") code = '\'';
    if (ref.starts_with('#')) {
      const bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      unsigned long n = 0;
      const auto result =
          std::from_chars(digits.data(), digits.data() + digits.size(), n, hex ? 16 : 10);
      if (result.ec == std::errc() && result.ptr == digits.data() + digits.size() &&
          n <= 0x10FFFF) {
        code = static_cast<char32_t>(n);
      }
    }
    if (code == 0) {
      out += value[i];
      continue;
    }
    AppendUtf8(code, &out);
    i = end;
  }
  return out;
}

// A timeline whose name gives the folder of another timeline (names that
// differ only in what the file-name rules leave out) would replace that
// timeline's import file and leave its media without one: refused, with
// both names, before anything is touched. The older import file's reel
// names its timeline; one that cannot be read or holds no reel is replaced
// as before.
Error RefuseOtherTimeline(Platform& platform, const Folder& upload, const std::string& importName,
                          std::string_view timeline, const std::string& folder) {
  // Only a file of the tool's own form, and only its head: the reel comes
  // after the project's fields. Where the system cannot map a file it is
  // read whole, so a very large one is left as it is.
  constexpr uint64_t kLargest = uint64_t{256} << 20;
  constexpr size_t kHead = size_t{1} << 20;
  FileIdentity looked;
  if (platform.Look(&upload, importName, &looked) || looked.size > kLargest) return Error();
  std::unique_ptr<FileBytes> file;
  if (platform.MapFile(&upload, importName, &file)) return Error();
  const std::string_view bytes = file->bytes().substr(0, kHead);
  constexpr std::string_view kReel = "<reel name=\"";
  const size_t start = bytes.starts_with("<palvoimport ") ? bytes.find(kReel) : bytes.npos;
  const size_t end = start == bytes.npos ? start : bytes.find('"', start + kReel.size());
  // A file that could not be read that far is left as it is.
  if (file->Finish() || end == bytes.npos) return Error();
  std::string ours;
  palvo4::AppendEscaped(&ours, timeline);
  const std::string_view theirs = bytes.substr(start + kReel.size(), end - start - kReel.size());
  if (theirs == ours) return Error();
  // The other name as the operator reads it: on one line, and not endless.
  std::string shown = Unescaped(theirs);
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  if (shown.size() > 200) {
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
    shown += "\u2026";
  }
  return Error::Failure(
             formatNotice("The upload folder %s holds the import file of the timeline \"%s\", and "
                          "this export's timeline \"%s\" gives the same folder. Nothing was "
                          "changed. Rename one of the timelines in TORVANE and export again, or "
                          "move the files of that folder away first.",
                          {folder, shown, timeline}))
      .Titled("Error");
}

// Everything the transaction rolls back on a failure: the older import file
// set aside, the export validated, the media moved, the import file written
// and put in place.
Error convertInTransaction(Platform& platform, Transaction& txn, torvane::Data data,
                           const std::string& importName) {
  if (Error err = StopIfAsked(platform)) return err;
  const std::string importPath = JoinPath(platform, txn.folder(), importName);
  FileIdentity older;
  if (Error err = platform.Look(&txn.upload(), importName, &older, LookFor::kMedia);
      !err || !err.not_found()) {
    if (Error err = RefuseOtherTimeline(platform, txn.upload(), importName,
                                        data.Render.Shot.Timeline, txn.folder())) {
      return err;
    }
    if (Error err = txn.SetAside(importName, "remove")) return err;
  }
  palvo4::Data import;
  if (Error err = torvane2palvo(platform, std::move(data), txn, importName, &import)) {
    return err;
  }
  // The document goes to the file as it is encoded, part by part, so that
  // it never takes memory as a whole. The one large file a run writes: an
  // operator at a terminal sees it grow.
  Error encoded;
  Progress writing(platform, "Writing the import file", 0);
  Error written = platform.WriteFile(
      txn.upload(), txn.names().Temp(), importPath,
      [&](FileSink& file) {
        encoded =
            palvo4::encodeImportXML(import, [&file](std::string_view part) { file.Append(part); });
        return encoded;
      },
      [&writing](uint64_t bytes) { writing.Tick(bytes); });
  if (encoded) return std::move(encoded).Titled("Could Not Create PALVO4 XML");
  if (written) return written;
  return txn.Commit(txn.names().Temp(), importName);
}

// A timeline or project whose name gives a folder or file a name that
// Windows keeps for a device: what to rename.
Error RefuseDeviceNames(const torvane::Data& data, const std::string& folderName,
                        const std::string& importName) {
  if (const std::string name = ReservedWindowsName(folderName); !name.empty()) {
    return Error::Failure(formatNotice("The timeline \"%s\" gives the upload folder the name %s, "
                                       "which Windows keeps for a device. Rename the timeline in "
                                       "TORVANE and export again.",
                                       {data.Render.Shot.Timeline, name}))
        .Titled("Error");
  }
  if (!ReservedWindowsName(importName).empty()) {
    return Error::Failure(formatNotice("The project \"%s\" gives the import file the name %s, "
                                       "which Windows keeps for a device. Rename the project in "
                                       "TORVANE and export again.",
                                       {data.Project, importName}))
        .Titled("Error");
  }
  return Error();
}

}  // namespace

Error convertXML(Platform& platform, const std::vector<std::string>& args) {
  return convertExport(platform, args[1], true, nullptr);
}

Error convertExport(Platform& platform, const std::string& argument, bool reveal,
                    std::string* importPath) {
  torvane::Data data;
  if (Error err = readExport(platform, argument, &data)) return err;
  if (Error err = StopIfAsked(platform)) return err;

  // No name for the timeline's text: it lives only as long as data, which
  // the conversion takes over below.
  const std::string folderName = data.Render.Shot.Timeline.empty()
                                     ? SanitizePath(dateTimeName(platform.Now()))
                                     : TimelineFolderName(data.Render.Shot.Timeline);
  // "<project>_<folder>.xml", made safe as a whole: the sanitiser turns the
  // "_" into "-" too.
  const std::string importName = ImportFileName(data.Project, folderName);
  // Windows takes a device name for the device, in any folder, and each
  // version of it fails differently: refused before any folder is made.
  if (platform.WindowsPaths()) {
    if (Error err = RefuseDeviceNames(data, folderName, importName)) return err;
  }
  // The render path is the operator's; every folder below it is the run's
  // own and never reached through a link.
  Transaction txn(platform, std::string(data.RenderPath),
                  JoinPath(platform, "PALVO4-UPLOAD", folderName));
  if (Error err = txn.MakeFolder()) {
    return txn.Fail(std::move(err).Titled("Could not create target directory"));
  }
  // An earlier run's journal is judged against this export's media files.
  const auto media = [&data](const std::function<void(std::string_view)>& each) {
    for (const torvane::SourceShot& source : data.Render.Shot.SourceShots) each(source.OutputFile);
  };
  if (Error err = txn.Begin(media)) return err;

  std::string importFile = JoinPath(platform, txn.folder(), importName);
  const size_t mediaFiles = data.Render.Shot.SourceShots.size();
  try {
    if (Error err = convertInTransaction(platform, txn, std::move(data), importName)) {
      return txn.Fail(std::move(err));
    }
  } catch (const std::bad_alloc&) {
    // Before the import file is in place: everything goes back.
    if (txn.opened()) (void)platform.Remove(txn.upload(), txn.names().Temp(), false);
    return txn.Fail(OutOfMemory());
  }
  // The import file is in place: the run is done, whatever the clearing up
  // meets. What it leaves, the next run clears from the journal.
  try {
    txn.Settle();
  } catch (const std::bad_alloc&) {
  }
  // The folder the run worked in was moved away or replaced meanwhile:
  // its path would show the operator something else.
  try {
    if (std::string gone = txn.UploadFolderGone(); !gone.empty()) {
      return Error::Failure(std::move(gone)).Titled("Error");
    }
  } catch (const std::bad_alloc&) {
  }
  if (reveal) (void)openDir(platform, importFile);
  TellRunDone(platform, mediaFiles, txn.folder(), importName);
  // Moved: past the commit point the run has succeeded, and a copy could
  // still find no memory.
  if (importPath != nullptr) *importPath = std::move(importFile);
  return Error();
}
