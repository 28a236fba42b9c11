// Reading random events by index through one `Acquisition` handle, from an
// acquisition whose events sit in one chunk and from one with the same events
// spread over 100 chunks. Both are written with the chunk writer into a temp dir
// (2 x 10 MB) and then left alone for a moment, as a stored acquisition is. Each
// iteration reads the same batch of random indices from both, alternating, so
// both see the same state of the page cache and of the machine; figures are the
// medians of the iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "testsupport/temp_dir.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk.hpp"
#include "velloc/acquisition/chunk_counts.hpp"

namespace {

namespace acq = velloc::acquisition;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kEvents = 100'000;
constexpr std::size_t kEventSize = 100;
constexpr std::size_t kChunks = 100;
constexpr std::size_t kBatch = 2'000;
constexpr int kIterations = 10;
constexpr const char* kMetadata = "params:\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n";

struct Samples {
  std::vector<double> one_chunk;
  std::vector<double> many_chunks;
};

Samples& samples() {
  static Samples all;
  return all;
}

testsupport::TempDir& temp_dir() {
  static testsupport::TempDir dir;
  return dir;
}

std::vector<std::uint8_t> event(std::uint64_t index) {
  std::vector<std::uint8_t> bytes(kEventSize, static_cast<std::uint8_t>(index));
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(index >> (8 * i));
  return bytes;
}

// Writes kEvents events, moving on to the next chunk whenever one is full.
std::optional<acq::Acquisition> build(const char* name, std::size_t capacity) {
  const auto root = temp_dir() / name;
  auto acquisition = acq::Acquisition::create(root, std::move(acq::Metadata::try_from(kMetadata)).value());
  if (!acquisition.ok()) return std::nullopt;
  auto builder = acq::chunk::WriteChunkFileBuilder::with_capacity(capacity);
  builder.metadata(kMetadata);
  std::optional<acq::chunk::WriteChunkFile> writer;
  std::size_t number = 0;
  for (std::uint64_t i = 0; i < kEvents; ++i) {
    auto bytes = event(i);
    if (!writer || !writer->can_fit(bytes)) {
      writer.reset();  // closes the full chunk before the next one appears
      auto opened = builder.open(root, number++);
      if (!opened.ok()) return std::nullopt;
      writer.emplace(std::move(opened).value());
    }
    if (!writer->write(std::move(bytes)).ok()) return std::nullopt;
  }
  return std::move(acquisition).value();
}

double read_batch(const acq::Acquisition& acquisition, const std::vector<std::uint64_t>& indices) {
  const auto start = Clock::now();
  for (std::uint64_t index : indices) {
    auto bytes = acquisition.get(index);
    if (!bytes.ok() || bytes->size() != kEventSize || (*bytes)[0] != static_cast<std::uint8_t>(index)) return -1;
    benchmark::DoNotOptimize(bytes->data());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void acquisition_read(benchmark::State& state, const acq::Acquisition* one, const acq::Acquisition* many) {
  std::mt19937_64 random(42);
  std::uniform_int_distribution<std::uint64_t> pick(0, kEvents - 1);
  std::vector<std::uint64_t> indices(kBatch);
  for (auto _ : state) {
    for (auto& index : indices) index = pick(random);
    const double one_s = read_batch(*one, indices);
    const double many_s = read_batch(*many, indices);
    if (one_s <= 0 || many_s <= 0) {
      state.SkipWithError("read failed");
      return;
    }
    state.SetIterationTime(many_s);
    samples().one_chunk.push_back(one_s);
    samples().many_chunks.push_back(many_s);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t per_chunk = kEvents / kChunks;
  const std::size_t sector = 8 + std::char_traits<char>::length(kMetadata);
  auto one = build("one", acq::chunk::kDefaultCapacity);
  auto many = build("many", sector + per_chunk * kEventSize + 1);
  if (!one || !many || one->chunk_count() != 1 || many->chunk_count() != kChunks) {
    std::fprintf(stderr, "could not build the acquisitions\n");
    return 1;
  }
  std::this_thread::sleep_for(acq::kSettleTime + std::chrono::milliseconds(100));

  benchmark::RegisterBenchmark("acquisition_read/1_vs_100_chunks", acquisition_read, &*one, &*many)
      ->Iterations(kIterations)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  if (!bench::run_registered(argc, argv)) return 1;

  if (samples().one_chunk.empty()) return 1;
  const double one_rate = static_cast<double>(kBatch) / bench::median(samples().one_chunk);
  const double many_rate = static_cast<double>(kBatch) / bench::median(samples().many_chunks);
  std::printf("BENCH acq-read-1chunk %.0f events/s\n", one_rate);
  std::printf("BENCH acq-read-100chunks %.0f events/s\n", many_rate);
  std::printf("BENCH acq-read-100chunks-ratio %.2f x\n", many_rate / one_rate);
  return 0;
}
