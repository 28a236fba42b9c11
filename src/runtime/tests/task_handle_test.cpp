#include "runtime/task_handle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/run_threads.hpp"

namespace kestrova_srv::runtime {
namespace task_handle_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> wait_for_item(Receiver<int> rx, std::optional<RecvError>& outcome) {
  auto item = co_await rx.async_receive(asio::use_awaitable);
  if (!item) outcome = item.error();
}

asio::awaitable<void> join_then_note(TaskHandle task, std::atomic<bool>& joined) {
  co_await task.join();
  joined = task.done();
}

class TaskHandleTest : public ::testing::TestWithParam<int> {};

// A task waiting on a channel is cancelled from a plain thread: its receive ends
// as Cancelled, the task ends, and a task joining it resumes.
TEST_P(TaskHandleTest, CancelFromAnyThreadEndsTaskAtItsWait) {
  asio::io_context ioc;
  auto [tx, rx] = Channel<int>::make();
  std::optional<RecvError> outcome;
  std::atomic<bool> joined = false;
  TaskHandle task = spawn_task(ioc, wait_for_item(rx, outcome), "waiter");
  spawn_task(ioc, join_then_note(task, joined), "joiner");
  std::thread canceller([&] {
    EXPECT_TRUE(testsupport::eventually([&] { return rx.stats().waiting > 0; }));
    task.cancel();
    task.cancel();  // twice does no harm
  });
  testsupport::run_threads(ioc, GetParam());
  canceller.join();
  EXPECT_EQ(outcome, RecvError::Cancelled);
  EXPECT_TRUE(task.done());
  EXPECT_TRUE(joined);
  EXPECT_EQ(task.failure(), nullptr);
  task.cancel();            // after the end: nothing to do
  EXPECT_TRUE(tx.send(1));  // the cancelled receive took nothing
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST_P(TaskHandleTest, EscapedExceptionIsKeptAndLogged) {
  logging::Capture capture;
  asio::io_context ioc;
  TaskHandle task = spawn_task(
      ioc,
      []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      "thrower");
  testsupport::run_threads(ioc, GetParam());
  EXPECT_TRUE(task.done());
  ASSERT_NE(task.failure(), nullptr);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Error);
  EXPECT_EQ(events[0].field("task"), "thrower");
  EXPECT_EQ(events[0].field("error"), "boom");
}

// A timed join gives up while the task runs and succeeds once it has ended; a
// task spawned on a given strand runs on that very strand.
TEST_P(TaskHandleTest, TimedJoinAndGivenStrand) {
  asio::io_context ioc;
  auto strand = asio::make_strand(ioc);
  auto [tx, rx] = Channel<int>::make();
  std::optional<RecvError> outcome;
  std::vector<bool> joins;
  bool on_strand = false;
  TaskHandle task = spawn_task_on_strand(
      strand,
      [](Receiver<int> rx, std::optional<RecvError>& outcome, bool& on_strand,
         asio::any_io_executor strand) -> asio::awaitable<void> {
        on_strand = strand.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
        auto item = co_await rx.async_receive(asio::use_awaitable);
        if (!item) outcome = item.error();
      }(rx, outcome, on_strand, strand),
      "waiter");
  spawn_task(
      ioc,
      [](TaskHandle task, Sender<int> tx, std::vector<bool>& joins) -> asio::awaitable<void> {
        joins.push_back(co_await task.join_for(1ms));
        tx.reset();
        joins.push_back(co_await task.join_for(testsupport::kDeadline));
      }(task, std::move(tx), joins),
      "joiner");
  rx.reset();
  testsupport::run_threads(ioc, GetParam());
  EXPECT_TRUE(on_strand);
  EXPECT_EQ(outcome, RecvError::Closed);
  EXPECT_EQ(joins, (std::vector<bool>{false, true}));
}

INSTANTIATE_TEST_SUITE_P(Threads, TaskHandleTest, ::testing::ValuesIn(testsupport::kThreadCounts),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

// A handle may outlive the context its task ran on: the task counts as ended
// and cancelling it does nothing.
TEST(TaskHandleLifetimeTest, HandleOutlivesTheContext) {
  auto [tx, rx] = Channel<int>::make();
  std::optional<RecvError> outcome;
  TaskHandle task;
  {
    asio::io_context ioc;
    task = spawn_task(ioc, wait_for_item(rx, outcome), "waiter");
    ioc.poll();
    ASSERT_EQ(rx.stats().waiting, 1u);
    EXPECT_FALSE(task.done());
  }
  EXPECT_TRUE(task.done());
  task.cancel();
  EXPECT_FALSE(outcome.has_value());
  EXPECT_TRUE(TaskHandle().done());
}

}  // namespace task_handle_test
}  // namespace kestrova_srv::runtime
