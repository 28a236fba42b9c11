// The events queue between the package worker and the storage worker, with
// the real workers on both sides and the test in place of the board reader:
// what the queue drops is counted once, and what a spike of queued events
// took in memory is given back once the queue has drained.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "runtime/channel.hpp"
#include "runtime/raw_stream.hpp"
#include "runtime/thread_registry.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/io_threads.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/temp_dir.hpp"
#include "workers/packager/package_worker.hpp"
#include "workers/storager/storage_worker.hpp"
#include "workers/storager/tests/stored_events.hpp"

namespace kestrova_srv::workers {
namespace events_queue_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testsupport::eventually;
using testsupport::kDeadline;
using velloc::acquisition::testing::create_acquisition;

const Bytes kEventStop{0xFA, 0x5A};
const Bytes kAnswerStop{0xFA, 0xCE};
constexpr std::size_t kMiB = std::size_t{1} << 20;

// The sanitizers' allocators keep what is freed in quarantines of their own:
// the process's memory says nothing of the server's there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif

// The memory the process holds now.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A stretch of the board's stream: `count` events of `size` bytes, each
// ending in the event stop word, with filler that holds no stop word.
Bytes board_stream(std::size_t count, std::size_t size) {
  Bytes stream;
  stream.reserve(count * size);
  for (std::size_t n = 0; n < count; ++n) {
    for (std::size_t i = 0; i + kEventStop.size() < size; ++i)
      stream.push_back(static_cast<std::uint8_t>((n * 7 + i * 13) % 0xF0));
    stream.insert(stream.end(), kEventStop.begin(), kEventStop.end());
  }
  return stream;
}

// The package worker and the storage worker joined by an events queue of
// `events_cap` bytes, as the worker set joins them, running on two threads;
// the test pours the raw stream in.
class Road {
 public:
  Road(const fs::path& root, std::size_t events_cap, storager::WriterSettings settings = {})
      : events_(runtime::Channel<EventBatch>::make(
            runtime::byte_cap<EventBatch>(events_cap, "kestrova_srv::test", "events"))),
        package_(std::move(raw_.rx), events_.tx, std::move(answers_.tx)),
        storage_(root, events_.rx, threads_, std::move(settings)),
        packaging_(rt_.spawn(package_.start())),
        storing_(rt_.spawn(storage_.start())) {
    EXPECT_TRUE(rt_.run(package_.set_configuration({"quenmarv3", kEventStop, kAnswerStop})).ok());
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;
  ~Road() { stop(); }

  // Pours `bytes` of the stream in, `chunk` after `chunk`, no faster than the
  // package worker cuts them, and waits until every event cut is queued.
  void pour(const Bytes& chunk, std::size_t bytes) {
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
      raw_.tx.send(chunk);
      if (raw_.tx.stats().depth > 64) {
        ASSERT_TRUE(eventually([&] { return raw_.tx.stats().depth <= 8; }));
      }
    }
    ASSERT_TRUE(eventually([&] { return raw_.tx.stats().depth == 0; }));
  }

  // Chooses the output `name`, or none.
  void choose(std::optional<std::string> name) {
    auto chosen = rt_.run(storage_.set_output(std::move(name)));
    ASSERT_TRUE(chosen.ok() && chosen->ok());
  }

  runtime::ChannelStats events() const { return events_.rx.stats(); }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    EXPECT_TRUE(rt_.run(package_.stop()).ok());
    EXPECT_TRUE(rt_.run(storage_.stop()).ok());
    EXPECT_EQ(packaging_.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(storing_.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(threads_->join_all(kDeadline).detached.empty());
  }

 private:
  testsupport::IoThreads rt_{2};
  std::shared_ptr<runtime::ThreadRegistry> threads_ = std::make_shared<runtime::ThreadRegistry>();
  runtime::Channel<runtime::RawItem>::Ends raw_ = runtime::Channel<runtime::RawItem>::make();
  runtime::Channel<Bytes>::Ends answers_ = runtime::Channel<Bytes>::make();
  runtime::Channel<EventBatch>::Ends events_;
  packager::PackageWorker package_;
  storager::StorageWorker storage_;
  std::future<ControllerEnd> packaging_;
  std::future<ControllerEnd> storing_;
  bool stopped_ = false;
};

class EventsQueueTest : public ::testing::Test {
 protected:
  EventsQueueTest() { fs::create_directories(root); }

  logging::Capture capture;
  testsupport::TempDir temp;
  fs::path root = temp / "root";
};

// What the lines that count lost events count, summed.
struct Losses {
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
  std::size_t full_queue_lines = 0;
  std::size_t without_bytes = 0;  // lines that count events but not their bytes
};

Losses losses(const logging::Capture& capture) {
  Losses sums;
  for (const auto& event : capture.events()) {
    const auto lost = event.field("events_lost");
    if (!lost) continue;
    sums.events += std::stoull(*lost);
    if (auto bytes = event.field("bytes_dropped"))
      sums.bytes += std::stoull(*bytes);
    else
      ++sums.without_bytes;
    if (event.message == "Channel is full, dropping new items") ++sums.full_queue_lines;
  }
  return sums;
}

// Events that find the queue full while no output is chosen are dropped a
// batch at a time: each is counted once, in the queue's lines or in the line
// of the next choice, with its bytes; the rest is stored.
TEST_F(EventsQueueTest, EventsDroppedAtTheQueuesCapAreCountedOnceWithTheirBytes) {
  const fs::path a = create_acquisition(root / "a").path();
  constexpr std::size_t kEventBytes = 2048;
  const Bytes chunk = board_stream(32, kEventBytes);
  constexpr std::size_t kPoured = 64 * kMiB;
  {
    Road road(root, 8 * kMiB);
    road.pour(chunk, kPoured);
    road.choose("a");
    road.stop();
  }  // the queue closes: it reports the drops it has not reported yet

  const std::uint64_t stored = storager::testing::stored_count(a);
  const Losses lost = losses(capture);
  EXPECT_GT(lost.full_queue_lines, 0u);
  EXPECT_EQ(lost.without_bytes, 0u);
  EXPECT_EQ(lost.events + stored, kPoured / kEventBytes);
  EXPECT_EQ(lost.bytes + stored * kEventBytes, kPoured);
}

// Hundreds of megabytes of events queued while no output is chosen, and
// dropped when one is: the server's memory falls back near where it began,
// spike after spike.
TEST_F(EventsQueueTest, MemoryOfASpikeOfQueuedEventsIsGivenBack) {
  create_acquisition(root / "a");
  // Under a sanitizer a smaller spike still takes the road that gives memory back.
  const std::size_t spike = kPlainAllocator ? 400 * kMiB : 16 * kMiB;
  storager::WriterSettings settings;
  settings.trim_after_spike = std::min(settings.trim_after_spike, spike / 2);
  Road road(root, runtime::kDataChannelCap, settings);
  const Bytes chunk = board_stream(32, 2048);  // 64 KiB of 2 KiB events
  const std::size_t start = resident_bytes();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    road.choose(std::nullopt);
    road.pour(chunk, spike);
    ASSERT_TRUE(eventually([&] { return road.events().queued_bytes >= spike; }));
    if (kPlainAllocator) {
      EXPECT_GT(resident_bytes(), start + spike / 2);  // the spike took memory indeed
    }
    road.choose("a");
    ASSERT_TRUE(eventually([&] { return road.events().depth == 0; }));
    if (kPlainAllocator) {
      EXPECT_TRUE(eventually([&] { return resident_bytes() < start + 200 * kMiB; }))
          << "start " << start / kMiB << " MiB, now " << resident_bytes() / kMiB << " MiB";
    }
  }
  road.stop();
}

}  // namespace events_queue_test
}  // namespace kestrova_srv::workers
