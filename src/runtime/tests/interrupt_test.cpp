#include "runtime/interrupt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/task_handle.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/run_threads.hpp"

namespace kestrova_srv::runtime {
namespace interrupt_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::atomic<int> g_recorded{0};
extern "C" void record_interrupt(int) { ++g_recorded; }

// Installs a plain handler in place of whatever is there, as Python's
// signal.signal does.
void install_recorder() {
  struct sigaction action {};
  action.sa_handler = &record_interrupt;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &action, nullptr), 0);
}

void set_disposition(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &action, nullptr), 0);
}

// Starts `count` watches on the task's strand, tells the test they are up, and
// records what each wait() returned.
asio::awaitable<void> watch_then_wait(int count, std::atomic<int>& started,
                                      std::vector<std::optional<bool>>& outcomes) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<InterruptWatch> watches;
  for (int i = 0; i < count; ++i) {
    auto watch = InterruptWatch::start(executor);
    if (!watch) co_return;
    watches.push_back(std::move(*watch));
  }
  ++started;
  for (int i = 0; i < count; ++i) {
    bool seen = co_await watches[static_cast<std::size_t>(i)].wait();
    outcomes[static_cast<std::size_t>(i)] = seen;
  }
}

void wait_until(const std::atomic<int>& value, int expected) {
  EXPECT_TRUE(testsupport::eventually([&] { return value.load() >= expected; })) << "never " << expected << " started";
}

// Starts `count` watches on a context of `threads` threads, interrupts once
// they are up, and gives what each wait() returned.
std::vector<std::optional<bool>> interrupt_watches(int count, int threads) {
  asio::io_context ioc;
  std::atomic<int> started = 0;
  std::vector<std::optional<bool>> outcomes(static_cast<std::size_t>(count));
  spawn_task(ioc, watch_then_wait(count, started, outcomes), "watches");
  std::thread signaller([&] {
    wait_until(started, 1);
    ::raise(SIGINT);
  });
  testsupport::run_threads(ioc, threads);
  signaller.join();
  return outcomes;
}

class InterruptWatchTest : public ::testing::TestWithParam<int> {};

// Every live watch wakes, and the handler that was in place before still runs
// once per interrupt (the host program keeps its Ctrl+C).
TEST_P(InterruptWatchTest, WakesEveryWatchAndChainsToPreviousHandler) {
  install_recorder();
  g_recorded = 0;
  EXPECT_EQ(interrupt_watches(2, GetParam()), (std::vector<std::optional<bool>>{true, true}));
  EXPECT_EQ(g_recorded.load(), 1);
}

// A default disposition before the watch is not chained to: the interrupt
// must not end the process the watch is there to shut down gracefully.
TEST_P(InterruptWatchTest, DefaultDispositionIsNotCalled) {
  set_disposition(SIG_DFL);
  EXPECT_EQ(interrupt_watches(1, GetParam()), (std::vector<std::optional<bool>>{true}));
}

TEST_P(InterruptWatchTest, CancelledWaitReturnsFalse) {
  asio::io_context ioc;
  std::atomic<int> started = 0;
  std::vector<std::optional<bool>> outcomes(1);
  TaskHandle task = spawn_task(ioc, watch_then_wait(1, started, outcomes), "watch");
  std::thread canceller([&] {
    wait_until(started, 1);
    task.cancel();
  });
  testsupport::run_threads(ioc, GetParam());
  canceller.join();
  EXPECT_EQ(outcomes[0], false);
}

INSTANTIATE_TEST_SUITE_P(Threads, InterruptWatchTest, ::testing::ValuesIn(testsupport::kThreadCounts));

// A watch sees only interrupts that arrive after it started, even in a slot
// whose earlier watch ended with an interrupt unread.
TEST(InterruptWatch, LaterWatchDoesNotSeeEarlierInterrupt) {
  install_recorder();
  asio::io_context ioc;
  std::optional<bool> woke;
  auto body = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    {
      auto first = InterruptWatch::start(executor);
      if (!first) co_return;
      ::raise(SIGINT);  // left unread when `first` ends
    }
    auto second = InterruptWatch::start(executor);
    if (!second) co_return;
    asio::steady_timer timer(executor, 100ms);
    auto outcome = co_await (second->wait() || timer.async_wait(asio::use_awaitable));
    woke = outcome.index() == 0;
  };
  spawn_task(ioc, body(), "watches");
  ioc.run();
  EXPECT_EQ(woke, false);
}

// A handler installed after the watch (Python's signal.signal does that) takes
// the signal; the next watch puts ours back in front of it and chains to it.
TEST(InterruptWatch, NextWatchReinstallsInFrontOfReplacement) {
  asio::io_context ioc;
  std::optional<bool> woke;
  int recorded_while_replaced = -1;
  auto body = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    {
      auto first = InterruptWatch::start(executor);
      if (!first) co_return;
    }
    install_recorder();
    g_recorded = 0;
    ::raise(SIGINT);
    recorded_while_replaced = g_recorded.load();
    auto second = InterruptWatch::start(executor);
    if (!second) co_return;
    ::raise(SIGINT);
    woke = co_await second->wait();
  };
  spawn_task(ioc, body(), "watches");
  ioc.run();
  EXPECT_EQ(recorded_while_replaced, 1);
  EXPECT_EQ(woke, true);
  EXPECT_EQ(g_recorded.load(), 2);
}

// A program started in the background has the interrupt ignored: a watch
// neither takes that away nor sees the interrupts that come.
TEST(InterruptWatch, IgnoredInterruptStaysIgnored) {
  set_disposition(SIG_IGN);
  asio::io_context ioc;
  auto watch = InterruptWatch::start(ioc.get_executor());
  ASSERT_TRUE(watch.ok());
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &current), 0);
  EXPECT_EQ(current.sa_flags & SA_SIGINFO, 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

TEST(InterruptWatch, RefusesBeyondTheLimit) {
  asio::io_context ioc;
  std::vector<InterruptWatch> watches;
  for (std::size_t i = 0; i < InterruptWatch::kMaxWatches; ++i) {
    auto watch = InterruptWatch::start(ioc.get_executor());
    ASSERT_TRUE(watch.ok());
    watches.push_back(std::move(*watch));
  }
  auto refused = InterruptWatch::start(ioc.get_executor());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "failed to install interrupt handler");
  watches.pop_back();
  EXPECT_TRUE(InterruptWatch::start(ioc.get_executor()).ok());
}

}  // namespace interrupt_test
}  // namespace kestrova_srv::runtime
