// An io_context run by N threads for as long as a test needs it, driven from
// the test's own thread: start coroutines on it and wait for their results.
//
//   testsupport::IoThreads io(4);
//   auto reply = io.run(worker.request(...));           // blocks until it ends
//   auto waiting = io.spawn(table.wait_answer(7, kDeadline));
//   ...
//   EXPECT_EQ(waiting.get(), expected);
//
// Unlike run_threads (testsupport/run_threads.hpp), which runs a context until
// its work runs out, these threads wait for work until the object goes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace testsupport {

class IoThreads {
 public:
  explicit IoThreads(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;
  ~IoThreads() { stop(); }

  // Stops the context at once and joins the threads; what is still pending
  // goes with the context.
  void stop() {
    guard_.reset();
    ioc_.stop();
    join();
  }

  // Lets the threads end once the context runs out of work, and joins them.
  void drain() {
    guard_.reset();
    join();
  }

  boost::asio::io_context& context() { return ioc_; }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Starts `op` on a strand of its own (or on `strand`); the future gives its
  // result, or rethrows what it threw.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> op) {
    return spawn(std::move(op), boost::asio::make_strand(ioc_));
  }
  template <class T, class Executor>
  std::future<T> spawn(boost::asio::awaitable<T> op, const Executor& strand) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(strand, settle(std::move(op), std::move(promise)), boost::asio::detached);
    return future;
  }

  // Runs `op` to its end.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return spawn(std::move(op)).get();
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> settle(boost::asio::awaitable<T> op, std::shared_ptr<std::promise<T>> promise) {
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
  }

  void join() {
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
};

// Whether the future holds its result already.
template <class T>
bool ready(const std::future<T>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace testsupport
