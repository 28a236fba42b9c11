#include "workers/storager/writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "runtime/thread_registry.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/file_size_limit.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/small_tmpfs.hpp"
#include "testsupport/temp_dir.hpp"
#include "workers/storager/tests/stored_events.hpp"

namespace kestrova_srv::workers::storager {
namespace writer_test {

using namespace std::chrono_literals;
using namespace testing;
using testsupport::eventually;
using testsupport::kDeadline;
namespace chunk = velloc::acquisition::chunk;
using velloc::acquisition::Acquisition;

std::vector<logging::CapturedEvent> with_message(const logging::Capture& capture, std::string_view start) {
  std::vector<logging::CapturedEvent> found;
  for (auto& event : capture.events())
    if (event.message.starts_with(start)) found.push_back(event);
  return found;
}

// Every event the writer's ERROR lines count as lost, summed over its lines.
std::size_t lost_events(const logging::Capture& capture) {
  std::size_t total = 0;
  for (const auto& event : capture.events()) {
    if (event.target != kLogTarget || event.level != logging::Level::Error) continue;
    total += std::stoul(event.field("events_lost").value_or("0"));
  }
  return total;
}

// The numbers of the events stored in the acquisition at `dir`, each checked
// against what was sent under its number; a malformed one counts as a number
// outside `sent`.
struct ReadBack {
  std::vector<std::uint32_t> numbers;
  std::size_t malformed = 0;
};

ReadBack read_back(const fs::path& dir, std::uint32_t sent, const std::function<std::size_t(std::uint32_t)>& size) {
  ReadBack back;
  for (const Event& event : stored_events(dir)) {
    const std::uint32_t n = event.size() >= 4 ? number_of(event) : sent;
    if (n >= sent || event != numbered_event(n, size(n))) {
      ++back.malformed;
      continue;
    }
    back.numbers.push_back(n);
  }
  return back;
}

class WriterTest : public ::testing::Test {
 protected:
  void start(WriterSettings settings = {}) {
    auto acq = Acquisition::open(dir);
    ASSERT_TRUE(acq.ok());
    writer = threads.spawn("storage writer", [rx = events.rx, acq = *acq, stop = stop, settings] {
      run_storager_impl(rx, acq, stop, settings);
    });
    if (!stop->load()) {
      ASSERT_TRUE(writer_waiting(events.rx));
    }
  }

  // Stops the writer and waits for it to close its chunk.
  void finish() {
    stop->store(true);
    ASSERT_TRUE(writer.wait_for(kDeadline));
  }

  bool written(std::size_t count) {
    return eventually([&] { return stored_count(dir) == count; });
  }

  testsupport::TempDir temp;
  fs::path dir = velloc::acquisition::testing::create_acquisition(temp / "acq").path();
  runtime::Channel<EventBatch>::Ends events = runtime::Channel<EventBatch>::make();
  StopFlag stop = std::make_shared<WriterStop>();
  runtime::ThreadRegistry threads;
  runtime::ThreadHandle writer;
};

TEST_F(WriterTest, WritesEveryLaterEventInOrderFromChunkZero) {
  logging::Capture capture;
  std::vector<Event> before;
  send_numbered(events.tx, 1000, 3, before);  // queued before the writer starts: never written
  start();
  EXPECT_TRUE(events.rx.empty());
  std::vector<Event> sent;
  send_numbered(events.tx, 0, 500, sent);
  ASSERT_TRUE(written(sent.size()));
  finish();

  EXPECT_TRUE(same_events(stored_events(dir), sent));
  expect_chunks_cut_back(dir);
  // Chunk 0 begins with the header and the whole text of "metadata.yml".
  const std::string text = *Acquisition::open(dir)->metadata_str();
  std::ifstream bin(chunk::bin_path(dir, 0), std::ios::binary);
  std::string head(chunk::MetadataSectorHeader::kSize + text.size(), '\0');
  bin.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head.substr(chunk::MetadataSectorHeader::kSize), text);
  EXPECT_EQ(head.substr(0, 8), std::string({1, 0, 0, 0, static_cast<char>(text.size()), 0, 0, 0}));

  const auto running = with_message(capture, "Running storager for root: ");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].message, "Running storager for root: \"acq\"");
  EXPECT_EQ(running[0].target, kLogTarget);
  EXPECT_TRUE(running[0].in_span("run_storager_impl"));
  EXPECT_EQ(with_message(capture, "Received shutdown request for storager worker").size(), 1u);
}

// A stop is a drain: what is queued when the writer sees its stop was sent
// while its output was chosen, so it is stored, also when the stop came before
// the writer ran. Only what the stop's time limit cuts short is dropped, counted
// in an ERROR line. The storage worker starts its writers without the start-up
// discard, as here.
TEST_F(WriterTest, StopStoresWhatIsQueuedWithinItsTimeLimit) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> limit;  // from now
  };
  for (const Case& c : {Case{"no time limit", std::nullopt}, Case{"time limit passed", -1s}}) {
    SCOPED_TRACE(c.name);
    logging::Capture capture;
    dir = velloc::acquisition::testing::create_acquisition(temp / c.name).path();
    stop = std::make_shared<WriterStop>();
    std::vector<Event> sent;
    for (std::uint32_t first = 0; first < 2000; first += 100) send_numbered_batch(events.tx, first, 100, sent);
    if (c.limit) {
      stop->request(std::chrono::steady_clock::now() + *c.limit);
    } else {
      stop->store(true);
    }
    WriterSettings settings;
    settings.discard_queued_at_start = false;
    start(settings);
    ASSERT_TRUE(writer.wait_for(kDeadline));
    EXPECT_TRUE(events.rx.empty());
    expect_chunks_cut_back(dir);
    if (c.limit) {
      EXPECT_EQ(stored_count(dir), 0u);
      EXPECT_EQ(lost_events(capture), sent.size());
      EXPECT_EQ(with_message(capture, "The stop's time limit passed before every queued event was stored").size(), 1u);
    } else {
      EXPECT_TRUE(same_events(stored_events(dir), sent));
      EXPECT_EQ(lost_events(capture), 0u);
    }
  }
}

TEST_F(WriterTest, WritesWhatIsQueuedWhenTheSendersGo) {
  start();
  std::vector<Event> sent;
  send_numbered(events.tx, 0, 2000, sent);
  events.tx.reset();
  ASSERT_TRUE(writer.wait_for(kDeadline));  // ends without its stop flag
  EXPECT_TRUE(same_events(stored_events(dir), sent));
  expect_chunks_cut_back(dir);
}

TEST_F(WriterTest, KeepsTheChunksOfEarlierRuns) {
  velloc::acquisition::testing::write_chunks(dir, {3, 2});
  const auto earlier = stored_events(dir);
  ASSERT_EQ(earlier.size(), 5u);
  start();
  std::vector<Event> sent;
  send_numbered(events.tx, 0, 10, sent);
  ASSERT_TRUE(written(15));
  finish();
  auto expected = earlier;
  expected.insert(expected.end(), sent.begin(), sent.end());
  EXPECT_TRUE(same_events(stored_events(dir), expected));
  EXPECT_TRUE(fs::exists(chunk::bin_path(dir, 2)));
}

// Small chunks roll over one after another; an event no chunk can take is
// dropped alone, with its size in the ERROR line, and the writer goes on.
TEST_F(WriterTest, RollsOverAndSkipsAnEventLargerThanAChunk) {
  logging::Capture capture;
  constexpr std::size_t kCapacity = 2048;
  start({kCapacity});
  std::vector<Event> sent;
  // In batches: one that rolls over chunks within itself, and one with the
  // unstorable event among the others.
  send_numbered_batch(events.tx, 0, 60, sent);
  EventBatch mixed = EventBatch::of(numbered_event(9999, 5000));
  for (std::uint32_t n = 60; n < 120; ++n) {
    sent.push_back(numbered_event(n, small_size(n)));
    mixed.add(sent.back());
  }
  events.tx.send(std::move(mixed));
  ASSERT_TRUE(written(sent.size()));
  finish();

  EXPECT_TRUE(same_events(stored_events(dir), sent));
  expect_chunks_cut_back(dir);
  std::size_t chunks = 0;
  for (; fs::exists(chunk::bin_path(dir, chunks)); ++chunks)
    EXPECT_LT(fs::file_size(chunk::bin_path(dir, chunks)), kCapacity);
  EXPECT_GT(chunks, 5u);
  const auto refused = with_message(capture, "Event of 5000 bytes cannot be stored");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, logging::Level::Error);
  EXPECT_EQ(refused[0].field("event_bytes"), "5000");
}

// Once no event came for the idle time after a write, the chunk reaches the
// file and is cut back to its data, also when its only event went to the file
// directly (larger than the write buffer) and left nothing buffered. Each write
// is followed by one finalization and nothing else: with no idle time at all, a
// writer that finalized again while idle would do so over and over.
TEST_F(WriterTest, FinalizesTheChunkOnceAfterEachWrite) {
  logging::Capture capture;
  WriterSettings settings;
  settings.idle_finalize_after = 0ms;
  start(settings);
  auto flushes = [&] { return with_message(capture, "No event received within timeout; flushing chunk").size(); };
  auto finalized = [&](std::size_t events, std::size_t times) {
    return eventually([&] { return stored_count(dir) == events && cut_back(dir, 0) && flushes() == times; });
  };
  std::vector<Event> sent{numbered_event(0, 3 << 20)};
  send_event(events.tx, sent.back());
  ASSERT_TRUE(finalized(1, 1));

  sent.push_back(numbered_event(1, small_size(1)));
  send_event(events.tx, sent.back());
  ASSERT_TRUE(finalized(2, 2));
  ASSERT_TRUE(writer_waiting(events.rx));
  finish();
  EXPECT_EQ(flushes(), 2u);
  EXPECT_TRUE(same_events(stored_events(dir), sent));
}

// A writer that sleeps without a time limit (no chunk to finalize, or a long
// idle time) still ends at once when its stop flag is set: the flag wakes it.
TEST_F(WriterTest, StopFlagWakesAnIdleWriter) {
  WriterSettings settings;
  settings.idle_finalize_after = std::chrono::hours(1);
  start(settings);
  std::vector<Event> sent;
  send_numbered(events.tx, 0, 3, sent);
  ASSERT_TRUE(eventually([&] { return events.rx.empty() && events.rx.stats().waiting > 0; }));
  finish();
  EXPECT_TRUE(same_events(stored_events(dir), sent));
  expect_chunks_cut_back(dir);
}

// A chunk cannot be opened while "metadata.yml" is unreadable: its batch is lost
// and counted in the ERROR line; once the file is back, writing goes on.
TEST_F(WriterTest, UnreadableMetadataLosesTheBatchAndSaysHowMany) {
  logging::Capture capture;
  start();
  const fs::path metadata = dir / "metadata.yml";
  fs::rename(metadata, temp / "aside.yml");
  std::vector<Event> lost;
  send_numbered(events.tx, 0, 5, lost);
  auto failures = [&] { return with_message(capture, "Failed to open next chunk file: "); };
  auto lost_count = [&] {
    std::size_t total = 0;
    for (const auto& event : failures()) total += std::stoul(event.field("events_lost").value_or("0"));
    return total;
  };
  ASSERT_TRUE(eventually([&] { return lost_count() == 5; }));
  EXPECT_EQ(failures()[0].message, "Failed to open next chunk file: AccessError(\"failed to read metadata\")");
  EXPECT_EQ(failures()[0].level, logging::Level::Error);

  fs::rename(temp / "aside.yml", metadata);
  std::vector<Event> sent;
  send_numbered(events.tx, 5, 3, sent);
  ASSERT_TRUE(written(3));
  finish();
  EXPECT_TRUE(same_events(stored_events(dir), sent));
  EXPECT_EQ(lost_count(), 5u);
}

// A write that fails (here the pre-sizing of the chunk, as on a full disk) loses
// the rest of its batch, counted; the chunk stays open and takes later batches.
TEST_F(WriterTest, WriteFailureLosesTheRestOfTheBatchAndSaysHowMany) {
  testsupport::FileSizeLimit limit;
  if (!limit.set(3000)) GTEST_SKIP() << "cannot lower the file-size limit";
  logging::Capture capture;
  start({100'000});
  std::vector<Event> lost;
  send_numbered_batch(events.tx, 0, 5, lost);
  auto lost_count = [&] {
    std::size_t total = 0;
    for (const auto& event : with_message(capture, "Failed to write data to chunk 1: WriteError"))
      total += std::stoul(event.field("events_lost").value_or("0"));
    return total;
  };
  ASSERT_TRUE(eventually([&] { return lost_count() == 5; }));

  limit.lift();
  std::vector<Event> sent;
  send_numbered(events.tx, 5, 3, sent);
  ASSERT_TRUE(written(3));
  finish();
  EXPECT_TRUE(same_events(stored_events(dir), sent));
  EXPECT_FALSE(fs::exists(chunk::bin_path(dir, 1)));
}

// A full disk loses only the events that could not be stored, each counted in
// an ERROR line; the writer goes on, and stores the next events once space is
// back, however the space ran out: all of it at once, or all but a little, so
// that some writes and finalizations still succeed before they fail. The events
// come in bursts with pauses, so that idle finalizations fall among them.
TEST(WriterOnAFullDisk, StoresTheNextEventsOnceSpaceIsBack) {
  struct Case {
    const char* name;
    std::size_t leave;
  };
  const Case cases[] = {{"no space left", 0}, {"a little space left", 300 << 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SmallTmpfs disk(8 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    logging::Capture capture;
    const fs::path dir = velloc::acquisition::testing::create_acquisition(disk / "acq").path();
    auto events = runtime::Channel<EventBatch>::make();
    auto stop = std::make_shared<WriterStop>();
    runtime::ThreadRegistry threads;
    auto acq = Acquisition::open(dir);
    ASSERT_TRUE(acq.ok());
    auto writer =
        threads.spawn("storage writer", [rx = events.rx, acq = *acq, stop] { run_storager_impl(rx, acq, stop); });
    ASSERT_TRUE(writer_waiting(events.rx));
    auto size = [](std::uint32_t) { return std::size_t{1000}; };
    auto send = [&](std::uint32_t first, std::uint32_t end) {
      for (std::uint32_t n = first; n < end; ++n) {
        send_event(events.tx, numbered_event(n, size(n)));
        if (n % 300 == 299) std::this_thread::sleep_for(30ms);
      }
    };

    send(0, 200);
    ASSERT_TRUE(eventually([&] { return stored_count(dir) == 200; }));
    ASSERT_TRUE(disk.fill(c.leave));
    send(200, 3200);  // about 3 MB, more than is free
    ASSERT_TRUE(eventually([&] { return stored_count(dir) + lost_events(capture) == 3200; }))
        << stored_count(dir) << " stored, " << lost_events(capture) << " counted as lost";
    EXPECT_GT(lost_events(capture), 0u);

    disk.release();
    send(3200, 5200);
    auto all_new_stored = [&] {
      const auto numbers = read_back(dir, 5200, size).numbers;
      return std::count_if(numbers.begin(), numbers.end(), [](std::uint32_t n) { return n >= 3200; }) == 2000;
    };
    ASSERT_TRUE(eventually(all_new_stored));
    EXPECT_FALSE(writer.finished());
    stop->store(true);
    ASSERT_TRUE(writer.wait_for(kDeadline));

    const ReadBack back = read_back(dir, 5200, size);
    EXPECT_EQ(back.malformed, 0u);
    EXPECT_TRUE(std::adjacent_find(back.numbers.begin(), back.numbers.end(), std::greater_equal<>()) ==
                back.numbers.end())
        << "stored twice or out of order";
    EXPECT_EQ(back.numbers.size() + lost_events(capture), 5200u);
    expect_chunks_cut_back(dir);
  }
}

// A directory removed from the tree takes nothing: the writer says so in an
// ERROR line, counts the events it drops, and goes on running.
TEST_F(WriterTest, RemovedOutputDirectoryIsReportedAndItsEventsCounted) {
  logging::Capture capture;
  start();
  std::vector<Event> sent;
  send_numbered(events.tx, 0, 10, sent);
  ASSERT_TRUE(written(10));
  fs::remove_all(dir);
  std::vector<Event> dropped;
  send_numbered(events.tx, 10, 20, dropped);
  ASSERT_TRUE(eventually([&] { return lost_events(capture) == 20; }));
  const auto removed = with_message(capture, "The output acquisition's directory has been removed");
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(removed[0].level, logging::Level::Error);
  EXPECT_FALSE(writer.finished());
  finish();
  EXPECT_EQ(lost_events(capture), 20u);
}

// Readers end at the first chunk pair that does not open, so the writer never
// stores past such a pair: its events would be found by nobody. A pair with a
// file missing and the other holding data is neither readable nor free, so the
// events are dropped and counted instead, and nothing is added to the pairs.
TEST_F(WriterTest, NeverStoresPastAPairReadersCannotPass) {
  for (const char* missing : {"1.idx", "1.bin"}) {
    SCOPED_TRACE(missing);
    logging::Capture capture;
    dir = velloc::acquisition::testing::create_acquisition(temp / (std::string("damaged-") + missing)).path();
    velloc::acquisition::testing::write_chunks(dir, {3, 2, 4});
    fs::remove(dir / missing);
    ASSERT_EQ(stored_count(dir), 3u);
    stop = std::make_shared<WriterStop>();
    start();
    std::vector<Event> sent;
    send_numbered(events.tx, 0, 100, sent);
    ASSERT_TRUE(eventually([&] { return lost_events(capture) == 100; }));
    finish();
    EXPECT_EQ(stored_count(dir), 3u);
    EXPECT_FALSE(fs::exists(chunk::bin_path(dir, 3)));
    EXPECT_FALSE(fs::exists(dir / missing));
  }
}

// An empty chunk file hard-linked into the acquisition from elsewhere is not
// free: writing it would change the file outside. Readers pass that pair as an
// empty chunk, so the writer stores into the next one.
TEST_F(WriterTest, NeverWritesThroughAHardLink) {
  for (const char* name : {"0.bin", "0.idx"}) {
    std::ofstream(temp / ("outside-" + std::string(name)));
    fs::create_hard_link(temp / ("outside-" + std::string(name)), dir / name);
  }
  start();
  std::vector<Event> sent;
  send_numbered(events.tx, 0, 5, sent);
  ASSERT_TRUE(written(5));
  finish();
  EXPECT_EQ(fs::file_size(temp / "outside-0.bin"), 0u);
  EXPECT_EQ(fs::file_size(temp / "outside-0.idx"), 0u);
  EXPECT_TRUE(fs::exists(chunk::bin_path(dir, 1)));
  EXPECT_TRUE(same_events(stored_events(dir), sent));
}

TEST(SpeedFigure, IsCutAndHeldWithinItsRange) {
  EXPECT_EQ(speed_kb_per_s(3'500'000, 1.25), 2800u);
  EXPECT_EQ(speed_kb_per_s(1999, 1.0), 1u);
  EXPECT_EQ(speed_kb_per_s(0, 1.0), 0u);
  EXPECT_EQ(speed_kb_per_s(std::numeric_limits<std::uint64_t>::max(), 1e-9), 4294967295u);
  EXPECT_EQ(speed_kb_per_s(1000, 0.0), 0u);
  EXPECT_EQ(speed_kb_per_s(1000, std::nan("")), 0u);
}

// The writer and a stop that gives it up count each event it took on one side
// only: what it settled before, the writer; what it held then, the stop; what
// it took or settles afterwards is not the writer's to store.
TEST(WriterStopGivenUp, CountsEachEventOnOneSideOnly) {
  WriterStop stop;
  EXPECT_TRUE(stop.took(10));
  EXPECT_TRUE(stop.settled(4));
  EXPECT_EQ(stop.held(), 6u);
  EXPECT_FALSE(stop.given_up());
  EXPECT_EQ(stop.give_up(), 6u);
  EXPECT_TRUE(stop.given_up());
  EXPECT_EQ(stop.give_up(), 0u);  // counted once
  EXPECT_FALSE(stop.settled(2));  // of the 6 the stop counted
  EXPECT_FALSE(stop.took(3));     // nobody counted these: the writer must
  EXPECT_EQ(stop.held(), 7u);
}

}  // namespace writer_test
}  // namespace kestrova_srv::workers::storager
