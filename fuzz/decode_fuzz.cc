// Fuzz target for the export reader: any bytes must be either accepted or
// refused with a reason, without a memory fault, undefined behaviour or a
// text field that is not valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/strconv.h"
#include "base/utf8.h"
#include "torvane/decode.h"

namespace {

void RequireUtf8(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    char32_t r = 0;
    const int n = DecodeUtf8(p, end, &r);
    if (n == 0) __builtin_trap();
    p += n;
  }
}

void CheckShot(const torvane::ShotData& s) {
  for (const torvane::TextView* t : {&s.Name, &s.ReelID, &s.Scene, &s.Take, &s.Timecode, &s.MOS}) {
    RequireUtf8(*t);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvane::Data out;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Error err = torvane::decodeExport(bytes, &out);
  if (err) {
    if (err.text().empty()) __builtin_trap();
    return 0;
  }
  RequireUtf8(out.XMLName.Space);
  RequireUtf8(out.Project);
  RequireUtf8(out.RenderPath);
  for (const auto& item : out.Metadata) {
    RequireUtf8(item.Key);
    RequireUtf8(item.Value);
  }
  const torvane::Shot& shot = out.Render.Shot;
  RequireUtf8(shot.Timeline);
  CheckShot(shot);
  for (const auto& entry : shot.FrameTable) RequireUtf8(entry.Path);
  for (const auto& source : shot.SourceShots) {
    RequireUtf8(source.OutputFile);
    CheckShot(source);
    for (const auto& note : source.Notes.Notes) RequireUtf8(note.Text);
    for (const auto& item : source.Metadata) {
      RequireUtf8(item.Key);
      RequireUtf8(item.Value);
    }
  }
  return 0;
}
