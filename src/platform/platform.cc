// Helpers over the platform interface shared by every system.
#include "platform/platform.h"

#include "platform/paths.h"

// --- The console ---------------------------------------------------------

void Platform::BlankProgress() {
  if (progress_.shown()) Write(Stream::kErr, progress_.Blank());
}

void Platform::FinishConsole() {
  // The flush comes first because writing held output blanks the progress line by itself, through
  // out_'s callback; the call after it covers a flush that had nothing to write.
  out_.Flush();
  BlankProgress();
}

void Platform::ShowNotice(std::string_view title, std::string_view body) {
  // The lines printed so far come first: on the console while the box is
  // up, and before the notice where it falls back to standard error.
  FinishConsole();
  if (!ShowBox(title, body)) PrintNotice(title, body);
}

void Platform::PrintNotice(std::string_view title, std::string_view body) {
  FinishConsole();
  std::string text;
  // The 2 is for the two line feeds. The notice goes out as a single Write.
  text.reserve(title.size() + body.size() + 2);
  text.append(title).append("\n").append(body).append("\n");
  Write(Stream::kErr, text);
}

void Platform::PrintLine(std::string_view line) {
  FinishConsole();
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).append("\n");
  Write(Stream::kErr, text);
}

void Platform::WriteStdout(std::string_view bytes) {
  out_.Append(bytes);
  // With hold_stdout_ false the bytes pass through the same buffer but leave it at once, so the
  // progress line is still blanked first.
  if (!hold_stdout_) out_.Flush();
}

void Platform::FlushStdout() { out_.Flush(); }

void Platform::ShowProgress(std::string_view text) {
  if (!StderrIsTerminal()) return;
  Write(Stream::kErr, progress_.Show(text));
}

Error RevealFile(Platform& platform, const std::string& path) {
  const Command command = RevealCommand(platform.WindowsPaths(), path);
  return platform.StartProcess(command.program, command.args);
}

Error WriteInterrupted(const std::string& path) {
  return Error::Interrupted("write " + path + ": interrupted");
}

namespace {

// Holds references to the path and both callbacks, so it must not outlive the ProduceInChunks call
// that made it. Once error is set, later appends write nothing.
class ChunkedSink final : public FileSink {
 public:
  ChunkedSink(Platform& platform, const std::string& path,
              const std::function<Error(std::string_view)>& write,
              const std::function<void(uint64_t)>& progress)
      : platform_(platform), path_(path), write_(write), progress_(progress) {}

  void Append(std::string_view bytes) override {
    static constexpr size_t kChunk = size_t{4} << 20;
    // An append of 10 MiB goes out as 4, 4 and 2 MiB, since substr cuts the last chunk at the end.
    // An empty append never enters the loop, yet still reports progress.
    for (size_t at = 0; !error && at < bytes.size(); at += kChunk) {
      error = platform_.Interrupted() ? WriteInterrupted(path_) : write_(bytes.substr(at, kChunk));
    }
    // After a failure the count stays at the last append that was written whole, even if some
    // chunks of this one went out.
    if (error) return;
    written_ += bytes.size();
    if (progress_) progress_(written_);
  }

  Error error;

 private:
  Platform& platform_;
  uint64_t written_ = 0;
  const std::string& path_;
  const std::function<Error(std::string_view)>& write_;
  const std::function<void(uint64_t)>& progress_;
};

}  // namespace

Error ProduceInChunks(Platform& platform, const std::string& path,
                      const std::function<Error(FileSink&)>& produce,
                      const std::function<Error(std::string_view)>& write,
                      const std::function<void(uint64_t)>& progress) {
  ChunkedSink sink(platform, path, write, progress);
  Error produced = produce(sink);
  // Append returns nothing, so produce may end well although a write failed; the sink's error
  // therefore goes first, or the failure would be lost.
  return sink.error ? std::move(sink.error) : std::move(produced);
}

bool pathExists(Platform& platform, const std::string& path) {
  FileIdentity identity;
  // With kMedia a link that leads nowhere counts as missing; entryExists leaves the default, which
  // finds the link itself.
  Error err = platform.Look(nullptr, path, &identity, LookFor::kMedia);
  return !err || !err.not_found();
}

bool entryExists(Platform& platform, const Folder& folder, const std::string& name) {
  FileIdentity identity;
  Error err = platform.Look(&folder, name, &identity);
  return !err || !err.not_found();
}

std::string FolderPath(const Platform& platform, std::string_view dir) {
  const bool windows = platform.WindowsPaths();
  const auto separator = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  // "/r/out/" becomes "/r/out". The size test keeps "/", and the colon test keeps "C:\", which
  // without its separator would mean the drive's current folder.
  while (dir.size() > 1 && separator(dir.back()) && !separator(dir[dir.size() - 2]) &&
         !(windows && dir[dir.size() - 2] == ':')) {
    dir.remove_suffix(1);
  }
  return std::string(dir);
}

std::string PathIn(const Platform& platform, const Folder& folder, std::string_view name) {
  return JoinPath(platform, folder.path(), name);
}

PathParts SplitPath(const Platform& platform, std::string_view path) {
  PathParts out;
  if (platform.WindowsPaths()) {
    winpath::Split(path, &out.dir, &out.base);
  } else {
    posixpath::Split(path, &out.dir, &out.base);
  }
  return out;
}

std::string JoinPath(const Platform& platform, std::string_view a, std::string_view b) {
  return platform.WindowsPaths() ? winpath::Join(a, b) : posixpath::Join(a, b);
}

std::string JoinedPrefix(const Platform& platform, std::string_view folder) {
  // A one-letter name lets JoinPath choose the separator, and pop_back takes exactly that letter
  // off again: "/r" gives "/r/x", then "/r/". For an empty folder the prefix is empty.
  std::string joined = JoinPath(platform, folder, "x");
  joined.pop_back();
  return joined;
}

size_t BaseOffset(const Platform& platform, std::string_view path) {
  const bool windows = platform.WindowsPaths();
  const size_t volume = windows ? winpath::VolumeNameLength(path) : 0;
  // Scans back to just behind the last separator, but never into the volume: "/r/a.mov" gives 3
  // and "C:a.mov" gives 2. Without that bound, the separators in "\\server\share" would be taken
  // for the start of a base name.
  size_t i = path.size();
  while (i > volume && !(path[i - 1] == '/' || (windows && path[i - 1] == '\\'))) --i;
  return i;
}

std::string StoredName(const Platform& platform, std::string_view base) {
  // Under POSIX rules the name comes back unchanged, trailing dots and blanks included.
  return std::string(platform.WindowsPaths() ? winpath::StoredName(base) : base);
}

Command RevealCommand(bool windowsPaths, const std::string& path) {
  // The path is an argument of its own, so StartProcess quotes it separately from "/select," when
  // it holds a blank.
  if (windowsPaths) return Command{"explorer", {"/select,", path}};
  std::string dir;
  std::string base;
  posixpath::Split(path, &dir, &base);
  // "a.mov" has an empty folder part and opens "./", the current folder; "-out/a.mov" opens
  // "./-out/", which no longer starts with a dash.
  if (dir.empty() || dir[0] != '/') dir = "./" + dir;
  return Command{"xdg-open", {dir}};
}
