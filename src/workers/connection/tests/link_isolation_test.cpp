// The links of one process never wait for each other's traffic, and a link's
// commands never wait for its own: each board below streams a datagram every
// 200 us: a trickle that a reader gathering datagrams between its drains
// never finds missing.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_reader/tests/link_test_support.hpp"
#include "runtime/raw_stream.hpp"
#include "runtime/task_handle.hpp"
#include "testsupport/run_threads.hpp"
#include "workers/connection/connection_worker.hpp"

namespace kestrova_srv::workers::connection {
namespace link_isolation_test {

using namespace board_reader::testing;
using runtime::TaskHandle;

constexpr auto kStreamPeriod = std::chrono::microseconds(200);

// Connection workers of one process, each with its raw stream, whose
// controllers run beside a test body on one io_context.
class Links {
 public:
  explicit Links(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto [tx, rx] = runtime::Channel<runtime::RawItem>::make();
      raws_.push_back(std::move(rx));
      workers_.emplace_back(std::move(tx), threads_);
    }
  }
  ~Links() { EXPECT_TRUE(threads_->join_all(kDeadline).detached.empty()); }

  const ConnectionWorker& worker(std::size_t i) const { return workers_[i]; }
  const runtime::Receiver<runtime::RawItem>& raw(std::size_t i) const { return raws_[i]; }

  // Runs `body` to its end on `threads` threads, then stops every worker.
  void run(int threads, std::function<asio::awaitable<void>()> body) {
    asio::io_context ioc;
    for (const auto& worker : workers_) runtime::spawn_task(ioc, worker.start(), "connection worker");
    TaskHandle task = runtime::spawn_task(ioc, body(), "test body");
    auto stop_after = [](TaskHandle task, std::vector<ConnectionWorker> workers) -> asio::awaitable<void> {
      co_await task.join();
      for (const auto& worker : workers) co_await worker.stop();
    };
    runtime::spawn_task(ioc, stop_after(task, workers_), "stopper");
    testsupport::run_threads(ioc, threads);
    EXPECT_EQ(task.failure(), nullptr);
  }

 private:
  std::shared_ptr<runtime::ThreadRegistry> threads_ = std::make_shared<runtime::ThreadRegistry>();
  std::vector<runtime::Receiver<runtime::RawItem>> raws_;
  std::vector<ConnectionWorker> workers_;
};

bool succeeded(const LinkResult<Outcome>& outcome) { return outcome.ok() && outcome->ok(); }

// Opens a UDP link to `board` on a free port: the receiver's endpoint, or empty (a test failure).
asio::awaitable<std::optional<udp::endpoint>> open_udp(const ConnectionWorker& worker, const FakeBoard& board) {
  auto connected = co_await worker.connect_udp(board.endpoint(), udp::endpoint(board.address(), 0));
  EXPECT_TRUE(succeeded(connected));
  auto link = co_await worker.connection();
  if (!link || !*link || !(*link)->udp()) {
    ADD_FAILURE() << "no UDP link";
    co_return std::nullopt;
  }
  co_return (*(*link)->udp())->local_endpoint();
}

// The stream bytes of `count` datagrams of 17 bytes, the n-th carrying n.
Bytes marks(std::size_t count) {
  Bytes bytes(count);
  for (std::size_t n = 0; n < count; ++n) bytes[n] = static_cast<std::uint8_t>(n);
  return bytes;
}

// What comes on `raw` until `size` bytes have come or nothing more comes in time.
asio::awaitable<Bytes> collect(runtime::Receiver<runtime::RawItem> raw, std::size_t size) {
  Bytes got;
  while (got.size() < size) {
    auto chunk = co_await next_chunk(raw);
    if (!chunk) break;
    got.insert(got.end(), chunk->begin(), chunk->end());
  }
  co_return got;
}

class LinkIsolationTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!first_.ok() || !second_.ok()) GTEST_SKIP() << "no loopback";
  }
  FakeBoard first_{"127.0.0.1"};
  FakeBoard second_{"127.0.0.1"};
};

// A command to a streaming board is answered and reaches the board while the
// board still streams (before, it waited behind the reader for good and the
// request failed at its time limit).
TEST_P(LinkIsolationTest, CommandGoesOutWhileItsOwnBoardStreams) {
  Links links(1);
  links.run(GetParam(), [&]() -> asio::awaitable<void> {
    auto receiver = co_await open_udp(links.worker(0), first_);
    if (!receiver) co_return;
    StreamingBoard stream(first_, *receiver, kStreamPeriod);
    const Bytes command = {0xAD, 0x00, 0x1F};
    for (int round = 0; round < 3; ++round) {
      auto sent = co_await links.worker(0).send_command(command);
      EXPECT_TRUE(succeeded(sent)) << round;
      EXPECT_EQ(first_.receive(), command) << round;
    }
    auto link = co_await links.worker(0).connection();
    EXPECT_TRUE(link.ok() && link->has_value());
  });
}

// While one link's board streams, another link of the process gets every
// datagram of its board's burst, and lets go of its port at every disconnect,
// so the same port can be bound again at once.
TEST_P(LinkIsolationTest, SecondLinkReadsAndLetsGoWhileTheFirstStreams) {
  Links links(2);
  links.run(GetParam(), [&]() -> asio::awaitable<void> {
    auto streaming = co_await open_udp(links.worker(0), first_);
    auto receiver = co_await open_udp(links.worker(1), second_);
    if (!streaming || !receiver) co_return;
    StreamingBoard stream(first_, *streaming, kStreamPeriod);
    constexpr std::size_t kBurst = 100;
    for (std::size_t n = 0; n < kBurst; ++n) second_.send(*receiver, datagram(17, static_cast<std::uint8_t>(n)));
    const Bytes got = co_await collect(links.raw(1), kBurst);
    EXPECT_EQ(got, marks(kBurst));
    for (int round = 0; round < 20; ++round) {
      auto dropped = co_await links.worker(1).disconnect();
      EXPECT_TRUE(succeeded(dropped)) << round;
      auto connected = co_await links.worker(1).connect_udp(second_.endpoint(), *receiver);
      EXPECT_TRUE(succeeded(connected)) << round;
    }
    EXPECT_GT(stream.sent(), 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(Threads, LinkIsolationTest, ::testing::ValuesIn(testsupport::kThreadCounts),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

}  // namespace link_isolation_test
}  // namespace kestrova_srv::workers::connection
