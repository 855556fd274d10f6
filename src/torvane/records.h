// The records of a TORVANE render export. One Data record holds a whole
// decoded export; every field is a plain value, empty or zero when the
// document does not give it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torvane {

struct Name {
  std::string Space;
  std::string Local;
};

struct MRGB {
  double M = 0, R = 0, G = 0, B = 0;
};

struct HSL {
  double H = 0, S = 0, L = 0;
};

struct CSI {
  double C = 0, S = 0, I = 0;
};

struct Temperature {
  double K = 0, T = 0;
};

struct Aperture {
  double D = 0, C = 0;
};

struct ShotInput {
  std::string Colorspace;
  std::string EOTF;
  double Gamma = 0;
  int64_t Flip = 0;
  int64_t Flop = 0;
};

struct Colorgrade {
  MRGB Offset, PreGain, Lift, Gamma, Gain;
  HSL ColorA, ColorB;
  CSI Tone;
  torvane::Temperature Temperature;
  torvane::Aperture Aperture;
  ShotInput Input;
};

struct ShotView {
  std::string ProjectionType;
  std::string StereoMode;
};

struct ShotHandles {
  int64_t In = 0;
  int64_t Out = 0;
};

struct Size {
  int64_t Width = 0;
  int64_t Height = 0;
};

// Read from direct children of <shot> and of each <source_shot>.
struct ShotData {
  std::string Name;
  std::string ReelID;
  std::string Scene;
  std::string Take;
  int64_t Length = 0;
  double FPS = 0;
  std::string Timecode;
  std::string MOS;
  torvane::Colorgrade Colorgrade;
  ShotView View;
  torvane::Size Size;
  ShotHandles Handles;
};

struct Note {
  std::string Status;
  int64_t Frame = 0;
  std::string ID;
  std::string Text;
};

struct Notes {
  std::string Mid;
  std::vector<Note> Notes;
};

struct MetadataItem {
  std::string Key;
  std::string Value;
};

struct SourceShot : ShotData {
  std::string OutputFile;
  std::string OutputFrame;
  std::string File;
  torvane::Notes Notes;
  std::vector<MetadataItem> Metadata;
};

struct FrameTableEntry {
  std::string Path;
  int64_t Frame = 0;
};

struct RenderInfo {
  std::string VideoCodec;
  std::string VideoFormat;
};

struct Shot : ShotData {
  std::string UUID;
  std::string Type;
  std::string Timeline;
  std::string Filespec;
  std::vector<FrameTableEntry> FrameTable;
  torvane::RenderInfo RenderInfo;
  std::vector<SourceShot> SourceShots;
};

struct Render {
  std::string Result;
  torvane::Shot Shot;
};

struct Data {
  Name XMLName;
  std::string DateTime;
  std::string Version;
  std::string Project;
  std::string ProjectPath;
  std::string MediaPath;
  std::string RenderPath;
  std::string TempPath;
  std::string WatchFolder;
  torvane::Render Render;
  std::vector<MetadataItem> Metadata;
};

}  // namespace torvane
