// What the benchmark programs share: seconds per iteration collected while the
// benchmarks run, reduced to medians afterwards and printed as BENCH lines.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The seconds of each iteration of the code measured and of its baseline, run
// side by side in the same iteration.
struct PairedSamples {
  std::vector<double> measured;
  std::vector<double> baseline;
};

// Per figure label, for the lines printed after the run.
inline std::map<std::string, PairedSamples>& paired_samples() {
  static std::map<std::string, PairedSamples> all;
  return all;
}

// Runs the registered benchmarks; false when the command line holds an unknown flag.
inline bool run_registered(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

}  // namespace bench
