// Runs one coroutine to its end on a fresh io_context driven by several threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "testsupport/run_threads.hpp"

namespace kestrova_srv::testing {

using testsupport::run_threads;

// Runs `make()` on `ioc`, which must be the context of the sockets it uses.
template <class Make>
auto block_on(boost::asio::io_context& ioc, Make make, int threads = 2) {
  using T = typename decltype(make())::value_type;
  std::exception_ptr failure;
  bool finished = false;
  auto done = [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  };
  ioc.restart();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(boost::asio::make_strand(ioc), make(), done);
    run_threads(ioc, threads);
    if (failure) std::rethrow_exception(failure);
    if (!finished) throw std::runtime_error("the operation never completed");
  } else {
    std::optional<T> result;
    auto body = [&]() -> boost::asio::awaitable<void> { result.emplace(co_await make()); };
    boost::asio::co_spawn(boost::asio::make_strand(ioc), body(), done);
    run_threads(ioc, threads);
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("the operation never completed");
    return std::move(*result);
  }
}

// Waits, with a generous deadline, until `done()` holds; false if it never did.
template <class Done>
bool eventually(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <class Make>
auto block_on(Make make, int threads = 2) {
  boost::asio::io_context ioc;
  return block_on(ioc, std::move(make), threads);
}

}  // namespace kestrova_srv::testing
