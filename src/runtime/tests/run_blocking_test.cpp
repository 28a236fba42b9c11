#include "runtime/run_blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testsupport/eventually.hpp"

namespace kestrova_srv::runtime {
namespace run_blocking_test {

namespace asio = boost::asio;

// A latch that one thread opens and others wait on.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True once open; false when `limit` passed first.
  bool wait(std::chrono::milliseconds limit = testsupport::kDeadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The result comes back on the caller's executor, computed on a pool thread.
TEST(RunBlockingTest, ResumesOnCallerWithResult) {
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  std::thread::id io_thread, call_thread;
  int result = 0;
  bool on_strand = false;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        io_thread = std::this_thread::get_id();
        result = co_await run_blocking([&] {
          call_thread = std::this_thread::get_id();
          return 42;
        });
        on_strand = strand.running_in_this_thread();
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(call_thread, io_thread);
  EXPECT_TRUE(on_strand);
}

TEST(RunBlockingTest, PassesExceptionsToCaller) {
  asio::io_context ioc;
  bool caught = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        try {
          co_await run_blocking([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
          caught = true;
        }
      },
      asio::detached);
  ioc.run();
  EXPECT_TRUE(caught);
}

// The owner stops and destroys the context while a call of one of its tasks
// still runs on the pool, as a server stop does. The call ends normally and its
// result is dropped; nothing of the dead context is touched.
TEST(RunBlockingTest, ContextDestroyedWhileCallRuns) {
  Gate started, release;
  std::atomic<bool> call_ended = false, resumed = false;
  auto ioc = std::make_unique<asio::io_context>();
  asio::co_spawn(
      asio::make_strand(*ioc),
      [&]() -> asio::awaitable<void> {
        int value = co_await run_blocking([&] {
          started.open();
          release.wait();
          call_ended = true;
          return 7;
        });
        resumed = value == 7;
      },
      asio::detached);
  std::thread runner([&] { ioc->run(); });
  ASSERT_TRUE(started.wait());
  ioc->stop();
  runner.join();

  auto destroyed = std::async(std::launch::async, [&] { ioc.reset(); });
  // Give the destruction the chance to finish before the call does; it may
  // instead wait for the call, which is just as sound.
  destroyed.wait_for(std::chrono::milliseconds(100));
  release.open();
  destroyed.get();
  EXPECT_TRUE(call_ended);
  EXPECT_FALSE(resumed);
}

// A pool that goes away with calls still queued never makes them: their tasks
// resume with operation_aborted instead of waiting for ever.
TEST(RunBlockingTest, CallsQueuedWhenThePoolGoesAreAbandoned) {
  auto pool = std::make_unique<asio::thread_pool>(1);
  Gate blocker_started, release_blocker;
  asio::post(*pool, [&] {
    blocker_started.open();
    release_blocker.wait();
  });
  ASSERT_TRUE(blocker_started.wait());

  asio::io_context ioc;
  std::atomic<bool> made = false;
  bool aborted = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        try {
          co_await run_blocking(*pool, [&] { made = true; });
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::detached);
  ioc.run_one();  // the task has queued its call behind the blocker

  pool->stop();
  release_blocker.open();
  pool.reset();
  ioc.run();
  EXPECT_FALSE(made);
  EXPECT_TRUE(aborted);
}

// An object built before the process's pool is destroyed after it at exit. A
// call it makes then is refused (operation_aborted) instead of reaching a pool
// that no longer runs, and the process exits normally.
class LateUser {
 public:
  ~LateUser() {
    asio::io_context ioc;
    bool refused = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          try {
            co_await run_blocking([] { std::fputs("late call made\n", stderr); });
          } catch (const boost::system::system_error& e) {
            refused = e.code() == asio::error::operation_aborted;
          }
        },
        asio::detached);
    ioc.run();
    std::fputs(refused ? "late call refused\n" : "late call not refused\n", stderr);
  }
};

TEST(RunBlockingDeathTest, CallsAfterThePoolClosedAtExitAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static LateUser late;
        asio::io_context ioc;
        asio::co_spawn(ioc, run_blocking([] {}), asio::detached);  // creates the pool
        ioc.run();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "late call refused");
}

}  // namespace run_blocking_test
}  // namespace kestrova_srv::runtime
