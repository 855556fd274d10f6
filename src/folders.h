// The folders a run works in, each opened once and held for the run: the
// folders the media files come from. A move or an undo goes through the
// folder that was checked, never through a path looked up again, so that a
// render folder renamed or replaced by a link meanwhile cannot send a file
// anywhere else.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

class Folders {
 public:
  explicit Folders(Platform& platform) : platform_(platform) {}
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;

  // The folder that holds the entry at path, opened on the first ask for
  // its folder (links on the way followed: the render's own output may be
  // reached through one), and the entry's name in it. The error of the
  // open where it failed, then again at each ask.
  Error Reach(const std::string& path, const Folder** folder, std::string* name);

  // The folders reached whose paths no longer name the folder held (it was
  // renamed, or something else is there now), as their paths.
  std::vector<std::string> Gone();

 private:
  struct Held {
    std::unique_ptr<Folder> folder;
    Error error;
  };
  Platform& platform_;
  std::unordered_map<std::string, Held> held_;  // by the folder part of the path
  std::unordered_map<std::string, Held>::iterator last_ = held_.end();  // the last reached
};

// True when path names folder still: the folder opened there now is the folder
// held (by volume and file number, which hold within one run). False only
// where the system shows another folder there, or nothing; where it cannot
// tell, true.
bool StillNames(Platform& platform, const std::string& path, const Folder& folder);
