// A platform that hands every call to another one. Test and benchmark
// platforms derive from it and override only the calls they change, so a new
// operation needs no edit in each of them.
//
// The console methods of the base (WriteStdout, PrintLine, ShowNotice,
// ShowProgress...) run in the wrapper, with its own buffer and progress
// line, and reach the target through the raw Write, ShowBox and
// StderrIsTerminal forwarded here.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

class PlatformWrapper : public Platform {
 public:
  explicit PlatformWrapper(Platform& target)
      : Platform(target.WindowsPaths(), /*erase_sequence=*/true), target_(target) {}

  Error OpenFolder(const Folder* parent, const std::string& name, bool create,
                   std::unique_ptr<Folder>* folder, bool* made) override {
    return target_.OpenFolder(parent, name, create, folder, made);
  }
  Error Look(const Folder* folder, const std::string& name, FileIdentity* identity,
             LookFor what = LookFor::kEntry) override {
    return target_.Look(folder, name, identity, what);
  }
  Error List(const Folder& folder, std::vector<std::string>* names) override {
    return target_.List(folder, names);
  }
  Error Rename(const Folder& from, const std::string& from_name, const Folder& to,
               const std::string& to_name, Replace replace, FileIdentity* moved) override {
    return target_.Rename(from, from_name, to, to_name, replace, moved);
  }
  Error Remove(const Folder& folder, const std::string& name, bool is_folder) override {
    return target_.Remove(folder, name, is_folder);
  }
  Error WriteFile(const Folder& folder, const std::string& name, const std::string& shown,
                  const std::function<Error(FileSink&)>& produce,
                  const std::function<void(uint64_t)>& progress) override {
    return target_.WriteFile(folder, name, shown, produce, progress);
  }
  Error MapFile(const Folder* folder, const std::string& name,
                std::unique_ptr<FileBytes>* file) override {
    return target_.MapFile(folder, name, file);
  }
  Error SyncFolder(const Folder& folder) override { return target_.SyncFolder(folder); }
  Error LockJournal(const Folder& folder, const std::string& name,
                    std::unique_ptr<Journal>* journal, unsigned long long* size,
                    FileFacts* facts) override {
    return target_.LockJournal(folder, name, journal, size, facts);
  }
  bool KeepsFileNumbers(const Folder& folder) override { return target_.KeepsFileNumbers(folder); }
  Error AbsolutePath(const std::string& path, std::string* absolute) override {
    return target_.AbsolutePath(path, absolute);
  }

  std::vector<std::string> Args(int argc, char** argv) override { return target_.Args(argc, argv); }
  bool Interrupted() override { return target_.Interrupted(); }
  [[noreturn]] void Exit(int code) override {
    // What this wrapper's console holds back is out first, as the
    // target's Exit does for its own.
    FinishConsole();
    target_.Exit(code);
    std::abort();  // the target's Exit never returns either
  }
  Error StartProcess(const std::string& program, const std::vector<std::string>& args) override {
    FlushStdout();
    return target_.StartProcess(program, args);
  }
  const Self& Whoami() override { return target_.Whoami(); }
  bool ProcessRunning(const std::string& tag) override { return target_.ProcessRunning(tag); }
  LocalTime Now() override { return target_.Now(); }
  unsigned long long MonotonicMs() override { return target_.MonotonicMs(); }
  void Pause(unsigned ms) override { target_.Pause(ms); }
  void ReleaseFreedMemory() override { target_.ReleaseFreedMemory(); }

  void Write(Stream stream, std::string_view bytes) override { target_.Write(stream, bytes); }
  bool ShowBox(std::string_view title, std::string_view body) override {
    return target_.ShowBox(title, body);
  }
  bool StderrIsTerminal() override { return target_.StderrIsTerminal(); }

 protected:
  // For overrides that add something and then pass the call on: target().Stat(path) goes one level
  // down, while a plain Stat(path) inside an override of Stat would call itself without end.
  Platform& target() { return target_; }

 private:
  Platform& target_;
};
