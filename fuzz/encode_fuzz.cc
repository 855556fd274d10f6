// Fuzz target for the import writer: import records built from any values
// (any bytes as texts, any numbers) encode without a fault into a document
// that our own export reader's syntax layer reads without a refusal, with
// the elements and attributes the file format lays down, every text as the
// writer's documented replacement of the input, on one line, and every
// number in its form, reading back as the same value.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "palvo4/encode.h"
#include "palvo4/records.h"
#include "torvane/scanner.h"

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// --- What the document says a text becomes --------------------------------

bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The text as it reads back: each byte outside a well-formed UTF-8 sequence
// becomes U+FFFD, and so does each character outside the XML range. Decoded
// here without the program's own decoder, from the definition: the shortest
// encoding of a code point up to U+10FFFF that is not a surrogate.
std::string Replaced(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    size_t n = 0;
    char32_t c = 0;
    char32_t least = 0;
    if (b < 0x80) {
      n = 1;
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      c = b & 0x1F;
      least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      c = b & 0x0F;
      least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      c = b & 0x07;
      least = 0x10000;
    }
    bool whole = n != 0 && i + n <= in.size();
    for (size_t k = 1; whole && k < n; ++k) {
      const auto next = static_cast<unsigned char>(in[i + k]);
      whole = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    if (!whole || c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (IsXmlChar(c)) {
      out.append(in.substr(i, n));
    } else {
      out += kReplacement;
    }
    i += n;
  }
  return out;
}

// --- What the document says a number becomes -------------------------------

template <typename Real>
bool ReadsBack(std::string_view got, Real value) {
  if (std::isnan(value)) return got == "NaN";
  if (std::isinf(value)) return got == (value < 0 ? "-Inf" : "+Inf");
  Real read = 0;
  const auto result = std::from_chars(got.data(), got.data() + got.size(), read);
  if (result.ec != std::errc() || result.ptr != got.data() + got.size() || read != value) {
    return false;
  }
  // The shortest digits that read back, as the standard library finds them.
  char buf[64];
  const auto end =
      std::to_chars(buf, buf + sizeof buf, std::abs(value), std::chars_format::scientific);
  const std::string_view scientific(buf, static_cast<size_t>(end.ptr - buf));
  std::string digits;
  for (char c : scientific.substr(0, scientific.find('e'))) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view e = scientific.substr(scientific.find('e') + 1);
  std::from_chars(e.data() + (e[0] == '+' ? 1 : 0), e.data() + e.size(), exponent);

  // The layout: a minus sign, then positional digits from 1e-4 up to below
  // 1e6, else d.ddde+XX; never a trailing point or zero after it.
  std::string want = value < 0 ? "-" : "";
  if (exponent < -4 || exponent >= 6) {
    want += digits[0];
    if (digits.size() > 1) want += "." + digits.substr(1);
    want += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) want += '0';
    want += std::to_string(magnitude);
  } else if (exponent >= 0) {
    const size_t integer = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= integer) {
      want += digits + std::string(integer - digits.size(), '0');
    } else {
      want += digits.substr(0, integer) + "." + digits.substr(integer);
    }
  } else {
    want += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  return got == want;
}

// --- The document the records make ------------------------------------------

// A text or number as it must read back.
struct Value {
  enum Kind { kText, kSigned, kUnsigned, kDouble, kFloat } kind = kText;
  std::string text;  // the input, for kText
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  float f = 0;

  bool Matches(std::string_view got) const {
    switch (kind) {
      case kText:
        return got == Replaced(text);
      case kSigned:
        return got == std::to_string(i);
      case kUnsigned:
        return got == std::to_string(u);
      case kDouble:
        return ReadsBack(got, d);
      case kFloat:
        return ReadsBack(got, f);
    }
    return false;
  }
};

Value Text(const std::string& s) {
  Value v;
  v.text = s;
  return v;
}
Value Signed(int64_t i) {
  Value v;
  v.kind = Value::kSigned;
  v.i = i;
  return v;
}
Value Unsigned(uint64_t u) {
  Value v;
  v.kind = Value::kUnsigned;
  v.u = u;
  return v;
}
Value Double(double d) {
  Value v;
  v.kind = Value::kDouble;
  v.d = d;
  return v;
}
Value Float(float f) {
  Value v;
  v.kind = Value::kFloat;
  v.f = f;
  return v;
}

struct Element {
  explicit Element(std::string n) : name(std::move(n)) {}

  std::string name;
  std::vector<std::pair<std::string, Value>> attributes;
  bool holdsElements = false;  // else it holds the text of value
  Value value;
  std::vector<Element> children;

  Element& Add(std::string child) {
    holdsElements = true;
    children.emplace_back(std::move(child));
    return children.back();
  }
  void AddText(std::string child, const std::string& text) {
    Add(std::move(child)).value = Text(text);
  }
  void AddOptional(std::string child, const std::string& text) {
    if (!text.empty()) AddText(std::move(child), text);
  }
  template <typename Number>
  void AddOptional(std::string child, Number n, Value v) {
    if (n != 0) Add(std::move(child)).value = v;
  }
};

Element ExpectedTake(const palvo4::Take& take) {
  Element e("take");
  if (!take.Scene.empty()) e.attributes.emplace_back("scene_name", Text(take.Scene));
  if (!take.Take.empty()) e.attributes.emplace_back("name", Text(take.Take));
  if (take.Selected != 0) e.attributes.emplace_back("selected", Signed(take.Selected));
  e.AddOptional("thumbnail", take.Thumbnail);
  e.AddText("preview_file", take.FilePath);
  e.AddOptional("preview_bitrate", take.Bitrate, Unsigned(take.Bitrate));
  e.AddOptional("preview_size", take.Size, Unsigned(take.Size));
  e.AddOptional("preview_md5hash", take.MD5);
  e.AddOptional("source_format", take.SourceFormat);
  e.AddOptional("source_width", take.SourceWidth);
  e.AddOptional("source_height", take.SourceHeight);
  e.AddOptional("unique_id", take.UniqueID);
  e.AddOptional("filename", take.Filename);
  e.AddOptional("clipname", take.Clipname);
  e.AddOptional("playrate", take.Playrate, Float(take.Playrate));
  e.AddOptional("camera", take.Camera);
  e.AddOptional("camroll", take.CameraRoll);
  e.AddOptional("shot", take.Shot);
  Element& date = e.Add("shot_date");
  if (!take.ShotDate.Type.empty()) date.attributes.emplace_back("type", Text(take.ShotDate.Type));
  date.value = Text(take.ShotDate.Date);
  e.AddOptional("tc_start", take.TimecodeStart);
  e.AddOptional("frames", take.Frames, Unsigned(take.Frames));
  e.AddOptional("framerate", take.Framerate, Double(take.Framerate));
  e.AddOptional("sound_sync", take.SoundSync, Signed(take.SoundSync));
  e.AddOptional("rating", take.Rating, Signed(take.Rating));
  Element& notes = e.Add("notes");
  for (const palvo4::QCReport& report : take.QCReports) {
    Element& note = notes.Add("note");
    note.holdsElements = true;
    note.attributes.emplace_back("qc_number", Signed(report.Number));
    note.AddOptional("text", report.Text);
    note.AddOptional("tc_start", report.TimecodeStart);
    note.AddOptional("tc_end", report.TimecodeEnd);
  }
  notes.holdsElements = true;
  Element& transfer = e.Add("transfer");
  transfer.AddOptional("system", take.Transfer.System);
  transfer.Add("operator").AddText("name", take.Transfer.Operator);
  return e;
}

Element Expected(const palvo4::Data& data) {
  Element root("palvoimport");
  root.attributes.emplace_back("xmlversion", Text(data.Version));
  const palvo4::Project& p = data.Project;
  Element& project = root.Add("project");
  project.attributes.emplace_back("name", Text(p.Name));
  const std::pair<const char*, const std::string*> texts[] = {
      {"thumbnail", &p.Thumbnail}, {"production", &p.Production},
      {"producer", &p.Producer},   {"director", &p.Director},
      {"writer", &p.Writer},       {"dop", &p.DOP},
      {"editing", &p.Editing},     {"projectmanager", &p.ProjectManager},
      {"shooting", &p.Shooting},   {"locations", &p.Locations},
      {"materials", &p.Materials}, {"dailies", &p.Dailies},
      {"runtime", &p.Runtime},
  };
  for (const auto& [name, text] : texts) project.AddOptional(name, *text);
  Element& tasks = project.Add("tasks");
  tasks.holdsElements = true;
  for (const palvo4::Task& t : p.Tasks) {
    Element& task = tasks.Add("task");
    task.holdsElements = true;
    task.attributes.emplace_back("name", Text(t.Name));
    task.attributes.emplace_back("type", Unsigned(t.Type));
    task.AddOptional("thumbnail", t.Thumbnail);
    Element& reels = task.Add("reels");
    reels.holdsElements = true;
    for (const palvo4::Reel& r : t.Reels) {
      Element& reel = reels.Add("reel");
      reel.holdsElements = true;
      reel.attributes.emplace_back("name", Text(r.Name));
      reel.AddOptional("thumbnail", r.Thumbnail);
      Element& takes = reel.Add("takes");
      takes.holdsElements = true;
      for (const palvo4::Take& take : r.Takes) takes.children.push_back(ExpectedTake(take));
    }
  }
  root.AddOptional("token", data.Token);
  return root;
}

// --- The document as the reader's syntax layer reads it ---------------------

struct ReadElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<ReadElement> children;
};

ReadElement Read(std::string_view doc) {
  torvane::Scanner scanner(doc);
  ReadElement root;
  std::vector<ReadElement*> open;
  std::string text;
  for (;;) {
    text.clear();
    const torvane::Scanner::Item item = scanner.Next(&text);
    Require(item == torvane::Scanner::Item::kStart || item == torvane::Scanner::Item::kEnd);
    if (open.empty()) {
      Require(text.empty() && item == torvane::Scanner::Item::kStart);
    } else {
      open.back()->text += text;
    }
    if (item == torvane::Scanner::Item::kEnd) {
      open.pop_back();
      if (open.empty()) break;
      continue;
    }
    ReadElement* e = &root;
    if (!open.empty()) e = &open.back()->children.emplace_back();
    Require(scanner.prefix().empty());
    e->name = scanner.local();
    for (const auto& a : scanner.attributes()) {
      Require(a.prefix.empty());
      e->attributes.emplace_back(std::string(a.local), std::string(a.value));
    }
    open.push_back(e);
  }
  // Nothing after the root's end tag.
  Require(scanner.remaining() == 0);
  return root;
}

// Compares what was read with what was wanted, element by element; returns
// the number of line feeds the layout puts in: one before every start tag
// but the root's, one before the end tag of an element that holds elements.
size_t Compare(const Element& want, const ReadElement& got, bool root) {
  Require(got.name == want.name);
  Require(got.attributes.size() == want.attributes.size());
  for (size_t i = 0; i < want.attributes.size(); ++i) {
    Require(got.attributes[i].first == want.attributes[i].first);
    Require(want.attributes[i].second.Matches(got.attributes[i].second));
  }
  Require(got.children.size() == want.children.size());
  size_t lines = root ? 0 : 1;
  if (want.holdsElements) {
    // Only the layout's line feeds and indentation between the tags.
    Require(got.text.find_first_not_of("\n ") == std::string::npos);
    if (!want.children.empty()) ++lines;
  } else {
    Require(want.value.Matches(got.text));
  }
  for (size_t i = 0; i < want.children.size(); ++i) {
    lines += Compare(want.children[i], got.children[i], false);
  }
  return lines;
}

// --- Records from the fuzzer's bytes ----------------------------------------

class Records {
 public:
  Records(const uint8_t* data, size_t size) : in_(data, size) {}

  palvo4::Data Make() {
    palvo4::Data d;
    d.XMLName.Space = Text();
    d.XMLName.Local = Text();
    d.Version = Text();
    d.Token = Text();
    palvo4::Project& p = d.Project;
    for (std::string* s : {&p.Name, &p.Thumbnail, &p.Production, &p.Producer, &p.Director,
                           &p.Writer, &p.DOP, &p.Editing, &p.ProjectManager, &p.Shooting,
                           &p.Locations, &p.Materials, &p.Dailies, &p.Runtime}) {
      *s = Text();
    }
    p.Tasks.resize(in_.ConsumeIntegralInRange(0, 2));
    for (palvo4::Task& task : p.Tasks) {
      task.Name = Text();
      task.Thumbnail = Text();
      task.Type = in_.ConsumeIntegral<uint64_t>();
      task.Reels.resize(in_.ConsumeIntegralInRange(0, 2));
      for (palvo4::Reel& reel : task.Reels) {
        reel.Name = Text();
        reel.Thumbnail = Text();
        reel.Takes.resize(in_.ConsumeIntegralInRange(0, 3));
        for (palvo4::Take& take : reel.Takes) MakeTake(&take);
      }
    }
    return d;
  }

 private:
  std::string Text() { return in_.ConsumeRandomLengthString(64); }

  void MakeTake(palvo4::Take* t) {
    for (std::string* s :
         {&t->Thumbnail, &t->FilePath, &t->MD5, &t->SourceFormat, &t->SourceWidth, &t->SourceHeight,
          &t->Scene, &t->Take, &t->UniqueID, &t->Filename, &t->Clipname, &t->Camera, &t->CameraRoll,
          &t->Shot, &t->ShotDate.Date, &t->ShotDate.Type, &t->TimecodeStart, &t->Transfer.System,
          &t->Transfer.Operator}) {
      *s = Text();
    }
    t->Bitrate = in_.ConsumeIntegral<uint64_t>();
    t->Size = in_.ConsumeIntegral<uint64_t>();
    t->Selected = in_.ConsumeIntegral<int64_t>();
    t->Frames = in_.ConsumeIntegral<uint64_t>();
    t->SoundSync = in_.ConsumeIntegral<int64_t>();
    t->Rating = in_.ConsumeIntegral<int64_t>();
    // Any bits: NaN, infinities, negative zero and subnormals too.
    t->Playrate = std::bit_cast<float>(in_.ConsumeIntegral<uint32_t>());
    t->Framerate = std::bit_cast<double>(in_.ConsumeIntegral<uint64_t>());
    t->QCReports.resize(in_.ConsumeIntegralInRange(0, 3));
    for (palvo4::QCReport& r : t->QCReports) {
      r.Number = in_.ConsumeIntegral<int64_t>();
      r.Text = Text();
      r.TimecodeStart = Text();
      r.TimecodeEnd = Text();
    }
  }

  FuzzedDataProvider in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const palvo4::Data records = Records(data, size).Make();
  std::string doc;
  Require(!palvo4::encodeImportXML(records, &doc));
  // Written in parts, the same bytes.
  std::string parts;
  Require(!palvo4::encodeImportXML(records, [&parts](std::string_view part) { parts += part; }));
  Require(parts == doc);

  Require(doc.starts_with("<palvoimport") && doc.ends_with("</palvoimport>"));
  // Texts stay on their line: no carriage return or tab is written, and the
  // line feeds are the layout's alone.
  Require(doc.find_first_of("\r\t") == std::string::npos);
  size_t lineFeeds = 0;
  for (char c : doc) lineFeeds += c == '\n' ? 1 : 0;
  Require(Compare(Expected(records), Read(doc), true) == lineFeeds);
  return 0;
}
