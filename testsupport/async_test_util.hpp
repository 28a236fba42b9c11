// Runs one coroutine to its end on a fresh io_context driven by several threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "testsupport/run_threads.hpp"

namespace kestrova_srv::testing {

using testsupport::run_threads;

// Runs `task` on a strand of `ioc` until the context runs out of work;
// rethrows what the task threw. Compiled once, so that a test instantiates the
// spawning machinery of Asio once, not once per call of block_on.
void run_to_end(boost::asio::io_context& ioc, boost::asio::awaitable<void> task, int threads);

// Runs `make()` on `ioc`, which must be the context of the sockets it uses.
template <class Make>
auto block_on(boost::asio::io_context& ioc, Make make, int threads = 2) {
  using T = typename decltype(make())::value_type;
  if constexpr (std::is_void_v<T>) {
    run_to_end(ioc, make(), threads);
  } else {
    std::optional<T> result;
    auto body = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await make()); };
    run_to_end(ioc, body(), threads);
    if (!result) throw std::runtime_error("the operation never completed");
    return std::move(*result);
  }
}

template <class Make>
auto block_on(Make make, int threads = 2) {
  boost::asio::io_context ioc;
  return block_on(ioc, std::move(make), threads);
}

}  // namespace kestrova_srv::testing
