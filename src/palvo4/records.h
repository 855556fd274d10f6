// The records of a PALVO4 import file. Emptiness (empty text, zero, empty
// list) decides what the encoder leaves out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace palvo4 {

// Number is written even when it is 0, so a default report still gives a note, with no children.
struct QCReport {
  int64_t Number = 0;
  std::string Text;
  std::string TimecodeStart;
  std::string TimecodeEnd;
};

// An empty Date still gives an element; an empty Type only drops the attribute.
struct ShotDate {
  std::string Date;
  std::string Type;
};

struct Transfer {
  std::string System;
  std::string Operator;
};

struct Take {
  std::string Thumbnail;
  std::string FilePath;
  uint64_t Bitrate = 0;
  uint64_t Size = 0;
  std::string MD5;
  std::string SourceFormat;
  std::string SourceWidth;
  std::string SourceHeight;
  std::string Scene;
  // Sharing the struct's name is allowed only as long as the struct declares no constructor.
  std::string Take;
  int64_t Selected = 0;
  std::string UniqueID;
  std::string Filename;
  std::string Clipname;
  float Playrate = 0;
  std::string Camera;
  std::string CameraRoll;
  std::string Shot;
  // The type is qualified because the member has the same name, and a name may not change its
  // meaning within a class.
  palvo4::ShotDate ShotDate;
  std::string TimecodeStart;
  uint64_t Frames = 0;
  double Framerate = 0;
  int64_t SoundSync = 0;
  int64_t Rating = 0;
  std::vector<QCReport> QCReports;
  palvo4::Transfer Transfer;
};

struct Reel {
  std::string Name;
  std::string Thumbnail;
  std::vector<Take> Takes;
};

struct Task {
  std::string Name;
  std::string Thumbnail;
  uint64_t Type = 0;
  std::vector<Reel> Reels;
};

// The encoder test fills this struct by position, so reordering fields changes what its values
// mean.
struct Project {
  std::string Name;
  std::string Thumbnail;
  std::string Production;
  std::string Producer;
  std::string Director;
  std::string Writer;
  std::string DOP;
  std::string Editing;
  std::string ProjectManager;
  std::string Shooting;
  std::string Locations;
  std::string Materials;
  std::string Dailies;
  std::string Runtime;
  std::vector<Task> Tasks;
};

struct QName {
  std::string Space;
  std::string Local;
};

struct Data {
  QName XMLName;
  std::string Version;
  palvo4::Project Project;
  std::string Token;
};

}  // namespace palvo4
