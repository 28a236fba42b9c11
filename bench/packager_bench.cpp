// Stop-word packaging throughput on one core: a stream of 1 KiB events with 2- and
// 4-byte stop words, fed in 1456-byte chunks (a datagram's payload), one cut per
// chunk, against the plain per-byte scanner on the same stream in the same run.
// Each iteration packages the whole stream once each way; figures are medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "workers/packager/stop_word_packager.hpp"
#include "workers/packager/tests/naive_packager.hpp"

namespace {

namespace pk = kestrova_srv::workers::packager;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kEventSize = 1024;
constexpr std::size_t kVolume = 64u << 20;
constexpr std::size_t kChunk = 1456;
constexpr int kIterations = 5;

// Random payloads (stop-word bytes included), each event ended by the stop word,
// with no stop word inside a payload so every event is kEventSize bytes.
Bytes stream(const Bytes& stop_word) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes out;
  out.reserve(kVolume);
  while (out.size() + kEventSize <= kVolume) {
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < kEventSize - stop_word.size(); ++i) {
      out.push_back(static_cast<std::uint8_t>(byte(rng)));
      const std::size_t n = out.size() - start;
      if (n >= stop_word.size() &&
          std::memcmp(out.data() + out.size() - stop_word.size(), stop_word.data(), stop_word.size()) == 0)
        out.back() ^= 0x01;
    }
    out.insert(out.end(), stop_word.begin(), stop_word.end());
  }
  return out;
}

// Returns the number of events cut.
template <class Packager>
std::size_t package_all(Packager& packager, const Bytes& data) {
  std::size_t events = 0;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    packager.append(std::span<const std::uint8_t>(data.data() + at, std::min(kChunk, data.size() - at)));
    pk::Packages cut = packager.cut();
    events += cut.events.size();
    benchmark::DoNotOptimize(cut.events.data());
  }
  return events;
}

template <class F>
double timed(F&& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void packaging(benchmark::State& state, const std::string& label, const Bytes& event_word, const Bytes& answer_word) {
  const Bytes data = stream(event_word);
  const pk::PackagerConfig config{"bench", event_word, answer_word};
  const std::size_t expected = data.size() / kEventSize;
  auto& s = bench::paired_samples()[label];
  for (auto _ : state) {
    std::size_t fast_events = 0, naive_events = 0;
    const double fast = timed([&] {
      pk::StopWordPackager packager(config);
      fast_events = package_all(packager, data);
    });
    const double naive = timed([&] {
      pk::testing::NaivePackager packager(config);
      naive_events = package_all(packager, data);
    });
    if (fast_events != expected || naive_events != expected) {
      state.SkipWithError("wrong number of events");
      return;
    }
    state.SetIterationTime(fast);
    s.measured.push_back(fast);
    s.baseline.push_back(naive);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  struct Case {
    const char* label;
    Bytes event_word;
    Bytes answer_word;
  };
  const std::vector<Case> cases = {
      {"packager-2B-stop", {0xFA, 0xCE}, {0xAD, 0xDE}},
      {"packager-4B-stop", {0xFA, 0xCE, 0xB0, 0x0C}, {0xAD, 0xDE, 0xB0, 0x0C}},
  };
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(c.label, packaging, std::string(c.label), c.event_word, c.answer_word)
        ->Iterations(kIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }

  if (!bench::run_registered(argc, argv)) return 1;

  for (const Case& c : cases) {
    const auto found = bench::paired_samples().find(c.label);
    if (found == bench::paired_samples().end() || found->second.measured.empty()) continue;
    const double volume = static_cast<double>(kVolume / kEventSize * kEventSize);
    const double fast_mb = volume / bench::median(found->second.measured) / 1e6;
    const double naive_mb = volume / bench::median(found->second.baseline) / 1e6;
    std::printf("BENCH %s %.1f MB/s\n", c.label, fast_mb);
    std::printf("BENCH %s-naive %.1f MB/s\n", c.label, naive_mb);
    std::printf("BENCH %s-ratio %.2f x\n", c.label, fast_mb / naive_mb);
  }
  return 0;
}
