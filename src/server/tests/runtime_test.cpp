#include "server/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

#include "testsupport/http_test_server.hpp"
#include "web_api/http/client.hpp"

namespace kestrova_srv::server {
namespace runtime_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using web_api::http::testing::RefusingPort;

// How long the first side waits for the second to show up while it runs.
constexpr auto kOverlapPatience = 500ms;

// Once both sides have been started (each resumes from the executor's queue),
// the first to run waits, blocking its thread, for the other to run too;
// whoever runs second notes whether the first was still running.
asio::awaitable<void> side(std::atomic<int>& running, std::atomic<bool>& overlapped) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (++running == 2) overlapped = true;
  const auto until = std::chrono::steady_clock::now() + kOverlapPatience;
  while (running.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  --running;
}

// The operations block_on runs race others with `||`, whose loser is cancelled
// by the winner: the two must never run at the same time on two threads.
TEST(Runtime, BlockOnRunsBothSidesOfARaceOneAtATime) {
  Runtime runtime(4);
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  auto race = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await (side(running, overlapped) || side(running, overlapped));
  };
  runtime.block_on(race());
  EXPECT_FALSE(overlapped.load());
}

// The liveness probe against a closed port: its time limit cancels a request
// in flight again and again (under the sanitizers, any overlap shows).
TEST(Runtime, ProbeCutShortByItsLimitRepeatedly) {
  Runtime runtime(4);
  const RefusingPort closed;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(runtime.block_on(web_api::http::probe(closed.endpoint(), "/", 2ms, 0ms)));
  }
}

}  // namespace runtime_test
}  // namespace kestrova_srv::server
