// Channel throughput: producers send 64-byte byte vectors as fast as they can
// while one consumer thread takes everything queued at once (wait for an item,
// then drain_all). Figures are the medians of a few runs.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "runtime/channel.hpp"

namespace {

using kestrova_srv::runtime::Channel;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kItems = 2'000'000;  // per run, over all producers
constexpr std::size_t kItemSize = 64;
constexpr int kRuns = 5;

// Items per second of one run with `producers` sending threads.
double run_once(int producers) {
  auto [tx, rx] = Channel<Bytes>::make();
  const std::size_t per_producer = kItems / static_cast<std::size_t>(producers);
  // The items are made before the clock starts: the figure is the channel's.
  std::vector<std::vector<Bytes>> prepared(producers, std::vector<Bytes>(per_producer, Bytes(kItemSize, 0x5a)));
  std::size_t received = 0;
  const auto start = Clock::now();
  std::thread consumer([&received, rx = rx] {
    std::deque<Bytes> batch;
    for (;;) {
      auto first = rx.recv_for(std::chrono::seconds(10));
      if (!first) return;
      batch.clear();
      rx.drain_all(batch);
      received += 1 + batch.size();
    }
  });
  rx.reset();
  std::vector<std::thread> senders;
  for (int p = 0; p < producers; ++p) {
    senders.emplace_back([&items = prepared[p], tx = tx] {
      for (Bytes& item : items) tx.send(std::move(item));
    });
  }
  tx.reset();
  for (auto& sender : senders) sender.join();
  consumer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(received) / seconds;
}

double median_rate(int producers) {
  std::vector<double> rates;
  for (int i = 0; i < kRuns; ++i) rates.push_back(run_once(producers));
  return bench::median(rates);
}

}  // namespace

int main() {
  for (int producers : {1, 4}) {
    std::printf("BENCH channel-send-drain-%dp %.0f items/s\n", producers, median_rate(producers));
    std::fflush(stdout);
  }
  return 0;
}
