#include "runtime/thread_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "testsupport/eventually.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/run_threads.hpp"

namespace kestrova_srv::runtime {
namespace thread_registry_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::kDeadline;

// A thread that runs until told to stop.
std::function<void()> until(std::shared_ptr<std::atomic<bool>> stop) {
  return [stop] {
    while (!*stop) std::this_thread::sleep_for(1ms);
  };
}

TEST(ThreadRegistryTest, JoinsFinishedThreadsAndDetachesStuckOnes) {
  logging::Capture capture;
  ThreadRegistry threads;
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Stuck first: starting a thread joins those already finished.
  ThreadHandle stuck = threads.spawn("stuck", until(release));
  ThreadHandle quick = threads.spawn("quick", [] {});
  ASSERT_TRUE(quick.wait_for(kDeadline));
  EXPECT_TRUE(quick.finished());

  const JoinReport report = threads.join_all(20ms);
  EXPECT_EQ(report.joined, 1u);
  EXPECT_EQ(report.detached, std::vector<std::string>{"stuck"});
  EXPECT_EQ(threads.size(), 0u);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].field("thread"), "stuck");

  // The detached thread runs on and still reports its end.
  EXPECT_FALSE(stuck.finished());
  *release = true;
  EXPECT_TRUE(stuck.wait_for(kDeadline));
}

// Threads that ended are joined when the next one starts, so a long session of
// writers does not grow the registry.
TEST(ThreadRegistryTest, SpawnReapsFinishedThreads) {
  ThreadRegistry threads;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(threads.spawn("writer", [] {}).wait_for(kDeadline));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  threads.spawn("writer", until(stop));
  EXPECT_EQ(threads.size(), 1u);
  *stop = true;
  EXPECT_EQ(threads.join_all(kDeadline).joined, 1u);
}

class ThreadHandleAsyncTest : public ::testing::TestWithParam<int> {};

// A coroutine waits for a thread's end with a time limit: Timeout while it
// runs, Closed once it has ended.
TEST_P(ThreadHandleAsyncTest, CoroutineWaitsForTheEnd) {
  ThreadRegistry threads;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ThreadHandle writer = threads.spawn("writer", until(stop));
  asio::io_context ioc;
  std::vector<RecvError> outcomes;
  asio::co_spawn(
      asio::make_strand(ioc),
      [&]() -> asio::awaitable<void> {
        auto first = co_await writer.async_wait_for(1ms, asio::use_awaitable);
        outcomes.push_back(first.error());
        *stop = true;
        auto second = co_await writer.async_wait_for(1h, asio::use_awaitable);
        outcomes.push_back(second.error());
      },
      asio::detached);
  testsupport::run_threads(ioc, GetParam());
  EXPECT_EQ(outcomes, (std::vector<RecvError>{RecvError::Timeout, RecvError::Closed}));
  EXPECT_EQ(threads.join_all(kDeadline).joined, 1u);
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadHandleAsyncTest, ::testing::ValuesIn(testsupport::kThreadCounts),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

}  // namespace thread_registry_test
}  // namespace kestrova_srv::runtime
