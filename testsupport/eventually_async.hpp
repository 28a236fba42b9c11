// The condition wait of testsupport/eventually.hpp for a coroutine: it pauses on
// a timer between looks, so that the threads of its context stay free for the
// work it waits for.
//
//   EXPECT_TRUE(co_await testsupport::eventually_async([&] { return reader.ended(); }));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "testsupport/eventually.hpp"

namespace testsupport {

// Whether `done()` held before kDeadline passed.
template <class Done>
boost::asio::awaitable<bool> eventually_async(Done done) {
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    pause.expires_after(kPollPeriod);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

}  // namespace testsupport
