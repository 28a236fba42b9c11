// The storage path in process: events channel -> writer thread -> chunk files in
// a temp dir, against the chunk writer alone writing the same events in the same
// iteration (alternating, so both see the same state of the page cache and of the
// machine). Each iteration writes kVolume bytes of events each way; the time of
// the storage path runs from the first send until the writer has closed its
// chunk, after the sender went. Figures are medians over the iterations, whose
// order alternates.
//
// The full path from the raw stream: raw channel -> stop-word packager on a loop
// thread of its own -> events channel -> writer -> files, the raw stream cut into
// 64 KiB reads as a board link delivers them. The loop cuts after every read, as
// it does while it keeps up with the link (the reads are all queued at once here,
// and one pass over 64 MiB would measure the growth of the packager's buffer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "runtime/channel.hpp"
#include "testsupport/temp_dir.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk.hpp"
#include "velloc/acquisition/metadata.hpp"
#include "workers/packager/stop_word_packager.hpp"
#include "workers/storager/writer.hpp"

namespace {

namespace chunk = velloc::acquisition::chunk;
namespace storager = kestrova_srv::workers::storager;
namespace packager = kestrova_srv::workers::packager;
namespace runtime = kestrova_srv::runtime;
using velloc::acquisition::Acquisition;
using Clock = std::chrono::steady_clock;
using Event = storager::Event;

constexpr std::size_t kVolume = 64u << 20;
constexpr std::size_t kRawRead = 64u << 10;
constexpr int kIterations = 10;
constexpr const char* kMetadata =
    "params:\n  model: quenmarv3\n  channels: 1\n  windows: 1\n  samples: 4\nregisters: {}\n";
const std::vector<std::uint8_t> kEventStop = {0xFA, 0xCE};
const std::vector<std::uint8_t> kAnswerStop = {0xFB, 0xCF};

testsupport::TempDir& temp_dir() {
  static testsupport::TempDir dir;
  return dir;
}

// A fresh acquisition directory for one run; the previous one is removed first.
Acquisition fresh_acquisition() {
  const auto dir = temp_dir() / "acq";
  std::filesystem::remove_all(dir);
  auto metadata = velloc::acquisition::Metadata::try_from(kMetadata);
  return std::move(Acquisition::create(dir, *metadata)).value();
}

// Event payloads stay below 0x80, so no stop word appears inside one.
Event event_bytes(std::size_t size, std::size_t n) {
  Event event(size);
  for (std::size_t i = 0; i < size; ++i) event[i] = static_cast<std::uint8_t>((n * 31 + i * 7) & 0x7F);
  std::copy(kEventStop.begin(), kEventStop.end(), event.end() - static_cast<std::ptrdiff_t>(kEventStop.size()));
  return event;
}

std::vector<Event> events_of(std::size_t size) {
  std::vector<Event> events;
  events.reserve(kVolume / size);
  for (std::size_t n = 0; n < kVolume / size; ++n) events.push_back(event_bytes(size, n));
  return events;
}

// The events back to back, cut into reads of kRawRead bytes.
std::vector<Event> raw_reads(const std::vector<Event>& events) {
  std::vector<Event> reads(1);
  for (const Event& event : events) {
    for (std::uint8_t byte : event) {
      if (reads.back().size() == kRawRead) reads.emplace_back();
      reads.back().push_back(byte);
    }
  }
  return reads;
}

std::size_t bytes_of(const std::vector<Event>& events) {
  std::size_t total = 0;
  for (const Event& event : events) total += event.size();
  return total;
}

// Starts a writer on a fresh acquisition; returns its thread.
std::thread start_writer(runtime::Receiver<storager::EventBatch> rx, const storager::StopFlag& stop) {
  Acquisition acq = fresh_acquisition();
  std::thread writer([rx, acq, stop] { storager::run_storager_impl(rx, acq, stop); });
  // The writer discards what is queued when it starts: begin once it waits.
  while (rx.stats().waiting == 0) std::this_thread::yield();
  return writer;
}

runtime::ChannelLimit<storager::EventBatch> events_cap() {
  return runtime::byte_cap<storager::EventBatch>(runtime::kDataChannelCap, "bench", "events");
}

// Events go in batches of about one 64 KiB read, as the packager cuts them.
double storage_path(const std::vector<Event>& events) {
  auto [tx, rx] = runtime::Channel<storager::EventBatch>::make(events_cap());
  auto stop = std::make_shared<storager::WriterStop>();
  std::thread writer = start_writer(std::move(rx), stop);
  const auto start = Clock::now();
  storager::EventBatch batch;
  for (const Event& event : events) {
    batch.add(event);
    if (batch.byte_size() >= kRawRead) tx.send(std::exchange(batch, {}));
  }
  if (!batch.empty()) tx.send(std::move(batch));
  tx.reset();  // the writer writes what is queued and ends
  writer.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double chunk_alone(const std::vector<Event>& events) {
  Acquisition acq = fresh_acquisition();
  const auto start = Clock::now();
  {
    auto writer = chunk::WriteChunkFileBuilder().metadata(*acq.metadata_str()).open(acq.path(), 0);
    if (!writer.ok()) return -1;
    for (const Event& event : events)
      if (!writer->write(std::span<const std::uint8_t>(event)).ok()) return -1;
  }  // closing flushes and cuts the ".bin" back
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double full_pipeline(std::vector<Event> reads) {
  auto [raw_tx, raw_rx] = runtime::Channel<Event>::make(runtime::byte_cap(runtime::kDataChannelCap, "bench", "raw"));
  auto [tx, rx] = runtime::Channel<storager::EventBatch>::make(events_cap());
  auto stop = std::make_shared<storager::WriterStop>();
  std::thread writer = start_writer(std::move(rx), stop);
  std::thread cutter([raw = std::move(raw_rx), events = std::move(tx)]() mutable {
    packager::StopWordPackager packager(packager::PackagerConfig{"quenmarv3", kEventStop, kAnswerStop});
    for (;;) {
      auto read = raw.recv_for(std::chrono::milliseconds(5));
      if (!read.ok()) {
        if (read.error() == runtime::RecvError::Closed) break;
        continue;
      }
      packager.append(*read);
      std::vector<packager::Package> answers;
      storager::EventBatch batch;
      packager.cut_into(answers, batch);
      if (!batch.empty()) events.send(std::move(batch));
    }
  });
  const auto start = Clock::now();
  for (Event& read : reads) raw_tx.send(std::move(read));
  raw_tx.reset();
  cutter.join();  // its events sender goes with it
  writer.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void storage_write(benchmark::State& state, const std::string& label) {
  const auto events = events_of(static_cast<std::size_t>(state.range(0)));
  auto& s = bench::paired_samples()[label];
  bool alone_first = true;
  for (auto _ : state) {
    // Alternating which goes first, so neither always meets the write-back of the other's files.
    double alone = alone_first ? chunk_alone(events) : 0;
    const double path = storage_path(events);
    if (!alone_first) alone = chunk_alone(events);
    alone_first = !alone_first;
    if (alone <= 0 || path <= 0) {
      state.SkipWithError("write failed");
      return;
    }
    state.SetIterationTime(path);
    s.baseline.push_back(alone);
    s.measured.push_back(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(events)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
}

void pipeline(benchmark::State& state, const std::string& label) {
  const auto reads = raw_reads(events_of(static_cast<std::size_t>(state.range(0))));
  auto& s = bench::paired_samples()[label];
  for (auto _ : state) {
    const double seconds = full_pipeline(reads);
    state.SetIterationTime(seconds);
    s.measured.push_back(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(reads)));
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<std::size_t, const char*> sizes[] = {{64, "64B"}, {1024, "1KiB"}, {8192, "8KiB"}};
  for (const auto& [size, label] : sizes) {
    benchmark::RegisterBenchmark((std::string("storage/") + label).c_str(), storage_write, std::string(label))
        ->Arg(static_cast<std::int64_t>(size))
        ->Iterations(kIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  const std::pair<std::size_t, const char*> pipeline_sizes[] = {{64, "64B"}, {1024, "1KiB"}};
  for (const auto& [size, label] : pipeline_sizes) {
    benchmark::RegisterBenchmark((std::string("pipeline/") + label).c_str(), pipeline, std::string("pipeline-") + label)
        ->Arg(static_cast<std::int64_t>(size))
        ->Iterations(kIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }

  if (!bench::run_registered(argc, argv)) return 1;

  const auto& samples = bench::paired_samples();
  for (const auto& [size, label] : sizes) {
    const auto found = samples.find(label);
    if (found == samples.end() || found->second.measured.empty()) continue;
    const double path_s = bench::median(found->second.measured);
    const double alone_s = bench::median(found->second.baseline);
    const double events = static_cast<double>(kVolume / size);
    if (size == 64)
      std::printf("BENCH storage-%s-events %.0f events/s\n", label, events / path_s);
    else
      std::printf("BENCH storage-%s %.1f MB/s\n", label, static_cast<double>(kVolume) / path_s / 1e6);
    std::printf("BENCH chunk-alone-%s %.1f MB/s\n", label, static_cast<double>(kVolume) / alone_s / 1e6);
    std::printf("BENCH storage-%s-ratio %.2f x\n", label, alone_s / path_s);
  }
  for (const auto& [size, label] : pipeline_sizes) {
    const auto found = samples.find(std::string("pipeline-") + label);
    if (found == samples.end() || found->second.measured.empty()) continue;
    const double seconds = bench::median(found->second.measured);
    if (size == 64)
      std::printf("BENCH pipeline-inproc-%s %.0f events/s\n", label, static_cast<double>(kVolume / size) / seconds);
    else
      std::printf("BENCH pipeline-inproc-%s %.1f MB/s\n", label, static_cast<double>(kVolume) / seconds / 1e6);
  }
  return 0;
}
