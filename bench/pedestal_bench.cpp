// Throughput of subtracting pedestals from parsed events: 16 channels of
// 8 windows of 64 samples, labels spread over a 512-window table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "velloc/calibration/pedestals.hpp"

namespace {

using velloc::calibration::Pedestals;

// One event is 16 x 8 x 64 = 8192 floats, the 32 KiB per iteration counted in SetBytesProcessed.
constexpr std::size_t kChannels = 16;
constexpr std::size_t kWindowsPerEvent = 8;
constexpr std::size_t kSamples = 64;
constexpr std::size_t kTableWindows = 512;

struct BenchEvent : velloc::EventLists {};

BenchEvent make_event() {
  BenchEvent e;
  // Every sample starts at 1000.0f.
  e.samples.assign(kChannels, std::vector<float>(kWindowsPerEvent * kSamples, 1000.0f));
  e.labels.assign(kChannels, {});
  // Window w of each channel gets label (509 + 37w) mod 512: w = 0 gives 509 and w = 1 gives 34.
  // The labels wrap past the table's end instead of reading consecutive windows.
  for (auto& labels : e.labels)
    for (std::size_t w = 0; w < kWindowsPerEvent; ++w)
      labels.push_back(static_cast<std::uint16_t>((509 + w * 37) % kTableWindows));
  return e;
}

Pedestals make_table() {
  Pedestals p;
  p.data.assign(kChannels, std::vector<std::vector<float>>(kTableWindows, std::vector<float>(kSamples)));
  for (std::size_t c = 0; c < kChannels; ++c)
    for (std::size_t w = 0; w < kTableWindows; ++w)
      for (std::size_t s = 0; s < kSamples; ++s) p.data[c][w][s] = static_cast<float>((c + w + s) % 7) * 0.25f;
  return p;
}

void BM_PedestalCorrect(benchmark::State& state) {
  const Pedestals pedestals = make_table();
  // Params carries the table's 512 windows, not the 8 that each event holds.
  const velloc::Params params("tilsarv3", kChannels, kTableWindows, kSamples);
  // The one event is passed non-const to every iteration, so whatever correct changes carries into
  // the next. ClobberMemory keeps those writes from being optimised away.
  BenchEvent event = make_event();
  for (auto _ : state) {
    auto status = pedestals.correct(event, params);
    if (!status.ok()) state.SkipWithError("correction failed");
    benchmark::DoNotOptimize(event.samples.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kChannels * kWindowsPerEvent * kSamples * sizeof(float)));
}
BENCHMARK(BM_PedestalCorrect)->MinTime(1.0);

// Adds the project's one-line summary after the usual console table.
class BenchLineReporter : public benchmark::ConsoleReporter {
 public:
  // Without colour, so that the summary line starts with its own text.
  BenchLineReporter() : ConsoleReporter(OO_Tabular) {}

  // The usual table is printed first. Then each error-free run with a bytes_per_second counter
  // gets one BENCH line, which fits the 64-byte buffer.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (run.error_occurred || it == run.counters.end()) continue;
      char line[64];
      std::snprintf(line, sizeof line, "BENCH pedestal-correct %.1f MB/s\n", it->second.value / 1e6);
      GetOutputStream() << line << std::flush;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BenchLineReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
