// Event parsing throughput on one core, counted in input bytes, for every model
// text with events of 8 channels x 8 windows x 64 samples (7 windows for the two
// layouts that infer the geometry from the length), and for those two layouts the
// same event under growing `windows` settings, whose cost must not follow it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "velloc/parsing/model_table.hpp"
#include "velloc/parsing/tests/sample_events.hpp"

namespace {

using common::Result;
using velloc::Bytes;
using velloc::Params;
using velloc::ParsingError;
using velloc::parsing::sample_events::Geometry;
using velloc::parsing::sample_events::Sample;

struct Case {
  std::string name;
  Sample sample;
  std::uint64_t windows;
};

void parse_loop(benchmark::State& state, const Case& c) {
  const Params params = c.sample.params_with_windows(c.windows);
  const Bytes bytes(c.sample.bytes);
  for (auto _ : state) {
    auto parsed = velloc::parsing::with_event_type(
        c.sample.model, [&]<class E, auto Parse>()->Result<std::size_t, ParsingError> {
          auto event = Parse(bytes, params);
          if (!event.ok()) return common::Err{event.error()};
          benchmark::DoNotOptimize(event->data().data());
          return event->data().size();
        });
    if (!parsed.ok()) {
      state.SkipWithError(("parse failed: " + std::string(velloc::display(parsed.error()))).c_str());
      return;
    }
    benchmark::DoNotOptimize(*parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

std::vector<Case> cases() {
  namespace ev = velloc::parsing::sample_events;
  std::vector<Case> out;
  for (Sample& s : ev::all_models(Geometry{8, 8, 64})) {
    const std::uint64_t windows = s.windows;
    out.push_back({"parse-" + s.model, std::move(s), windows});
  }
  const Geometry inferred{8, 7, 64};
  for (std::uint64_t windows : {8, 512, 65536}) {
    out.push_back({"parse-quenmarv3-w" + std::to_string(windows), ev::quenmarv3(inferred), windows});
    out.push_back({"parse-tilsarv3s-w" + std::to_string(windows), ev::tilsarv3s(inferred), windows});
  }
  return out;
}

// Keeps the throughput of every run for the summary lines.
class Collector : public benchmark::ConsoleReporter {
 public:
  // Uncoloured, so that the summary lines below start their own lines.
  Collector() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.real_accumulated_time <= 0) continue;
      const auto bytes = run.counters.find("bytes_per_second");
      if (bytes == run.counters.end()) continue;
      mb_per_s[run.run_name.function_name] = bytes->second.value / 1e6;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> mb_per_s;
};

void print_ratio(const Collector& collector, const std::string& prefix) {
  double lo = 0, hi = 0;
  for (const char* w : {"w8", "w512", "w65536"}) {
    const auto it = collector.mb_per_s.find(prefix + "-" + w);
    if (it == collector.mb_per_s.end()) return;
    lo = lo == 0 ? it->second : std::min(lo, it->second);
    hi = std::max(hi, it->second);
  }
  std::printf("BENCH %s-windows-ratio %.2f x\n", prefix.c_str(), hi / lo);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Case> all = cases();
  for (const Case& c : all)
    benchmark::RegisterBenchmark(c.name.c_str(), [&c](benchmark::State& state) { parse_loop(state, c); })->MinTime(0.3);
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  for (const Case& c : all) {
    const auto it = collector.mb_per_s.find(c.name);
    if (it != collector.mb_per_s.end()) std::printf("BENCH %s %.0f MB/s\n", c.name.c_str(), it->second);
  }
  print_ratio(collector, "parse-quenmarv3");
  print_ratio(collector, "parse-tilsarv3s");
  return 0;
}
