#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/raw_stream.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/run_threads.hpp"

namespace kestrova_srv::runtime {
namespace channel_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testsupport::eventually;
using testsupport::kDeadline;
using testsupport::run_threads;

// An item of producer `producer`, the `index`-th it sent.
struct Tagged {
  int producer;
  int index;
};

// Checks that every producer's items arrived exactly once and in order.
class Ledger {
 public:
  explicit Ledger(int producers) : next_(producers, 0) {}
  void take(Tagged item) {
    std::lock_guard lock(mutex_);
    if (item.index != next_[item.producer]) ++out_of_order_;
    next_[item.producer] = item.index + 1;
    ++count_;
  }
  int out_of_order() const { return out_of_order_; }
  int count() const { return count_; }
  const std::vector<int>& next() const { return next_; }

 private:
  std::mutex mutex_;
  std::vector<int> next_;
  int out_of_order_ = 0;
  int count_ = 0;
};

// Counts every delivery of each item; for several receivers, whose arrival
// order across them means nothing.
class Tally {
 public:
  Tally(int producers, int items) : seen_(producers * items), items_(items) {}
  void take(Tagged item) { ++seen_[item.producer * items_ + item.index]; }
  bool each_once() const {
    for (const auto& n : seen_)
      if (n.load() != 1) return false;
    return true;
  }

 private:
  std::vector<std::atomic<int>> seen_;
  int items_;
};

// Sends `items` tagged items from each of `producers` threads, pausing now and
// then, so that receives often time out or get cancelled just as items arrive.
std::vector<std::thread> start_producers(const Sender<Tagged>& tx, int producers, int items) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([p, items, tx] {
      std::minstd_rand random(p + 1);
      for (int i = 0; i < items; ++i) {
        tx.send({p, i});
        if (random() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 40));
      }
    });
  }
  return threads;
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

// Runs the receivers spawned on `ioc` against producer threads that send
// `items` each and then let go of the channel.
void race(asio::io_context& ioc, int threads, Sender<Tagged> tx, int producers, int items) {
  auto sending = start_producers(tx, producers, items);
  tx.reset();
  run_threads(ioc, threads);
  join_all(sending);
}

template <class T>
void wait_until_waiting(const Receiver<T>& rx, std::size_t count) {
  EXPECT_TRUE(eventually([&] { return rx.stats().waiting >= count; })) << "never " << count << " waiting";
}

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// ---- ends, queue and counters

TEST(ChannelTest, SentItemsOutliveTheSendersThenClosed) {
  auto [tx, rx] = Channel<int>::make();
  Sender<int> copy = tx;
  EXPECT_TRUE(tx.send(1));
  tx.reset();
  EXPECT_FALSE(rx.senders_gone());  // the copy still counts
  EXPECT_TRUE(copy.send(2));
  copy = Sender<int>();
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.recv_for(0ms).value(), 2);
  EXPECT_EQ(rx.recv_for(0ms).error(), RecvError::Closed);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(ChannelTest, SendFailsOnceEveryReceiverIsGone) {
  auto [tx, rx] = Channel<std::shared_ptr<int>>::make();
  auto item = std::make_shared<int>(7);
  Receiver<std::shared_ptr<int>> copy = rx;
  rx.reset();
  EXPECT_TRUE(tx.send(item));
  EXPECT_FALSE(tx.receivers_gone());
  Receiver<std::shared_ptr<int>> moved = std::move(copy);
  EXPECT_FALSE(tx.receivers_gone());
  moved.reset();
  EXPECT_TRUE(tx.receivers_gone());
  EXPECT_EQ(item.use_count(), 1);  // nobody can receive the queued copy: it is gone
  EXPECT_FALSE(tx.send(item));
  EXPECT_EQ(item.use_count(), 1);
  // Ends that are no ends.
  EXPECT_FALSE(Sender<int>().send(1));
  EXPECT_EQ(Receiver<int>().recv_for(0ms).error(), RecvError::Closed);
  EXPECT_TRUE(Receiver<int>().senders_gone());
}

TEST(ChannelTest, DrainAllAppendsEverythingInOrderAndCountsDepth) {
  auto [tx, rx] = Channel<int>::make();
  for (int i = 0; i < 5; ++i) tx.send(i);
  EXPECT_EQ(rx.stats().depth, 5u);
  std::deque<int> out{-1};
  EXPECT_EQ(rx.drain_all(out), 5u);
  EXPECT_EQ(out, (std::deque<int>{-1, 0, 1, 2, 3, 4}));
  EXPECT_TRUE(rx.empty());
  tx.send(9);
  EXPECT_EQ(rx.drain_all(), std::deque<int>{9});
  EXPECT_EQ(rx.stats().peak_depth, 5u);
  EXPECT_EQ(rx.stats().depth, 0u);
}

// A receiver that decides how much it may take waits without taking, then
// takes the oldest items up to its limit; the rest stay queued, counted.
TEST(ChannelTest, DrainUpToTakesTheOldestAndWaitingTakesNothing) {
  auto [tx, rx] = Channel<Bytes>::make(byte_cap(std::size_t{1} << 20, "kestrova_srv::test", "events"));
  EXPECT_EQ(rx.wait_until_queued(0ms, std::stop_token()).error(), RecvError::Timeout);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(rx.wait_until_queued(std::nullopt, stop.get_token()).error(), RecvError::Cancelled);
  for (std::uint8_t i = 0; i < 5; ++i) tx.send(Bytes(3, i));
  EXPECT_TRUE(rx.wait_until_queued(std::nullopt, std::stop_token()).ok());
  EXPECT_EQ(rx.stats().depth, 5u);

  std::deque<Bytes> out{Bytes(1, 9)};
  EXPECT_EQ(rx.drain_up_to(out, 2), 2u);
  EXPECT_EQ(out, (std::deque<Bytes>{Bytes(1, 9), Bytes(3, 0), Bytes(3, 1)}));
  EXPECT_EQ(rx.stats().queued_bytes, 3 * channel_item_cost(Bytes(3, 2)));
  EXPECT_EQ(rx.drain_up_to(out, 0), 0u);
  out.clear();
  EXPECT_EQ(rx.drain_up_to(out, 10), 3u);
  EXPECT_EQ(out, (std::deque<Bytes>{Bytes(3, 2), Bytes(3, 3), Bytes(3, 4)}));
  EXPECT_EQ(rx.stats().queued_bytes, 0u);

  // A wait is woken by a send from another thread, and by the senders going.
  std::thread sender([tx = std::move(tx)]() mutable {
    tx.send(Bytes(1, 7));
    tx.reset();
  });
  EXPECT_TRUE(rx.wait_until_queued(kDeadline, std::stop_token()).ok());
  sender.join();
  EXPECT_EQ(rx.try_recv(), Bytes(1, 7));
  EXPECT_EQ(rx.wait_until_queued(kDeadline, std::stop_token()).error(), RecvError::Closed);
}

// Four producers send while one consumer takes everything queued at once.
TEST(ChannelTest, DrainAllUnderConcurrentSends) {
  constexpr int kProducers = 4, kItems = 20000;
  auto [tx, rx] = Channel<Tagged>::make();
  auto producers = start_producers(tx, kProducers, kItems);
  tx.reset();
  Ledger ledger(kProducers);
  std::deque<Tagged> batch;
  for (;;) {
    auto first = rx.recv_for(kDeadline);
    if (!first) {
      EXPECT_EQ(first.error(), RecvError::Closed);
      break;
    }
    batch.clear();
    batch.push_back(*first);
    rx.drain_all(batch);
    for (const Tagged& item : batch) ledger.take(item);
  }
  join_all(producers);
  EXPECT_EQ(ledger.out_of_order(), 0);
  EXPECT_EQ(ledger.next(), std::vector<int>(kProducers, kItems));
}

TEST(ChannelTest, ByteCapDropsNewItemsAndWarnsAtMostOncePerSecond) {
  logging::Capture capture;
  const std::size_t cap = channel_item_cost(Bytes(6, 1)) + channel_item_cost(Bytes(4, 2));
  auto [tx, rx] = Channel<Bytes>::make(byte_cap(cap, "kestrova_srv::test", "raw stream"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(tx.send(Bytes(6, 1)));
  EXPECT_TRUE(tx.send(Bytes(4, 2)));  // exactly at the cap
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(tx.send(Bytes(1, 3)));
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto stats = rx.stats();
  EXPECT_EQ(stats.depth, 2u);
  EXPECT_EQ(stats.queued_bytes, cap);
  EXPECT_EQ(stats.dropped, 200u);

  auto events = capture.events();
  ASSERT_FALSE(events.empty());
  EXPECT_LE(events.size(), 1 + static_cast<std::size_t>(seconds));
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].target, "kestrova_srv::test");
  EXPECT_EQ(events[0].field("channel"), "raw stream");
  EXPECT_EQ(events[0].field("dropped"), "1");
  EXPECT_EQ(events[0].field("max_bytes"), std::to_string(cap));

  // Taking the queue frees the room; what was kept is intact.
  EXPECT_EQ(rx.drain_all(), (std::deque<Bytes>{Bytes(6, 1), Bytes(4, 2)}));
  EXPECT_TRUE(tx.send(Bytes(10, 4)));
  EXPECT_EQ(rx.stats().queued_bytes, channel_item_cost(Bytes(10, 4)));
  EXPECT_EQ(rx.try_recv(), Bytes(10, 4));
  EXPECT_EQ(rx.stats().queued_bytes, 0u);
}

// The cap bounds what the items cost in memory, not only their payload: the
// smaller the items, the fewer fit, and an item costs its allocation.
TEST(ChannelTest, ByteCapCountsWhatEachItemCosts) {
  constexpr std::size_t kCap = 64 * 1024;
  for (const std::size_t payload : {std::size_t{1}, std::size_t{16}, std::size_t{64}, std::size_t{4096}}) {
    SCOPED_TRACE(payload);
    auto [tx, rx] = Channel<Bytes>::make(byte_cap(kCap, "kestrova_srv::test", "events"));
    const std::size_t fit = kCap / (payload + kByteItemOverhead);
    for (std::size_t i = 0; i < fit + 100; ++i) tx.send(Bytes(payload, 1));
    EXPECT_EQ(rx.stats().depth, fit);
    EXPECT_EQ(rx.stats().dropped, 100u);
  }
  EXPECT_GE(kByteItemOverhead, sizeof(Bytes) + 16);  // the vector and at least a heap block's header

  Bytes reserved;
  reserved.reserve(1000);
  reserved.push_back(1);
  EXPECT_EQ(channel_item_cost(reserved), reserved.capacity() + kByteItemOverhead);
}

// The drops of a channel's WARN lines, summed (items, their bytes and the
// events they held), and the total the last one gives.
struct DropLines {
  std::size_t lines = 0;
  std::uint64_t sum = 0;
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;
  std::size_t counting_events = 0;  // lines with an "events_lost" field
  std::string last_total;
};

DropLines drop_lines(const logging::Capture& capture, std::string_view channel) {
  DropLines lines;
  for (const auto& event : capture.events()) {
    if (event.field("channel") != channel) continue;
    ++lines.lines;
    lines.sum += std::stoull(event.field("dropped").value_or("0"));
    lines.bytes += std::stoull(event.field("bytes_dropped").value_or("0"));
    if (auto events = event.field("events_lost")) {
      ++lines.counting_events;
      lines.events += std::stoull(*events);
    }
    lines.last_total = event.field("dropped_total").value_or("");
  }
  return lines;
}

// The clock of the channels below: it moves only when a test moves it.
std::chrono::steady_clock::time_point test_now;
std::chrono::steady_clock::time_point test_clock() { return test_now; }
constexpr std::chrono::steady_clock::duration kReportInterval = 20ms;

// A burst of drops is reported in full, by the lines that follow it, even
// when no further drop comes: at the first receive once the report interval
// has passed since the burst's first line (not a moment before), or when the
// channel closes.
TEST(ChannelTest, ABurstOfDropsIsReportedInFullWithoutALaterDrop) {
  constexpr int kBurst = 10'000;
  struct Ending {
    const char* name;
    std::function<void(Sender<Bytes>&, Receiver<Bytes>&, const logging::Capture&)> after_burst;
  };
  const Ending endings[] = {
      {"the channel closes", [](Sender<Bytes>& tx, Receiver<Bytes>&, const logging::Capture&) { tx.reset(); }},
      {"a receive once the interval has passed",
       [](Sender<Bytes>&, Receiver<Bytes>& rx, const logging::Capture& capture) {
         test_now += kReportInterval - 1ns;
         EXPECT_EQ(rx.try_recv(), Bytes(1, 1));
         EXPECT_EQ(drop_lines(capture, "a receive once the interval has passed").sum, 1u);  // the burst's first
         test_now += 1ns;
         EXPECT_EQ(rx.try_recv(), std::nullopt);
       }},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    logging::Capture capture;
    test_now = std::chrono::steady_clock::time_point(1h);
    ChannelLimit<Bytes> cap = byte_cap(channel_item_cost(Bytes(1, 1)), "kestrova_srv::test", ending.name);
    cap.report_interval = kReportInterval;
    cap.now = &test_clock;
    auto [tx, rx] = Channel<Bytes>::make(std::move(cap));
    tx.send(Bytes(1, 1));  // fills the channel
    for (int i = 0; i < kBurst; ++i) tx.send(Bytes(1, 2));
    ending.after_burst(tx, rx, capture);
    const DropLines lines = drop_lines(capture, ending.name);
    EXPECT_EQ(lines.sum, std::uint64_t{kBurst});
    EXPECT_EQ(lines.last_total, std::to_string(kBurst));
  }
}

// An item that holds whole events, as a batch of the events channel does. Its
// own overloads below would hide the byte vector's.
using runtime::channel_item_bytes;
using runtime::channel_item_cost;

struct Parcel {
  std::size_t events;
  Bytes bytes;
};
std::size_t channel_item_cost(const Parcel& parcel) { return parcel.bytes.capacity() + kByteItemOverhead; }
std::size_t channel_item_bytes(const Parcel& parcel) { return parcel.bytes.size(); }
std::size_t channel_item_events(const Parcel& parcel) { return parcel.events; }

template <class T>
T item_of(std::size_t size);
template <>
Bytes item_of<Bytes>(std::size_t size) {
  return Bytes(size, 1);
}
template <>
Parcel item_of<Parcel>(std::size_t size) {
  return {1 + size % 4, Bytes(size, 1)};
}

// What dropped items carried.
struct Carried {
  std::uint64_t bytes = 0;
  std::uint64_t events = 0;
};

// The drop lines of a full channel of T, two while it drops and the one at
// its close; `carried` what the dropped items carried.
template <class T>
DropLines drop_lines_of(const char* name, Carried& carried) {
  logging::Capture capture;
  test_now = std::chrono::steady_clock::time_point(1h);
  ChannelLimit<T> cap = byte_cap<T>(channel_item_cost(item_of<T>(1)), "kestrova_srv::test", name);
  cap.report_interval = kReportInterval;
  cap.now = &test_clock;
  auto [tx, rx] = Channel<T>::make(std::move(cap));
  tx.send(item_of<T>(1));  // fills the channel
  for (std::size_t i = 0; i < 300; ++i) {
    if (i == 100) test_now += kReportInterval;
    T item = item_of<T>(2 + i % 50);
    carried.bytes += channel_item_bytes(item);
    if constexpr (std::is_same_v<T, Parcel>) carried.events += item.events;
    tx.send(std::move(item));
  }
  tx.reset();
  return drop_lines(capture, name);
}

// Every line of a full channel counts the bytes its dropped items carried,
// and, when items hold whole events, the events lost with them: summed over
// the lines, each drop exactly once. A raw byte stream's items hold no whole
// events: its lines count bytes alone.
TEST(ChannelTest, DropLinesCountTheBytesAndEventsOfTheDroppedItems) {
  Carried raw_carried;
  const DropLines raw = drop_lines_of<Bytes>("raw stream", raw_carried);
  EXPECT_EQ(raw.lines, 3u);
  EXPECT_EQ(raw.sum, 300u);
  EXPECT_EQ(raw.bytes, raw_carried.bytes);
  EXPECT_EQ(raw.counting_events, 0u);

  Carried batches_carried;
  const DropLines batches = drop_lines_of<Parcel>("events", batches_carried);
  EXPECT_EQ(batches.lines, 3u);
  EXPECT_EQ(batches.sum, 300u);
  EXPECT_EQ(batches.bytes, batches_carried.bytes);
  EXPECT_EQ(batches.counting_events, batches.lines);
  EXPECT_EQ(batches.events, batches_carried.events);
}

// A channel told how to mark a gap puts the mark before the first item that
// passes after one or more drops, once, past the cap; to a waiting receive as
// any item would go. Without drops it marks nothing.
TEST(ChannelTest, AGapMarkPrecedesTheFirstItemThatPassesAfterDrops) {
  logging::Capture capture;
  const Bytes mark{0xEE};
  ChannelLimit<Bytes> cap =
      byte_cap(channel_item_cost(Bytes(6, 1)) + channel_item_cost(Bytes(4, 2)), "kestrova_srv::test", "raw stream");
  cap.gap_mark = [] { return Bytes{0xEE}; };
  auto [tx, rx] = Channel<Bytes>::make(std::move(cap));
  tx.send(Bytes(6, 1));
  tx.send(Bytes(4, 2));
  tx.send(Bytes(1, 3));  // dropped
  tx.send(Bytes(1, 4));  // dropped
  EXPECT_EQ(rx.drain_all(), (std::deque<Bytes>{Bytes(6, 1), Bytes(4, 2)}));
  tx.send(Bytes(2, 5));
  EXPECT_EQ(rx.drain_all(), (std::deque<Bytes>{mark, Bytes(2, 5)}));
  tx.send(Bytes(6, 7));
  EXPECT_EQ(rx.drain_all(), std::deque<Bytes>{Bytes(6, 7)});  // no drop, no mark

  tx.send(Bytes(6, 8));
  tx.send(Bytes(4, 9));
  tx.send(Bytes(1, 10));  // dropped
  EXPECT_EQ(rx.drain_all().size(), 2u);
  asio::io_context ioc;
  std::optional<RecvResult<Bytes>> waiting;
  rx.async_receive(asio::bind_executor(ioc, [&](RecvResult<Bytes> r) { waiting.emplace(std::move(r)); }));
  tx.send(Bytes(2, 11));
  ioc.run();
  EXPECT_EQ(waiting->value(), mark);
  EXPECT_EQ(rx.drain_all(), std::deque<Bytes>{Bytes(2, 11)});
  EXPECT_EQ(rx.stats().dropped, 3u);
}

// A stream's marks pass the cap, whatever room is left, as the gap mark does:
// a link's end with less room than it costs is queued, not dropped; after
// drops the gap mark comes before it, as before a chunk. The queue counts each
// mark at what it costs while it waits and nothing once it is taken; the
// drops count only the chunks dropped, and their bytes. Each item says what
// it is: the marks here are sent as copies.
TEST(ChannelTest, AStreamsMarksPassTheCap) {
  logging::Capture capture;
  const std::size_t chunk_cost = channel_item_cost(RawItem(Bytes(100, 1)));
  const std::size_t end_cost = channel_item_cost(RawItem::link_end());
  ChannelLimit<RawItem> cap = byte_cap<RawItem>(2 * chunk_cost + end_cost - 1, "kestrova_srv::test", "raw stream");
  cap.gap_mark = &gap_mark;
  auto [tx, rx] = Channel<RawItem>::make(std::move(cap));
  const RawItem end = RawItem::link_end();
  const RawItem gap = RawItem::gap();
  EXPECT_EQ(gap.kind(), RawItem::Kind::Gap);
  EXPECT_EQ(end.kind(), RawItem::Kind::LinkEnd);

  tx.send(Bytes(100, 1));
  tx.send(Bytes(100, 2));
  tx.send(end);  // less room than it costs
  EXPECT_EQ(rx.stats().queued_bytes, 2 * chunk_cost + end_cost);
  EXPECT_EQ(rx.drain_all(), (std::deque<RawItem>{Bytes(100, 1), Bytes(100, 2), end}));
  EXPECT_EQ(rx.stats().queued_bytes, 0u);

  tx.send(Bytes(100, 3));
  tx.send(Bytes(100, 4));
  tx.send(Bytes(100, 5));  // dropped
  tx.send(end);
  EXPECT_EQ(rx.drain_all(), (std::deque<RawItem>{Bytes(100, 3), Bytes(100, 4), gap, end}));
  tx.send(Bytes(100, 6));
  EXPECT_EQ(rx.drain_all(), std::deque<RawItem>{Bytes(100, 6)});  // no drop since, no mark
  EXPECT_EQ(rx.stats().queued_bytes, 0u);
  EXPECT_EQ(rx.stats().dropped, 1u);
  tx.reset();
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("dropped"), "1");
  EXPECT_EQ(events[0].field("bytes_dropped"), "100");
}

TEST(ChannelTest, ThreadReceiverWokenBySendAndByTheLastSender) {
  auto [tx, rx] = Channel<Tagged>::make();
  std::optional<RecvResult<Tagged>> first, second;
  std::thread receiver([&, rx = rx] {
    first.emplace(rx.recv_for(kDeadline));
    second.emplace(rx.recv_for(kDeadline));
  });
  wait_until_waiting(rx, 1);
  tx.send({0, 5});
  wait_until_waiting(rx, 1);
  tx.reset();
  receiver.join();
  EXPECT_EQ(first->value().index, 5);
  EXPECT_EQ(second->error(), RecvError::Closed);

  auto [tx2, rx2] = Channel<int>::make();
  EXPECT_EQ(rx2.recv_for(1ms).error(), RecvError::Timeout);
}

// A thread waiting without a time limit is woken by a send, by a stop request
// and by the last sender; an item queued before a stop request is still taken.
TEST(ChannelTest, ThreadReceiverWithoutLimitWokenByItemStopAndLastSender) {
  auto [tx, rx] = Channel<int>::make();
  std::stop_source stop;
  std::vector<RecvResult<int>> outcomes;
  std::thread receiver([&, rx = rx] {
    for (int i = 0; i < 2; ++i) outcomes.push_back(rx.recv(stop.get_token()));
  });
  wait_until_waiting(rx, 1);
  tx.send(7);
  wait_until_waiting(rx, 1);
  stop.request_stop();
  receiver.join();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].value(), 7);
  EXPECT_EQ(outcomes[1].error(), RecvError::Cancelled);

  tx.send(8);
  EXPECT_EQ(rx.recv(stop.get_token()).value(), 8);
  EXPECT_EQ(rx.recv_for(kDeadline, stop.get_token()).error(), RecvError::Cancelled);

  std::optional<RecvResult<int>> closed;
  std::thread last([&, rx = rx] { closed.emplace(rx.recv(std::stop_token())); });
  wait_until_waiting(rx, 1);
  tx.reset();
  last.join();
  EXPECT_EQ(closed->error(), RecvError::Closed);
}

// ---- asynchronous receives

// A handler bound to `ioc` that stores the outcome.
template <class T>
auto store_in(asio::io_context& ioc, std::optional<RecvResult<T>>& outcome) {
  return asio::bind_executor(ioc, [&outcome](RecvResult<T> r) { outcome.emplace(std::move(r)); });
}

TEST(ChannelAsyncTest, CompletionIsPostedNeverRunInline) {
  asio::io_context ioc;
  auto [tx, rx] = Channel<int>::make();
  tx.send(1);
  std::optional<RecvResult<int>> ready, waiting;
  rx.async_receive(store_in(ioc, ready));
  EXPECT_FALSE(ready.has_value());  // an item was there, still not inline
  rx.async_receive(store_in(ioc, waiting));
  tx.send(2);
  EXPECT_FALSE(waiting.has_value());  // nor inside the sender's call
  ioc.run();
  EXPECT_EQ(ready->value(), 1);
  EXPECT_EQ(waiting->value(), 2);
}

// The item handed to a receive that is then cancelled goes back in front of the
// queue, or to the next waiting receive; a cancelled queued receive leaves.
TEST(ChannelAsyncTest, CancelledReceiveGivesItsItemBack) {
  asio::io_context ioc;
  auto [tx, rx] = Channel<int>::make();
  asio::cancellation_signal signal;
  std::optional<RecvResult<int>> cancelled;
  rx.async_receive(asio::bind_cancellation_slot(signal.slot(), store_in(ioc, cancelled)));
  tx.send(1);  // handed to the waiting receive; its completion has not run
  tx.send(2);
  signal.emit(asio::cancellation_type::terminal);
  ioc.run();
  EXPECT_EQ(cancelled->error(), RecvError::Cancelled);
  EXPECT_EQ(rx.drain_all(), (std::deque<int>{1, 2}));

  std::optional<RecvResult<int>> first, next;
  rx.async_receive(asio::bind_cancellation_slot(signal.slot(), store_in(ioc, first)));
  rx.async_receive(store_in(ioc, next));
  tx.send(3);
  signal.emit(asio::cancellation_type::terminal);
  ioc.restart();
  ioc.run();
  EXPECT_EQ(first->error(), RecvError::Cancelled);
  EXPECT_EQ(next->value(), 3);

  std::optional<RecvResult<int>> queued;
  rx.async_receive(asio::bind_cancellation_slot(signal.slot(), store_in(ioc, queued)));
  signal.emit(asio::cancellation_type::terminal);
  ioc.restart();
  ioc.run();
  EXPECT_EQ(queued->error(), RecvError::Cancelled);
  EXPECT_EQ(rx.stats().waiting, 0u);
  tx.send(4);
  EXPECT_EQ(rx.try_recv(), 4);
}

// Destroying the context of waiting coroutines abandons their receives: an item
// already handed to one goes back to the channel, which stays usable.
TEST(ChannelAsyncTest, ChannelOutlivesTheContextOfItsWaiters) {
  auto [tx, rx] = Channel<int>::make();
  {
    asio::io_context ioc;
    for (int i = 0; i < 2; ++i) {
      asio::co_spawn(
          asio::make_strand(ioc),
          [rx = rx]() -> asio::awaitable<void> {
            (void)co_await rx.async_receive(asio::use_awaitable);
            ADD_FAILURE() << "the context never ran this far";
          },
          asio::detached);
    }
    std::optional<RecvResult<int>> timed;
    rx.async_receive_for(1h, store_in(ioc, timed));
    ioc.poll();
    ASSERT_EQ(rx.stats().waiting, 3u);
    tx.send(1);  // handed to the first waiting coroutine, whose completion never runs
  }
  EXPECT_EQ(rx.stats().waiting, 0u);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(rx.try_recv(), 2);
  tx.reset();
  EXPECT_TRUE(rx.senders_gone());
}

class ChannelThreadsTest : public ::testing::TestWithParam<int> {};

// A coroutine waiting for an item is woken by a send from a plain thread, and
// by the last sender going.
TEST_P(ChannelThreadsTest, CoroutineReceiverWokenBySendAndByTheLastSender) {
  asio::io_context ioc;
  auto [tx, rx] = Channel<Tagged>::make();
  std::vector<int> got;
  std::optional<RecvError> end;
  asio::co_spawn(
      asio::make_strand(ioc),
      [&, rx = rx]() -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await rx.async_receive(asio::use_awaitable);
          if (!item) {
            end = item.error();
            co_return;
          }
          got.push_back(item->index);
        }
      },
      asio::detached);
  std::thread sender([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 3; ++i) {
      wait_until_waiting(rx, 1);
      tx.send({0, i});
    }
    wait_until_waiting(rx, 1);
    tx.reset();
  });
  run_threads(ioc, GetParam());
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(end, RecvError::Closed);
}

TEST_P(ChannelThreadsTest, TimedReceiveTellsTimeoutFromClosed) {
  asio::io_context ioc;
  auto [tx, rx] = Channel<int>::make();
  std::vector<std::string> outcomes;
  auto note = [&](const RecvResult<int>& r) {
    outcomes.push_back(r ? std::to_string(*r) : std::string(debug_name(r.error())));
  };
  asio::co_spawn(
      asio::make_strand(ioc),
      [&, rx = rx, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        note(co_await rx.async_receive_for(1ms, asio::use_awaitable));
        tx.send(4);
        note(co_await rx.async_receive_for(1h, asio::use_awaitable));
        // The last sender goes while the receive waits, from another task. (The
        // executor is fetched apart: g++ 12 mishandles a temporary lambda in a full
        // expression that also holds a co_await, and destroys its captures twice.)
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            asio::make_strand(executor),
            [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
              tx.reset();
              co_return;
            },
            asio::detached);
        note(co_await rx.async_receive_for(1h, asio::use_awaitable));
        note(co_await rx.async_receive_for(0ms, asio::use_awaitable));
      },
      asio::detached);
  run_threads(ioc, GetParam());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"Timeout", "4", "Closed", "Closed"}));
}

// Thousands of timed receives race with sends: nothing is lost or doubled and
// each producer's items arrive in order.
TEST_P(ChannelThreadsTest, TimedReceivesLoseNothing) {
  constexpr int kProducers = 3, kItems = 4000;
  asio::io_context ioc;
  auto [tx, rx] = Channel<Tagged>::make();
  Ledger ledger(kProducers);
  int timeouts = 0;
  asio::co_spawn(
      asio::make_strand(ioc),
      [&, rx = rx]() -> asio::awaitable<void> {
        std::minstd_rand random(7);
        for (;;) {
          auto limit = std::chrono::microseconds(random() % 30);
          auto item = co_await rx.async_receive_for(limit, asio::use_awaitable);
          if (item) {
            ledger.take(*item);
          } else if (item.error() == RecvError::Timeout) {
            ++timeouts;
          } else {
            co_return;
          }
        }
      },
      asio::detached);
  race(ioc, GetParam(), std::move(tx), kProducers, kItems);
  EXPECT_EQ(ledger.out_of_order(), 0);
  EXPECT_EQ(ledger.next(), std::vector<int>(kProducers, kItems));
  RecordProperty("timeouts", timeouts);
}

// Several coroutines receive with time limits at once: each item is received by
// exactly one of them.
TEST_P(ChannelThreadsTest, CompetingTimedReceiversTakeEachItemOnce) {
  constexpr int kProducers = 3, kItems = 3000, kReceivers = 3;
  asio::io_context ioc;
  auto [tx, rx] = Channel<Tagged>::make();
  Tally tally(kProducers, kItems);
  for (int r = 0; r < kReceivers; ++r) {
    asio::co_spawn(
        asio::make_strand(ioc),
        [&, r, rx = rx]() -> asio::awaitable<void> {
          std::minstd_rand random(r + 11);
          for (;;) {
            auto item = co_await rx.async_receive_for(std::chrono::microseconds(random() % 30), asio::use_awaitable);
            if (item)
              tally.take(*item);
            else if (item.error() == RecvError::Closed)
              co_return;
          }
        },
        asio::detached);
  }
  race(ioc, GetParam(), std::move(tx), kProducers, kItems);
  EXPECT_TRUE(tally.each_once());
}

// Receives cancelled at random moments race with sends: a cancelled receive
// never consumes an item, so nothing is lost and the order holds.
TEST_P(ChannelThreadsTest, CancelledReceivesLoseNothing) {
  constexpr int kProducers = 2, kItems = 3000;
  asio::io_context ioc;
  auto [tx, rx] = Channel<Tagged>::make();
  Ledger ledger(kProducers);
  auto strand = asio::make_strand(ioc);
  asio::co_spawn(
      strand,
      [&, rx = rx]() -> asio::awaitable<void> {
        std::minstd_rand random(5);
        for (;;) {
          auto signal = std::make_shared<asio::cancellation_signal>();
          const int delay = static_cast<int>(random() % 4);
          // The canceller runs on the same strand, as cancellation must.
          asio::co_spawn(
              strand,
              [signal, delay]() -> asio::awaitable<void> {
                for (int i = 0; i < delay; ++i) co_await yield();
                signal->emit(asio::cancellation_type::terminal);
              },
              asio::detached);
          auto item = co_await rx.async_receive(asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
          if (item)
            ledger.take(*item);
          else if (item.error() == RecvError::Closed)
            co_return;
        }
      },
      asio::detached);
  race(ioc, GetParam(), std::move(tx), kProducers, kItems);
  EXPECT_EQ(ledger.out_of_order(), 0);
  EXPECT_EQ(ledger.next(), std::vector<int>(kProducers, kItems));
}

// The last sender going wakes a thread and a coroutine waiting at once.
TEST_P(ChannelThreadsTest, ThreadAndCoroutineReceiversBothWoken) {
  asio::io_context ioc;
  auto [tx, rx] = Channel<Tagged>::make();
  std::optional<RecvError> coroutine_end;
  asio::co_spawn(
      asio::make_strand(ioc),
      [&, rx = rx]() -> asio::awaitable<void> {
        auto item = co_await rx.async_receive(asio::use_awaitable);
        coroutine_end = item ? std::nullopt : std::optional(item.error());
      },
      asio::detached);
  std::optional<RecvResult<Tagged>> thread_end;
  std::thread receiver([&, rx = rx] { thread_end.emplace(rx.recv_for(kDeadline)); });
  std::thread closer([&, tx = std::move(tx)]() mutable {
    wait_until_waiting(rx, 2);
    tx.reset();
  });
  run_threads(ioc, GetParam());
  closer.join();
  receiver.join();
  EXPECT_EQ(coroutine_end, RecvError::Closed);
  EXPECT_EQ(thread_end->error(), RecvError::Closed);
}

INSTANTIATE_TEST_SUITE_P(Threads, ChannelThreadsTest, ::testing::ValuesIn(testsupport::kThreadCounts),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

}  // namespace channel_test
}  // namespace kestrova_srv::runtime
