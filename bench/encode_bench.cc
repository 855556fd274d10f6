// Throughput of the import file encoder on a large dailies document.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "palvo4/encode.h"

namespace {

// Allocations made while the encoder runs: the output should grow in few
// steps (the whole document) or be one part's room (in parts), never be
// built from temporaries.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

}  // namespace

// Kept out of line so that the compiler does not pair the malloc and free
// inside them with the new and delete expressions of the callers.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  std::abort();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

palvo4::Data MakeDocument(int takes) {
  palvo4::Data d;
  d.Version = "1.0";
  palvo4::Project& p = d.Project;
  p.Name = "Die Brücke & \"Co\"";
  p.Production = "North Light Pictures";
  p.Producer = "Ann Example";
  p.Director = "Bo Example";
  p.DOP = "Cé Example";
  p.Runtime = "92";
  palvo4::Task& task = p.Tasks.emplace_back();
  task.Name = "DAILIES";
  task.Type = 1;
  palvo4::Reel& reel = task.Reels.emplace_back();
  reel.Name = "Day 14 - Unit B";
  for (int i = 0; i < takes; ++i) {
    palvo4::Take& t = reel.Takes.emplace_back();
    const std::string n = std::to_string(i);
    t.Scene = "12" + std::string(1, static_cast<char>('A' + i % 26));
    t.Take = std::to_string(1 + i % 9);
    t.FilePath = "A014C" + n + "_240501_R1AB.mov";
    t.SourceFormat = "ARRIRAW";
    t.SourceWidth = "4448";
    t.SourceHeight = "3096";
    t.Filename = "A014C" + n + "_240501_R1AB.ari";
    t.Camera = "A";
    t.CameraRoll = "A014";
    t.Shot = "12A-" + n;
    t.ShotDate = {"2024-05-01", "s"};
    t.Framerate = 24000.0 / 1001;
    t.QCReports = {
        {0, "Focus buzz at 01:02:03:04, \"soft\" on the close-up\nre-check in grading", "", ""},
        {1, "Boom in frame <top left> – check with the operator's notes", "", ""},
    };
    t.Transfer = {"TORVANE 18.6.4", "Dee Example"};
  }
  return d;
}

void BM_EncodeImportXML(benchmark::State& state) {
  const palvo4::Data data = MakeDocument(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  allocations = 0;
  for (auto _ : state) {
    std::string out;
    counting = true;
    const Error err = palvo4::encodeImportXML(data, &out);
    counting = false;
    if (err) state.SkipWithError(err.text().c_str());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  const long allocs = allocations.load();
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.counters["allocs_per_doc"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EncodeImportXML)->Arg(10000)->Unit(benchmark::kMillisecond);

// As the run encodes: part by part into a sink, here one that keeps only
// the count and the last byte, where the run writes each part to the file.
void BM_EncodeImportXMLInParts(benchmark::State& state) {
  const palvo4::Data data = MakeDocument(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  size_t parts = 0;
  allocations = 0;
  for (auto _ : state) {
    bytes = 0;
    parts = 0;
    char last = 0;
    counting = true;
    const Error err = palvo4::encodeImportXML(data, [&](std::string_view part) {
      bytes += part.size();
      ++parts;
      if (!part.empty()) last = part.back();
    });
    counting = false;
    if (err) state.SkipWithError(err.text().c_str());
    benchmark::DoNotOptimize(last);
  }
  const long allocs = allocations.load();
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["doc_bytes"] = static_cast<double>(bytes);
  state.counters["parts"] = static_cast<double>(parts);
  state.counters["allocs_per_doc"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EncodeImportXMLInParts)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
