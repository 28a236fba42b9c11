// An io_context that runs on N threads for the whole test, and a way to run one
// coroutine on it from the test's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace kestrova_srv::workers::answers::testing {

namespace asio = boost::asio;

// Generous: only a fault makes a test wait this long.
inline constexpr std::chrono::seconds kLongWait{30};

class IoThreads {
 public:
  explicit IoThreads(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  ~IoThreads() { stop(); }

  // Lets the threads end once the context runs out of work, and joins them.
  void stop() {
    guard_.reset();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  asio::io_context& context() { return ioc_; }
  asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Starts `op` on a strand of its own (or on `strand`); the future gives its result.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> op) {
    return spawn(std::move(op), asio::make_strand(ioc_));
  }
  template <class T, class Executor>
  std::future<T> spawn(asio::awaitable<T> op, const Executor& strand) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        strand,
        [promise, op = std::move(op)]() mutable -> asio::awaitable<void> {
          try {
            if constexpr (std::is_void_v<T>) {
              co_await std::move(op);
              promise->set_value();
            } else {
              promise->set_value(co_await std::move(op));
            }
          } catch (...) {
            promise->set_exception(std::current_exception());
          }
        },
        asio::detached);
    return future;
  }

  // Runs `op` to its end.
  template <class T>
  T run(asio::awaitable<T> op) {
    return spawn(std::move(op)).get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
};

// Waits, with a generous deadline, until `done()` holds; false if it never did.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

template <class T>
bool ready(const std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace kestrova_srv::workers::answers::testing
