// A platform that hands every call to another one. Test and benchmark
// platforms derive from it and override only the calls they change, so a new
// operation needs no edit in each of them.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

class PlatformWrapper : public Platform {
 public:
  explicit PlatformWrapper(Platform& target) : target_(target) {}

  std::vector<std::string> Args(int argc, char** argv) override { return target_.Args(argc, argv); }
  void ShowNotice(std::string_view title, std::string_view body) override {
    target_.ShowNotice(title, body);
  }
  void PrintNotice(std::string_view title, std::string_view body) override {
    target_.PrintNotice(title, body);
  }
  void PrintLine(std::string_view line) override { target_.PrintLine(line); }
  void WriteStdout(std::string_view bytes) override { target_.WriteStdout(bytes); }
  void FlushStdout() override { target_.FlushStdout(); }
  void ReleaseFreedMemory() override { target_.ReleaseFreedMemory(); }
  [[noreturn]] void Exit(int code) override {
    target_.Exit(code);
    std::abort();  // the target's Exit never returns either
  }
  bool WindowsPaths() const override { return target_.WindowsPaths(); }
  Error Stat(const std::string& path) override { return target_.Stat(path); }
  Error Look(const std::string& path, FileIdentity* identity) override {
    return target_.Look(path, identity);
  }
  bool Interrupted() override { return target_.Interrupted(); }
  Error ReadFile(const std::string& path, std::string* contents) override {
    return target_.ReadFile(path, contents);
  }
  Error MapFile(const std::string& path, std::unique_ptr<FileBytes>* file) override {
    return target_.MapFile(path, file);
  }
  Error WriteFileWith(const std::string& path, const std::function<Error(FileSink&)>& produce,
                      const std::function<void(uint64_t)>& progress) override {
    return target_.WriteFileWith(path, produce, progress);
  }
  Error WriteTemp(const std::string& temp, const std::string& path,
                  const std::function<Error(FileSink&)>& produce,
                  const std::function<void(uint64_t)>& progress) override {
    return target_.WriteTemp(temp, path, produce, progress);
  }
  Error PlaceFile(const std::string& temp, const std::string& path) override {
    return target_.PlaceFile(temp, path);
  }
  Error SyncFolder(const std::string& folder) override { return target_.SyncFolder(folder); }
  std::string OwnPrefix() const override { return target_.OwnPrefix(); }
  Error LockJournal(const std::string& path, std::unique_ptr<Journal>* journal,
                    unsigned long long* size) override {
    return target_.LockJournal(path, journal, size);
  }
  const std::string& MachineName() override { return target_.MachineName(); }
  const std::string& ProcessTag() override { return target_.ProcessTag(); }
  bool ProcessRunning(const std::string& tag) override { return target_.ProcessRunning(tag); }
  bool KeepsFileNumbers(const std::string& folder) override {
    return target_.KeepsFileNumbers(folder);
  }
  Error AbsolutePath(const std::string& path, std::string* absolute) override {
    return target_.AbsolutePath(path, absolute);
  }
  Error ListedName(const std::string& path, std::string* name) override {
    return target_.ListedName(path, name);
  }
  using Platform::MakeDirs;
  Error MakeDirs(const std::string& path, std::vector<std::string>* made) override {
    return target_.MakeDirs(path, made);
  }
  Error RemoveFolder(const std::string& path) override { return target_.RemoveFolder(path); }
  Error RemoveFile(const std::string& path) override { return target_.RemoveFile(path); }
  Error RenameFile(const std::string& from, const std::string& to) override {
    return target_.RenameFile(from, to);
  }
  using Platform::RenameNoReplace;
  Error RenameNoReplace(const std::string& from, const std::string& to,
                        FileIdentity* moved) override {
    return target_.RenameNoReplace(from, to, moved);
  }
  Error SetAside(const std::string& path, const char* op, std::string* aside) override {
    return target_.SetAside(path, op, aside);
  }
  Error Identify(const std::string& path, FileIdentity* identity) override {
    return target_.Identify(path, identity);
  }
  Error ListFolder(const std::string& folder, std::vector<std::string>* names) override {
    return target_.ListFolder(folder, names);
  }
  Error StartProcess(const std::string& program, const std::vector<std::string>& args) override {
    return target_.StartProcess(program, args);
  }
  Error RevealFile(const std::string& path) override { return target_.RevealFile(path); }
  LocalTime Now() override { return target_.Now(); }
  bool StderrIsTerminal() override { return target_.StderrIsTerminal(); }
  unsigned long long MonotonicMs() override { return target_.MonotonicMs(); }
  void ShowProgress(std::string_view text) override { target_.ShowProgress(text); }
  void WriteTerminalLine(std::string_view line) override { target_.WriteTerminalLine(line); }

 protected:
  Platform& target() { return target_; }

 private:
  Platform& target_;
};
