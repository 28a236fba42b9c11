#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/run_blocking.hpp"

namespace kestrova_srv::runtime {
namespace {

namespace asio = boost::asio;

// Runs the context on `threads` threads until it has no more work.
void run(asio::io_context& ioc, int threads) {
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

class AsyncMutexTest : public ::testing::TestWithParam<int> {};

// Waiters queued while the lock is held get it in the order they asked,
// whatever thread releases it.
TEST_P(AsyncMutexTest, ServesWaitersInArrivalOrder) {
  asio::io_context ioc;
  AsyncMutex mutex;
  std::vector<int> order;
  std::atomic<int> queued = 0;
  ASSERT_TRUE(mutex.try_lock());
  constexpr int kWaiters = 8;
  // Spawn the waiters one by one on a strand, so that their arrival order is known.
  auto strand = asio::make_strand(ioc);
  asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kWaiters; ++i) {
      asio::co_spawn(asio::make_strand(ioc), [&, i]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        order.push_back(i);
        co_await yield();  // still held across a suspension
      }, asio::detached);
      while (mutex.waiting() != static_cast<std::size_t>(i + 1)) co_await yield();
      ++queued;
    }
    mutex.unlock();
  }, asio::detached);
  run(ioc, GetParam());
  ASSERT_EQ(queued, kWaiters);
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(mutex.try_lock());
}

// Many tasks incrementing a counter under the lock, each suspending inside it:
// no two are ever inside at once.
TEST_P(AsyncMutexTest, ExcludesAcrossSuspensions) {
  asio::io_context ioc;
  AsyncMutex mutex;
  int inside = 0, max_inside = 0, total = 0;
  for (int t = 0; t < 16; ++t) {
    asio::co_spawn(asio::make_strand(ioc), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto guard = co_await mutex.lock();
        max_inside = std::max(max_inside, ++inside);
        co_await yield();
        ++total;
        --inside;
      }
    }, asio::detached);
  }
  run(ioc, GetParam());
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 16 * 50);
}

// A blocking call awaited under the lock keeps it: the other task waits for it.
TEST_P(AsyncMutexTest, HeldAcrossBlockingCall) {
  asio::io_context ioc;
  AsyncMutex mutex;
  std::vector<std::string> events;
  std::mutex events_mutex;
  auto note = [&](std::string e) {
    std::lock_guard lock(events_mutex);
    events.push_back(std::move(e));
  };
  std::atomic<bool> release = false;
  asio::co_spawn(asio::make_strand(ioc), [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    co_await run_blocking([&] {
      while (!release) std::this_thread::yield();
      note("reader call ends");
    });
  }, asio::detached);
  asio::co_spawn(asio::make_strand(ioc), [&]() -> asio::awaitable<void> {
    while (mutex.try_lock()) {  // until the reader holds it
      mutex.unlock();
      co_await yield();
    }
    release = true;
    auto guard = co_await mutex.lock();
    note("writer locked");
  }, asio::detached);
  run(ioc, GetParam());
  EXPECT_EQ(events, (std::vector<std::string>{"reader call ends", "writer locked"}));
}

// A cancelled wait leaves the queue; the next waiter is still served.
TEST_P(AsyncMutexTest, CancelledWaitLeavesQueue) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ioc;
  AsyncMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  bool timed_out = false, later_locked = false;
  asio::co_spawn(asio::make_strand(ioc), [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    auto outcome = co_await (mutex.async_lock(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    timed_out = outcome.index() == 1;
    EXPECT_EQ(mutex.waiting(), 0u);
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      later_locked = true;
    }, asio::detached);
    while (mutex.waiting() == 0) co_await yield();
    mutex.unlock();
  }, asio::detached);
  run(ioc, GetParam());
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(later_locked);
}

INSTANTIATE_TEST_SUITE_P(Threads, AsyncMutexTest, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

}  // namespace
}  // namespace kestrova_srv::runtime
