// The whole conversion of a large export (10,000 source shots, 10,000 small
// media files in a temporary folder), stage by stage, next to the bare
// system calls the job cannot avoid: one stat and one rename per file, one
// read of the export and one write of the import file. The same conversion
// once more with an earlier copy of every media file already in the upload
// folder, so that every move first sets that copy aside.
//
// Run: build/native/bench/convert_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "assemble.h"
#include "heap_counter.h"
#include "palvo4/encode.h"
#include "platform/platform.h"
#include "relocate.h"
#include "testing/platform_wrapper.h"
#include "torvane/decode.h"
#include "validate.h"

namespace {

// A step that fails would time something else than the conversion: the
// benchmark stops there instead.
void Must(const Error& err) {
  if (!err) return;
  std::fprintf(stderr, "%s\n", err.text().c_str());
  std::exit(1);
}

constexpr int kShots = 10000;
size_t g_import_size = 0;  // measured by the conversion, written by the bare run

// The real platform with standard output and notice boxes swallowed: the
// unmapped-metadata lines would otherwise flood the terminal.
class QuietPlatform : public PlatformWrapper {
 public:
  QuietPlatform() : PlatformWrapper(SystemPlatform()) {}
  void Write(Stream stream, std::string_view bytes) override {
    if (stream == Stream::kErr) PlatformWrapper::Write(stream, bytes);
  }
  bool ShowBox(std::string_view, std::string_view) override { return true; }
  [[noreturn]] void Exit(int code) override {
    std::fprintf(stderr, "conversion ended with code %d\n", code);
    std::exit(code);
  }
  Error StartProcess(const std::string&, const std::vector<std::string>&) override {
    return Error();
  }
};

// The whole file at path, as the conversion reads its export.
Error ReadWhole(Platform& platform, const std::string& path, std::string* bytes) {
  std::unique_ptr<FileBytes> file;
  if (Error err = platform.MapFile(nullptr, path, &file)) return err;
  bytes->assign(file->bytes());
  return file->Finish();
}

// Makes the file name in the folder at dir hold bytes.
Error WriteWhole(Platform& platform, const std::string& dir, const std::string& name,
                 std::string_view bytes) {
  std::unique_ptr<Folder> folder;
  bool made = false;
  if (Error err = platform.OpenFolder(nullptr, dir, false, &folder, &made)) return err;
  return platform.WriteFile(*folder, name, JoinPath(platform, dir, name),
                            [bytes](FileSink& sink) {
                              sink.Append(bytes);
                              return Error();
                            },
                            {});
}

std::string ShotXml(int i, const std::string& out) {
  const std::string n = std::to_string(i);
  return "<source_shot output_file=\"" + out + "/A" + n + "_C001.mov\" output_frame=\"" + n +
         "\"><file>/media/A" + n + "_C001.ari</file><name>A" + n +
         "</name><reel_id>A001</reel_id><scene>1" + n +
         "</scene><take>3</take><length>412</length>"
         "<fps>23.976</fps><timecode>14:02:11:00</timecode><MOS>false</MOS><colorgrade>"
         "<lift><m>0</m><r>-0.01</r><g>0</g><b>0.008</b></lift>"
         "<gain><m>1.05</m><r>1</r><g>0.98</g><b>1.02</b></gain>"
         "<temperature><k>5600</k><t>2.5</t></temperature></colorgrade>"
         "<size><width>4096</width><height>2160</height></size>"
         "<notes mid=\"m\"><note status=\"open\" frame=\"12\" id=\"1\">Boom in frame &amp; "
         "focus buzz on \xC3\x86r\xC3\xB8</note><note frame=\"40\">Circle take</note></notes>"
         "<metadata><dataitem><key>Camera</key><value>A-Cam</value></dataitem>"
         "<dataitem><key>Shot Date</key><value>2026-12-14</value></dataitem>"
         "<dataitem><key>Source Resolution</key><value>4096x2160</value></dataitem>"
         "<dataitem><key>Lens</key><value>Signature Prime 47mm</value></dataitem></metadata>"
         "</source_shot>\n";
}

// A temporary folder with the export and its media, put back in place
// before every iteration.
class Fixture {
 public:
  Fixture() {
    char tmpl[] = "/tmp/t2p-convert-bench.XXXXXX";
    root = mkdtemp(tmpl);
    out = root + "/out";
    upload = root + "/renders/PALVO4-UPLOAD/Day-1";
    std::filesystem::create_directories(out);
    std::filesystem::create_directories(upload);
    std::string xml =
        "<?xml version=\"1.0\"?>\n<torvane version=\"19.1\" project=\"Film\" "
        "render_path=\"" +
        root +
        "/renders\"><render><shot timeline=\"Day 1\">"
        "<fps>25</fps><source_shots>\n";
    for (int i = 0; i < kShots; ++i) {
      xml += ShotXml(i, out);
      const std::string name = "/A" + std::to_string(i) + "_C001.mov";
      sources.push_back(out + name);
      targets.push_back(upload + name);
      int fd = ::open(sources.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      (void)!::write(fd, "media\n", 6);
      ::close(fd);
    }
    xml +=
        "</source_shots></shot></render><metadata><dataitem><key>DIT</key><value>Kai"
        "</value></dataitem></metadata></torvane>\n";
    export_path = root + "/export.xml";
    Must(WriteWhole(SystemPlatform(), root, "export.xml", xml));
    export_size = xml.size();
  }
  ~Fixture() { std::filesystem::remove_all(root); }

  // Moves every media file back to its render folder.
  void Reset() {
    for (int i = 0; i < kShots; ++i) ::rename(targets[i].c_str(), sources[i].c_str());
    ::unlink((upload + "/Film-Day-1.xml").c_str());
  }

  // Puts a file of an earlier run at every target; each is a file of its
  // own, as a hard link to the source would be the source itself. False
  // when one could not be made: the figures would not be those of a full
  // upload folder.
  bool PlaceEarlierCopies() {
    for (const std::string& target : targets) {
      int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) return false;
      const bool written = ::write(fd, "earlier\n", 8) == 8;
      ::close(fd);
      if (!written) return false;
    }
    return true;
  }

  std::string root, out, upload, export_path;
  std::vector<std::string> sources, targets;
  size_t export_size = 0;
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void Convert(benchmark::State& state, bool earlierCopies) {
  Fixture& fx = TheFixture();
  QuietPlatform platform;
  double t[7] = {};
  size_t peak = 0;
  for (auto _ : state) {
    fx.Reset();
    if (earlierCopies && !fx.PlaceEarlierCopies()) {
      state.SkipWithError("cannot place the earlier copies");
      break;
    }
    const size_t heap_before = g_heap_now;
    g_heap_peak = g_heap_now;
    auto t0 = Clock::now();
    std::string bytes;
    Must(ReadWhole(platform, fx.export_path, &bytes));
    auto t1 = Clock::now();
    torvane::Data data;
    if (torvane::decodeExport(bytes, &data)) state.SkipWithError("decode failed");
    std::string().swap(bytes);
    auto t2 = Clock::now();
    std::vector<FileIdentity> looked;
    if (!validateTorvane2Palvo(data, platform, &looked).empty()) {
      state.SkipWithError("invalid export");
    }
    auto t3 = Clock::now();
    std::vector<TorvaneShot> shots;
    {
      Transaction txn(platform, fx.upload);
      Must(relocateShots(platform, std::move(data.Render.Shot.SourceShots), std::move(looked), txn,
                         "", &shots));
    }
    auto t4 = Clock::now();
    palvo4::Data import = assembleImport(platform, data, std::move(shots));
    auto t5 = Clock::now();
    std::string doc;
    Must(palvo4::encodeImportXML(import, &doc));
    g_import_size = doc.size();
    auto t6 = Clock::now();
    Must(WriteWhole(platform, fx.upload, "Film-Day-1.xml", doc));
    auto t7 = Clock::now();
    const Clock::time_point marks[] = {t0, t1, t2, t3, t4, t5, t6, t7};
    for (int i = 0; i < 7; ++i) t[i] += Seconds(marks[i], marks[i + 1]);
    state.SetIterationTime(Seconds(t0, t7));
    peak = std::max(peak, g_heap_peak - heap_before);
  }
  const char* names[] = {"read_ms",     "decode_ms", "validate_ms", "move_ms",
                         "assemble_ms", "encode_ms", "write_ms"};
  for (int i = 0; i < 7; ++i) {
    state.counters[names[i]] = benchmark::Counter(t[i] * 1e3 / state.iterations());
  }
  state.counters["peak_heap_MB"] = benchmark::Counter(peak / 1048576.0);
  state.counters["export_MB"] = benchmark::Counter(fx.export_size / 1048576.0);
}

void BM_Conversion(benchmark::State& state) { Convert(state, false); }
BENCHMARK(BM_Conversion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BareSystemCalls(benchmark::State& state) {
  Fixture& fx = TheFixture();
  std::string doc(g_import_size ? g_import_size : fx.export_size / 2, 'x');
  double read_s = 0, stat_s = 0, rename_s = 0;
  for (auto _ : state) {
    fx.Reset();
    auto t0 = Clock::now();
    std::string bytes;
    Must(ReadWhole(SystemPlatform(), fx.export_path, &bytes));
    auto t1 = Clock::now();
    struct stat st;
    for (int i = 0; i < kShots; ++i) benchmark::DoNotOptimize(::stat(fx.sources[i].c_str(), &st));
    auto t2 = Clock::now();
    for (int i = 0; i < kShots; ++i) ::rename(fx.sources[i].c_str(), fx.targets[i].c_str());
    auto t3 = Clock::now();
    read_s += Seconds(t0, t1);
    stat_s += Seconds(t1, t2);
    rename_s += Seconds(t2, t3);
    int fd = ::open((fx.upload + "/Film-Day-1.xml").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!::write(fd, doc.data(), doc.size());
    ::close(fd);
    state.SetIterationTime(Seconds(t0, Clock::now()));
  }
  state.counters["read_ms"] = benchmark::Counter(read_s * 1e3 / state.iterations());
  state.counters["stat_ms"] = benchmark::Counter(stat_s * 1e3 / state.iterations());
  state.counters["rename_ms"] = benchmark::Counter(rename_s * 1e3 / state.iterations());
}
BENCHMARK(BM_BareSystemCalls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Registered last, so that the benchmarks above run on the folder as always.
// The set-aside files are removed inside the move stage, so move_ms holds
// every step a rerun into a full upload folder costs.
void BM_ConversionOverEarlierCopies(benchmark::State& state) { Convert(state, true); }
BENCHMARK(BM_ConversionOverEarlierCopies)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

// The conversion is timed in a process set up as main sets up the program's:
// the heap above all decides what the stages cost.
int main(int argc, char** argv) {
  SetProcessPolicy();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
