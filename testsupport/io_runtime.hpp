// An io_context run by several threads while a test drives it from its own
// thread: spawn a coroutine and wait for its result.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace testsupport {

class IoRuntime {
 public:
  explicit IoRuntime(int threads) {
    for (int i = 0; i < threads; ++i) pool_.emplace_back([this] { ioc_.run(); });
  }
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;
  ~IoRuntime() {
    work_.reset();
    ioc_.stop();
    for (auto& thread : pool_) thread.join();
  }

  // The future holds the task's result (a future needs a value it can default).
  template <class T>
  std::future<std::optional<T>> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(boost::asio::make_strand(ioc_), optional_of(std::move(task)), boost::asio::use_future);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return std::move(*spawn(std::move(task)).get());
  }
  boost::asio::io_context& context() { return ioc_; }

 private:
  template <class T>
  static boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(ioc_);
  std::vector<std::thread> pool_;
};

}  // namespace testsupport
