// Helpers over the platform interface shared by every system.
#include "platform/platform.h"

#include "platform/paths.h"

// The fallback for systems that do not map files: the whole file is read into memory. *file is set
// only on success.
Error Platform::MapFile(const std::string& path, std::unique_ptr<FileBytes>* file) {
  auto stored = std::make_unique<StoredFileBytes>();
  if (Error err = ReadFile(path, &stored->contents)) return err;
  *file = std::move(stored);
  return Error();
}

Error WriteInterrupted(const std::string& path) {
  return Error::Interrupted("write " + path + ": interrupted");
}

namespace {

// Keeps references to the path and both callbacks, so it may not outlive the call that made it.
class ChunkedSink final : public FileSink {
 public:
  ChunkedSink(Platform& platform, const std::string& path,
              const std::function<Error(std::string_view)>& write,
              const std::function<void(uint64_t)>& progress)
      : platform_(platform), path_(path), write_(write), progress_(progress) {}

  void Append(std::string_view bytes) override {
    static constexpr size_t kChunk = size_t{4} << 20;
    // A piece of 10 MiB goes out as 4, 4 and 2 MiB, as substr() shortens the last chunk. Once
    // error is set, no later chunk or piece is written.
    for (size_t at = 0; !error && at < bytes.size(); at += kChunk) {
      error = platform_.Interrupted() ? WriteInterrupted(path_) : write_(bytes.substr(at, kChunk));
    }
    // Progress counts whole pieces, so one that failed halfway is not reported. An empty piece
    // reports the unchanged total.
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
  // The sink's error comes first: Append() returns nothing, so produce may report success although
  // a write failed.
  return sink.error ? std::move(sink.error) : std::move(produced);
}

bool pathExists(Platform& platform, const std::string& path) {
  Error err = platform.Stat(path);
  // An entry whose status cannot be read counts as existing, so its name is not taken for a free
  // one.
  return !err || !err.not_found();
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

std::string StoredName(const Platform& platform, std::string_view base) {
  return std::string(platform.WindowsPaths() ? winpath::StoredName(base) : base);
}

Command RevealCommand(bool windowsPaths, const std::string& path) {
  if (windowsPaths) return Command{"explorer", {"/select,", path}};
  std::string dir;
  std::string base;
  posixpath::Split(path, &dir, &base);
  // "a.mov" has no folder part and gives "./"; "-x/a.mov" gives "./-x/", whose leading dot keeps
  // the dash from starting an option.
  if (dir.empty() || dir[0] != '/') dir = "./" + dir;
  return Command{"xdg-open", {dir}};
}
