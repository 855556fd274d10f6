// The records of a TORVANE render export. One Data record holds a whole
// decoded export; every field is empty or zero when the document does not
// give it. Texts are views into the export's TextStore (texts.h), which the
// Data record keeps alive: records taken out of it, such as the source
// shots, are valid while the Data record they came from lives.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "torvane/texts.h"

namespace torvane {

struct Name {
  TextView Space;
  TextView Local;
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
  TextView Colorspace;
  TextView EOTF;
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
  TextView ProjectionType;
  TextView StereoMode;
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
  TextView Name;
  TextView ReelID;
  TextView Scene;
  TextView Take;
  int64_t Length = 0;
  double FPS = 0;
  TextView Timecode;
  TextView MOS;
  torvane::Colorgrade Colorgrade;
  ShotView View;
  torvane::Size Size;
  ShotHandles Handles;
};

struct Note {
  TextView Status;
  int64_t Frame = 0;
  TextView ID;
  TextView Text;
};

struct Notes {
  TextView Mid;
  std::vector<Note> Notes;
};

struct MetadataItem {
  TextView Key;
  TextView Value;
};

struct SourceShot : ShotData {
  TextView OutputFile;
  TextView OutputFrame;
  TextView File;
  torvane::Notes Notes;
  std::vector<MetadataItem> Metadata;
};

struct FrameTableEntry {
  TextView Path;
  int64_t Frame = 0;
};

struct RenderInfo {
  TextView VideoCodec;
  TextView VideoFormat;
};

struct Shot : ShotData {
  TextView UUID;
  TextView Type;
  TextView Timeline;
  TextView Filespec;
  std::vector<FrameTableEntry> FrameTable;
  torvane::RenderInfo RenderInfo;
  std::vector<SourceShot> SourceShots;
};

struct Render {
  TextView Result;
  torvane::Shot Shot;
};

struct Data {
  Name XMLName;
  TextView DateTime;
  TextView Version;
  TextView Project;
  TextView ProjectPath;
  TextView MediaPath;
  TextView RenderPath;
  TextView TempPath;
  TextView WatchFolder;
  torvane::Render Render;
  std::vector<MetadataItem> Metadata;
  // Where the texts above are kept, shared by every copy of the record.
  std::shared_ptr<const TextStore> Texts;
};

}  // namespace torvane
