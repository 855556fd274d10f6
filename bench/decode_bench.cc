// Decoding a large export from memory, next to two references over the same
// bytes: a bare UTF-8 validation pass, and pugixml's parse followed by a walk
// that reads every element's text and every attribute's value whole, the
// numbers parsed as numbers, as a program that takes the export's data would.
// The decoder validates more than either and should still keep up with
// pugixml.
//
// The export is generated (10,000 source shots with full colour grades,
// notes, metadata and non-ASCII text, about 30 MB), unless the environment
// variable T2P_DECODE_EXPORT names a file: then all three read that file's
// bytes, such as the export of the end-to-end yardstick, which perf/e2e.py of
// the shared folder beside the checkout keeps under $TMPDIR/t2p-e2e/ (or make
// one with `python3 ../shared/perf/gen.py 10000 <dir>`).
//
// Run: build/native/bench/decode_bench --benchmark_repetitions=10
//        --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// On the yardstick's export of 10,000 shots:
//      T2P_DECODE_EXPORT=/tmp/t2p-e2e/n10000-<digest>/export.xml build/native/bench/decode_bench
//        --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//        --benchmark_report_aggregates_only=true
// The "peak_heap_MB" counter of BM_DecodeExport is the most heap the decode
// held at once beyond the input buffer; "source_shots" is how many it found.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/strconv.h"
#include "base/utf8.h"
#include "torvane/decode.h"

#ifdef T2P_HAVE_PUGIXML
#include <pugixml.hpp>
#endif

#include "heap_counter.h"

namespace {

constexpr int kSourceShots = 10000;

// A small deterministic generator, so that every run decodes the same bytes.
struct Random {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  double Real(double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(Next() % 1000000) / 1e6;
  }
};

class Writer {
 public:
  std::string out;
  Random rnd;

  void Raw(std::string_view s) { out += s; }
  void Number(double v) {
    char buf[32];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void Number(int64_t v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void Element(std::string_view indent, std::string_view name, std::string_view text) {
    out += indent;
    out += '<';
    out += name;
    out += '>';
    out += text;
    out += "</";
    out += name;
    out += ">\n";
  }
  void Real(std::string_view name, double lo, double hi) {
    out += '<';
    out += name;
    out += '>';
    Number(rnd.Real(lo, hi));
    out += "</";
    out += name;
    out += '>';
  }
  void Grade(std::string_view name, std::string_view parts) {
    out += "        <";
    out += name;
    out += '>';
    for (char c : parts) Real(std::string_view(&c, 1), -0.25, 1.25);
    out += "</";
    out += name;
    out += ">\n";
  }
};

const char* const kNotes[] = {
    "Dust on the sensor, lower left &amp; centre &#8211; please check",
    "Kratzer im Bild, bitte pr\xc3\xbc"
    "fen. Farbstich in den Schatten.",
    "\xe8\x89\xb2\xe3\x81\x8c\xe3\x81\x9a\xe3\x82\x8c\xe3\x81\xa6\xe3\x81\x84\xe3\x81\xbe\xe3\x81"
    "\x99\xe3\x80\x82 Focus buzz at the end of the take.",
    "Flicker from the practical lights &lt;50 Hz&gt;; plate is usable.\nSecond line of the note.",
};

const char* const kMetadata[][2] = {
    {"Camera", "ALEXA 35"},
    {"Lens", "Signature Prime 47mm"},
    {"ISO", "800"},
    {"Shutter", "172.8\xc2\xb0"},
    {"White Balance", "5600K"},
    {"Director",
     "Ren\xc3\xa9"
     "e Dubois"},
    {"DoP", "\xc5\x81ukasz Wi\xc5\x9bniewski"},
    {"DIT",
     "Mar\xc3\xad"
     "a Jos\xc3\xa9 Garc\xc3\xad"
     "a"},
    {"Location",
     "Z\xc3\xbcrich \xe2\x80\x93 Bahnhofstra\xc3\x9f"
     "e"},
    {"Episode", "107"},
    {"Look", "Show LUT v3 (Rec.709)"},
    {"Source Resolution", "4608x3164"},
};

std::string MakeExport() {
  Writer w;
  w.out.reserve(32 << 20);
  w.Raw(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<torvane datetime=\"2024-05-01T18:22:10\" version=\"7.2.1\" project=\"Die Reise &#8211; "
      "Staffel 2\" project_path=\"D:\\Projects\\Reise\" media_path=\"E:\\Media\" "
      "render_path=\"F:\\Renders\" temp_path=\"C:\\Temp\" watch_folder=\"F:\\Watch\">\n"
      "  <render result=\"success\">\n"
      "    <shot uuid=\"7c1a9d3e-5b2f-4e8a-9f61-2d3c4b5a6e7f\" type=\"timeline\" "
      "timeline=\"Tag 12 &#8211; Au\xc3\x9f"
      "endreh\">\n"
      "      <filespec>F:\\Renders\\Day12\\%s.mov</filespec>\n"
      "      <name>Day 12</name>\n      <fps>24</fps>\n"
      "      <render_info><video_codec>Apple ProRes 422 HQ</video_codec>"
      "<video_format>QuickTime</video_format></render_info>\n"
      "      <frame_table>\n");
  for (int i = 0; i < kSourceShots; ++i) {
    w.Raw("        <file frame=\"");
    w.Number(int64_t{86400} + int64_t{i} * 240);
    w.Raw("\">F:\\Renders\\Day12\\A");
    w.Number(int64_t{i});
    w.Raw(".mov</file>\n");
  }
  w.Raw("      </frame_table>\n      <source_shots>\n");
  for (int i = 0; i < kSourceShots; ++i) {
    const std::string clip = "A" + std::to_string(100 + i % 900) + "C" + std::to_string(i);
    w.Raw("        <source_shot output_file=\"F:\\Renders\\Day12\\" + clip +
          "_240501_R1AB.mov\" output_frame=\"");
    w.Number(int64_t{86400} + int64_t{i} * 240);
    w.Raw("\">\n");
    const std::string_view in = "          ";
    w.Element(in, "file", "E:\\Media\\Day12\\" + clip + "_240501_R1AB.mxf");
    w.Element(in, "name", clip + "_240501_R1AB");
    w.Element(in, "reel_id", clip.substr(0, 4));
    w.Element(in, "scene", std::to_string(1 + i % 97) + "B");
    w.Element(in, "take", std::to_string(1 + i % 7));
    w.Element(in, "length", std::to_string(200 + w.rnd.Below(4000)));
    w.Element(in, "fps", "23.976");
    w.Element(in, "timecode", "14:22:31:07");
    w.Element(in, "MOS", i % 5 == 0 ? "true" : "false");
    w.Raw("          <colorgrade>\n");
    w.Grade("offset", "mrgb");
    w.Grade("pre-gain", "mrgb");
    w.Grade("lift", "mrgb");
    w.Grade("gamma", "mrgb");
    w.Grade("gain", "mrgb");
    w.Grade("color-a", "hsl");
    w.Grade("color-b", "hsl");
    w.Grade("tone", "csi");
    w.Grade("temperature", "kt");
    w.Grade("aperture", "dc");
    w.Raw(
        "            <input><colorspace>ARRI Wide Gamut 4</colorspace><eotf>LogC4</eotf>"
        "<gamma>2.4</gamma><flip>0</flip><flop>0</flop></input>\n"
        "          </colorgrade>\n"
        "          <view><projection_type>rectilinear</projection_type>"
        "<stereo_mode>mono</stereo_mode></view>\n"
        "          <size><width>4608</width><height>3164</height></size>\n"
        "          <handles><in>12</in><out>12</out></handles>\n"
        "          <notes mid=\"");
    w.Number(int64_t{i});
    w.Raw("\">\n");
    for (int n = 0; n < 3; ++n) {
      w.Raw("            <note status=\"open\" frame=\"");
      w.Number(int64_t{w.rnd.Below(4000)});
      w.Raw("\" id=\"q");
      w.Number(int64_t{i * 3 + n});
      w.Raw("\">");
      w.Raw(kNotes[(i + n) % 4]);
      w.Raw("</note>\n");
    }
    w.Raw("          </notes>\n          <metadata>\n");
    for (const auto& item : kMetadata) {
      w.Raw("            <dataitem><key>");
      w.Raw(item[0]);
      w.Raw("</key><value>");
      w.Raw(item[1]);
      w.Raw("</value></dataitem>\n");
    }
    w.Raw("          </metadata>\n        </source_shot>\n");
  }
  w.Raw(
      "      </source_shots>\n    </shot>\n  </render>\n  <metadata>\n"
      "    <dataitem><key>Producer</key><value>Anna Sch\xc3\xa4"
      "fer</value></dataitem>\n"
      "    <dataitem><key>Director</key><value>Ren\xc3\xa9"
      "e Dubois</value></dataitem>\n"
      "  </metadata>\n</torvane>\n");
  return w.out;
}

// On a shared machine the fastest repetition is the one least disturbed by
// other work; run with --benchmark_repetitions to get it next to the mean.
// Read its time column: the rate counters of that row are minima as well.
double Fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The bytes every benchmark reads: the file T2P_DECODE_EXPORT names, or else
// the generated export.
struct Export {
  std::string bytes;
  std::string path;   // empty for the generated export
  std::string error;  // why the file could not be read
};

Export LoadExport() {
  Export e;
  const char* path = std::getenv("T2P_DECODE_EXPORT");
  if (path == nullptr || *path == '\0') {
    e.bytes = MakeExport();
    return e;
  }
  e.path = path;
  std::ifstream in(e.path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0) {
    e.error = "cannot open " + e.path;
    return e;
  }
  e.bytes.resize(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(e.bytes.data(), size)) e.error = "cannot read " + e.path;
  return e;
}

const Export& TheExport() {
  static const Export e = LoadExport();
  return e;
}

// False, with the benchmark skipped, when the file could not be read.
bool Ready(benchmark::State& state) {
  const Export& e = TheExport();
  if (!e.error.empty()) {
    state.SkipWithError(e.error.c_str());
    return false;
  }
  if (!e.path.empty()) state.SetLabel(e.path);
  return true;
}

void BM_DecodeExport(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string& bytes = TheExport().bytes;
  // The heap the records take, in one pass of its own: the accounting costs
  // a lookup per allocation, which the timed passes are spared.
  size_t peak = 0;
  size_t shots = 0;
  {
    const size_t before = g_heap_now;
    g_heap_peak = before;
    torvane::Data data;
    if (Error err = torvane::decodeExport(bytes, &data)) {
      state.SkipWithError(err.text().c_str());
      return;
    }
    peak = g_heap_peak - before;
    shots = data.Render.Shot.SourceShots.size();
  }
  // The generated export has kSourceShots; a file has what its first decode
  // found, and every timed pass must find as many.
  if (TheExport().path.empty() && shots != kSourceShots) {
    state.SkipWithError("wrong number of source shots");
    return;
  }
  g_heap_counting = false;
  for (auto _ : state) {
    // The records of the previous pass go outside the timing, as pugixml's
    // document would if it were not freed in pages.
    auto data = std::make_unique<torvane::Data>();
    Error err = torvane::decodeExport(bytes, data.get());
    if (err) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    if (data->Render.Shot.SourceShots.size() != shots) {
      state.SkipWithError("wrong number of source shots");
      break;
    }
    benchmark::DoNotOptimize(*data);
    state.PauseTiming();
    data.reset();
    state.ResumeTiming();
  }
  g_heap_counting = true;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["export_MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["source_shots"] = static_cast<double>(shots);
}
BENCHMARK(BM_DecodeExport)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);

void BM_Utf8Validate(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string& bytes = TheExport().bytes;
  for (auto _ : state) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    bool valid = true;
    while (p < end) {
      if (static_cast<unsigned char>(*p) < 0x80) {
        ++p;
        continue;
      }
      char32_t r = 0;
      const int n = DecodeUtf8(p, end, &r);
      if (n == 0) {
        valid = false;
        break;
      }
      p += n;
    }
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Utf8Validate)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);

#ifdef T2P_HAVE_PUGIXML
// What the walk makes of a value, by the name of its element or attribute:
// the fields the decoder reads as numbers, and texts.
enum class Field { kText, kInt, kReal };

Field FieldOf(std::string_view name) {
  static constexpr std::string_view kInts[] = {"length", "width", "height", "flip",
                                               "flop",   "in",    "out",    "frame"};
  static constexpr std::string_view kReals[] = {"fps", "gamma", "m", "r", "g", "b", "h",
                                                "s",   "l",     "c", "i", "k", "t", "d"};
  for (std::string_view n : kInts) {
    if (name == n) return Field::kInt;
  }
  for (std::string_view n : kReals) {
    if (name == n) return Field::kReal;
  }
  return Field::kText;
}

// What the walk took: every text's length and the sum of its bytes, the sums
// of the numbers, and how many values of a number field were no number.
struct Taken {
  size_t text_bytes = 0;
  uint64_t byte_sum = 0;
  int64_t int_sum = 0;
  double real_sum = 0;
  size_t not_numbers = 0;
};

void TakeNumber(Field field, std::string_view text, Taken* taken) {
  // An empty number is zero; white space around it does not count.
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return;
  text = text.substr(first, text.find_last_not_of(kSpace) + 1 - first);
  const char* end = text.data() + text.size();
  std::from_chars_result res;
  if (field == Field::kInt) {
    int64_t v = 0;
    res = std::from_chars(text.data(), end, v);
    taken->int_sum += v;
  } else {
    double v = 0;
    res = std::from_chars(text.data(), end, v);
    taken->real_sum += v;
  }
  if (res.ec != std::errc() || res.ptr != end) ++taken->not_numbers;
}

void Take(Field field, std::string_view value, Taken* taken) {
  if (field != Field::kText) {
    TakeNumber(field, value, taken);
    return;
  }
  taken->text_bytes += value.size();
  for (unsigned char c : value) taken->byte_sum += c;
}

// An element's text: all its character data, which pugixml keeps as one node
// per run of text and per CDATA section (a note whose later lines are in a
// CDATA section has two). Only the text of such an element is copied, into
// *joined.
std::string_view TextOf(pugi::xml_node element, std::string* joined) {
  std::string_view text;
  int pieces = 0;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    const pugi::xml_node_type type = child.type();
    if (type != pugi::node_pcdata && type != pugi::node_cdata) continue;
    if (++pieces == 1) {
      text = child.value();
      continue;
    }
    if (pieces == 2) joined->assign(text);
    joined->append(child.value());
  }
  return pieces > 1 ? std::string_view(*joined) : text;
}

void BM_PugixmlParseWalk(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string& bytes = TheExport().bytes;
  // pugixml parses in place; the copy it needs is made into a buffer kept
  // across iterations so that fresh pages do not weigh on its figure.
  std::string scratch(bytes.size(), '\0');
  std::string joined;
  for (auto _ : state) {
    std::memcpy(scratch.data(), bytes.data(), bytes.size());
    pugi::xml_document doc;
    const pugi::xml_parse_result res = doc.load_buffer_inplace(
        scratch.data(), scratch.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!res) {
      state.SkipWithError(res.description());
      break;
    }
    // Every element with its attributes and its text, depth first without
    // recursion; the text nodes are read with their element.
    Taken taken;
    pugi::xml_node node = doc.first_child();
    while (node) {
      if (node.type() == pugi::node_element) {
        for (pugi::xml_attribute attr : node.attributes()) {
          Take(FieldOf(attr.name()), attr.value(), &taken);
        }
        Take(FieldOf(node.name()), TextOf(node, &joined), &taken);
      }
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
      while (node && !node.next_sibling()) node = node.parent();
      if (node) node = node.next_sibling();
    }
    benchmark::DoNotOptimize(taken);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PugixmlParseWalk)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
#endif

}  // namespace

int main(int argc, char** argv) {
  // Keep freed memory in the process: on a virtual machine a page fault costs
  // more than parsing the page, and the figures should compare the readers.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
