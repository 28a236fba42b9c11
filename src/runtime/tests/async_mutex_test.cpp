#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/run_blocking.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/run_threads.hpp"

namespace kestrova_srv::runtime {
namespace async_mutex_test {

namespace asio = boost::asio;

using testsupport::run_threads;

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
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kWaiters; ++i) {
          asio::co_spawn(
              asio::make_strand(ioc),
              [&, i]() -> asio::awaitable<void> {
                auto guard = co_await mutex.lock();
                order.push_back(i);
                co_await yield();  // still held across a suspension
              },
              asio::detached);
          while (mutex.waiting() != static_cast<std::size_t>(i + 1)) co_await yield();
          ++queued;
        }
        mutex.unlock();
      },
      asio::detached);
  run_threads(ioc, GetParam());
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
    asio::co_spawn(
        asio::make_strand(ioc),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 50; ++i) {
            auto guard = co_await mutex.lock();
            max_inside = std::max(max_inside, ++inside);
            co_await yield();
            ++total;
            --inside;
          }
        },
        asio::detached);
  }
  run_threads(ioc, GetParam());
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
  asio::co_spawn(
      asio::make_strand(ioc),
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        co_await run_blocking([&] {
          while (!release) std::this_thread::yield();
          note("reader call ends");
        });
      },
      asio::detached);
  asio::co_spawn(
      asio::make_strand(ioc),
      [&]() -> asio::awaitable<void> {
        while (mutex.try_lock()) {  // until the reader holds it
          mutex.unlock();
          co_await yield();
        }
        release = true;
        auto guard = co_await mutex.lock();
        note("writer locked");
      },
      asio::detached);
  run_threads(ioc, GetParam());
  EXPECT_EQ(events, (std::vector<std::string>{"reader call ends", "writer locked"}));
}

// A cancelled wait leaves the queue; the next waiter is still served.
TEST_P(AsyncMutexTest, CancelledWaitLeavesQueue) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ioc;
  AsyncMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  bool timed_out = false, later_locked = false;
  asio::co_spawn(
      asio::make_strand(ioc),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        auto outcome = co_await (mutex.async_lock(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        timed_out = outcome.index() == 1;
        EXPECT_EQ(mutex.waiting(), 0u);
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
              auto guard = co_await mutex.lock();
              later_locked = true;
            },
            asio::detached);
        while (mutex.waiting() == 0) co_await yield();
        mutex.unlock();
      },
      asio::detached);
  run_threads(ioc, GetParam());
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(later_locked);
}

INSTANTIATE_TEST_SUITE_P(Threads, AsyncMutexTest, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

// A handler without an executor of its own completes on the one the caller
// names: never inline, never on a hidden thread, whoever unlocks.
TEST(AsyncMutexExecutorTest, PlainHandlerCompletesOnNamedExecutor) {
  asio::io_context ioc;
  AsyncMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  bool called = false, on_context = false, owned = false;
  mutex.async_lock(ioc.get_executor(), [&](boost::system::error_code ec, AsyncMutex::Guard guard) {
    called = true;
    on_context = ioc.get_executor().running_in_this_thread();
    owned = !ec && guard.owns_lock();
  });
  std::thread([&] { mutex.unlock(); }).join();
  EXPECT_FALSE(called);
  ioc.run();
  EXPECT_TRUE(called);
  EXPECT_TRUE(on_context);
  EXPECT_TRUE(owned);
  EXPECT_TRUE(mutex.try_lock());  // the handler's guard released it
}

// Waiting for the lock is not work of the context: a context whose only
// waiter waits for a lock held elsewhere runs out of work. The context may then
// be destroyed before the mutex, with waiters queued; they leave the queue.
TEST(AsyncMutexLifetimeTest, WaiterNeitherPinsNorOutlivesItsContext) {
  auto mutex = std::make_unique<AsyncMutex>();
  ASSERT_TRUE(mutex->try_lock());
  auto ioc = std::make_unique<asio::io_context>();
  bool locked = false;
  mutex->async_lock(ioc->get_executor(), [&](boost::system::error_code, AsyncMutex::Guard) { locked = true; });
  ioc->run_for(testsupport::kDeadline);
  EXPECT_TRUE(ioc->stopped());

  ioc->restart();
  asio::co_spawn(
      asio::make_strand(*ioc),
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex->lock();
        locked = true;
      },
      asio::detached);
  while (mutex->waiting() < 2) ASSERT_EQ(ioc->run_one(), 1u);
  ioc.reset();
  EXPECT_EQ(mutex->waiting(), 0u);
  mutex->unlock();
  EXPECT_TRUE(mutex->try_lock());
  mutex->unlock();
  mutex.reset();
  EXPECT_FALSE(locked);
}

// The lock was handed to a waiter whose context is destroyed before the
// waiter could take it: the grant comes back instead of being lost.
TEST(AsyncMutexLifetimeTest, GrantToAVanishedWaiterComesBack) {
  AsyncMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  auto ioc = std::make_unique<asio::io_context>();
  bool locked = false;
  asio::co_spawn(
      asio::make_strand(*ioc),
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        locked = true;
      },
      asio::detached);
  while (mutex.waiting() == 0) ASSERT_EQ(ioc->run_one(), 1u);
  mutex.unlock();  // handed to the waiter, whose context never runs again
  ioc.reset();
  EXPECT_FALSE(locked);
  EXPECT_TRUE(mutex.try_lock());
}

// A timed lock races the holder's unlock at its deadline, over and over:
// whichever side wins a round, the lock is never left taken by nobody and no
// waiter is left behind.
TEST(AsyncMutexRaceTest, TimedLockNeverLosesTheGrant) {
  using namespace asio::experimental::awaitable_operators;
  using std::chrono::microseconds;
  asio::io_context ioc;
  AsyncMutex mutex;
  constexpr int kRounds = 2000;
  int rounds = 0, leaked = 0;
  std::atomic<int> taken = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          if (!mutex.try_lock()) {
            ++leaked;
            break;
          }
          auto deadline = std::chrono::steady_clock::now() + microseconds(100);
          auto waiter = [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
            auto outcome = co_await (mutex.async_lock(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
            if (outcome.index() == 0) ++taken;  // the guard inside releases it
          };
          auto holder = [&, i]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, deadline + microseconds(i % 4 * 20 - 50));
            co_await timer.async_wait(asio::use_awaitable);
            mutex.unlock();
          };
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(asio::make_strand(ioc), waiter(), asio::deferred),
              asio::co_spawn(asio::make_strand(ioc), holder(), asio::deferred))
              .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
          ++rounds;
        }
      },
      asio::detached);
  run_threads(ioc, 4);
  EXPECT_EQ(leaked, 0);
  EXPECT_EQ(rounds, kRounds);
  EXPECT_EQ(mutex.waiting(), 0u);
  EXPECT_TRUE(mutex.try_lock());
  RecordProperty("rounds_won_by_the_lock", taken.load());
}

}  // namespace async_mutex_test
}  // namespace kestrova_srv::runtime
