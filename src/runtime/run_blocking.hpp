// Moves a blocking call (a device read, a driver call, a directory walk) off the
// runtime's threads: the call runs on a pool of blocking threads and the awaiting
// task resumes on its own executor with the result.
//
// The call may use the awaiting task's frame (capture by reference): the frame
// outlives it. While the call is pending the task's context does not run out of
// work. Its context may be stopped at any time; destroying the context waits for
// a call already running and drops its result, and a call not yet started is
// then never made (see parked_handler.hpp). A call that the pool drops unmade
// (the pool went away, or the process pool closed at exit) makes run_blocking
// throw boost::system::system_error with operation_aborted.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/blocking_pool.hpp"
#include "runtime/parked_handler.hpp"

namespace kestrova_srv::runtime {

namespace detail {

// The pool's side of one call. Destroyed without having run (its pool stopped),
// it resumes the task with operation_aborted.
template <class Call>
class PoolJob {
 public:
  PoolJob(std::shared_ptr<ParkedHandler> parked, Call& call) : parked_(std::move(parked)), call_(&call) {}
  PoolJob(PoolJob&&) noexcept = default;
  PoolJob& operator=(PoolJob&&) = delete;
  ~PoolJob() {
    if (parked_) parked_->complete(boost::asio::error::operation_aborted);
  }

  void operator()() {
    auto parked = std::move(parked_);
    if (!parked->begin_call()) return;  // the task is gone: its frame may be too
    (*call_)();
    parked->end_call();
  }

 private:
  std::shared_ptr<ParkedHandler> parked_;
  Call* call_;
};

// Runs `call` through `post` (which hands a PoolJob to a pool, or drops it).
template <class Call, class Post>
boost::asio::awaitable<void> hop_to_pool(Post post, Call& call) {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&post, &call](auto handler) {
        post(PoolJob<Call>(ParkedHandler::park(std::move(handler), ParkedHandler::Work::keep), call));
      },
      boost::asio::use_awaitable);
}

template <class F, class Post>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_with(Post post, F& fn) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    auto call = [&] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await hop_to_pool(std::move(post), call);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    auto call = [&] {
      try {
        result.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await hop_to_pool(std::move(post), call);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace detail

// On a pool of the caller's; it must outlive the awaiting task's context or
// drop its queued calls by being destroyed.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F fn) {
  co_return co_await detail::run_blocking_with([&pool](auto job) { boost::asio::post(pool, std::move(job)); }, fn);
}

// On the process's pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  co_return co_await detail::run_blocking_with(
      [](auto job) {
        if (blocking_pool_open()) boost::asio::post(blocking_pool(), std::move(job));
      },
      fn);
}

}  // namespace kestrova_srv::runtime
