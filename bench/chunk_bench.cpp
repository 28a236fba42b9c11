// Chunk writing against plain write(2) of the same bytes in 1 MiB blocks, both
// into the same temp dir. Each iteration writes kVolume bytes once each way
// (open, write, close), alternating, so both see the same state of the page cache
// and of the machine; figures are the medians of the iterations. Files are
// removed after each write, so the disk never holds more than one of them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "testsupport/temp_dir.hpp"
#include "velloc/acquisition/chunk.hpp"

namespace {

namespace chunk = velloc::acquisition::chunk;
using Clock = std::chrono::steady_clock;

// 64 MiB per write each way. With kBlock at 1 MiB, write_plain makes 64 write calls. The 64 B, 1
// KiB and 8 KiB event sizes all divide it exactly, so the chunk writer also gets exactly kVolume
// bytes of events, for example 1,048,576 events of 64 bytes.
constexpr std::size_t kVolume = 64u << 20;
constexpr std::size_t kBlock = 1u << 20;
constexpr int kIterations = 4;  // 256 MiB each way per event size

testsupport::TempDir& temp_dir() {
  static testsupport::TempDir dir;
  return dir;
}

// Byte i is (i * 31 + 7) mod 256, so byte 0 is 7 and byte 1 is 38. Events and plain blocks both
// use this non-constant pattern.
std::vector<std::uint8_t> bytes(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return out;
}

// Gives -1 when the body reports failure, so a failed write shows up as a non-positive time that
// chunk_write checks for.
template <class F>
double timed(F&& body) {
  const auto start = Clock::now();
  if (!body()) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each call reopens chunk number 0 in the same dir, so every iteration writes the same chunk file
// anew. The writer is closed when it goes out of scope at return.
bool write_chunk(const chunk::WriteChunkFileBuilder& builder, const std::vector<std::uint8_t>& event) {
  auto writer = builder.open(temp_dir().path(), 0);
  if (!writer.ok()) return false;
  for (std::size_t i = 0, n = kVolume / event.size(); i < n; ++i)
    if (!writer->write(std::span<const std::uint8_t>(event)).ok()) return false;
  return true;  // closing flushes and cuts the ".bin" back
}

// O_TRUNC overwrites any leftover plain.bin. A short write counts as failure and stops the loop,
// but the descriptor is still closed and its result checked.
bool write_plain(const std::filesystem::path& path, const std::vector<std::uint8_t>& block) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < kVolume; done += kBlock)
    ok = ::write(fd, block.data(), kBlock) == static_cast<ssize_t>(kBlock);
  return ::close(fd) == 0 && ok;
}

// Runs before the failure check in chunk_write, so even a failed iteration leaves no output behind
// for the next one.
void remove_outputs() {
  std::filesystem::remove(chunk::bin_path(temp_dir().path(), 0));
  std::filesystem::remove(chunk::idx_path(temp_dir().path(), 0));
  std::filesystem::remove(temp_dir() / "plain.bin");
}

// state.range(0) is the event size and label keys the shared samples. Only the chunked time is set
// as the iteration time, so the framework's own figures describe the chunk writer, and the plain
// times go to the baseline.
void chunk_write(benchmark::State& state, const std::string& label) {
  const auto event = bytes(static_cast<std::size_t>(state.range(0)));
  const auto block = bytes(kBlock);
  const auto builder = chunk::WriteChunkFileBuilder().metadata("params: {}\nregisters: {}\n");
  auto& s = bench::paired_samples()[label];
  for (auto _ : state) {
    const double plain = timed([&] { return write_plain(temp_dir() / "plain.bin", block); });
    const double chunked = timed([&] { return write_chunk(builder, event); });
    remove_outputs();
    if (plain <= 0 || chunked <= 0) {
      state.SkipWithError("write failed");
      return;
    }
    state.SetIterationTime(chunked);
    s.baseline.push_back(plain);
    s.measured.push_back(chunked);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kVolume));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (kVolume / event.size())));
  // Plain throughput from the median baseline time, for example 64 MiB in 0.05 s is about 1.34e9
  // bytes per second.
  state.counters["plain_bytes_per_second"] =
      benchmark::Counter(static_cast<double>(kVolume) / bench::median(s.baseline));
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<std::size_t, const char*> sizes[] = {{64, "64B"}, {1024, "1KiB"}, {8192, "8KiB"}};
  for (const auto& [size, label] : sizes) {
    benchmark::RegisterBenchmark((std::string("chunk_write/") + label).c_str(), chunk_write, std::string(label))
        ->Arg(static_cast<std::int64_t>(size))
        ->Iterations(kIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }

  if (!bench::run_registered(argc, argv)) return 1;

  // A label without samples is skipped, for instance when its benchmark was filtered out or failed
  // in its first iteration.
  for (const auto& [size, label] : sizes) {
    const auto found = bench::paired_samples().find(label);
    if (found == bench::paired_samples().end() || found->second.measured.empty()) continue;
    const double chunk_s = bench::median(found->second.measured);
    const double plain_s = bench::median(found->second.baseline);
    // MB here means 1e6 bytes, so 64 MiB is about 67.1 MB, and 0.1 s gives 671.1 MB/s.
    const double chunk_mb = static_cast<double>(kVolume) / chunk_s / 1e6;
    const double plain_mb = static_cast<double>(kVolume) / plain_s / 1e6;
    std::printf("BENCH chunk-write-%s %.1f MB/s\n", label, chunk_mb);
    std::printf("BENCH chunk-write-%s-events %.0f events/s\n", label, static_cast<double>(kVolume / size) / chunk_s);
    std::printf("BENCH plain-write-%s %.1f MB/s\n", label, plain_mb);
    // Above 1 means the chunk writer outran plain write(2) on the same bytes.
    std::printf("BENCH chunk-write-%s-ratio %.2f x\n", label, chunk_mb / plain_mb);
  }
  return 0;
}
