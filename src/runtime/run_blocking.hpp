// Moves a blocking call (a device read, a driver call, a directory walk) off the
// runtime's threads: the call runs on a pool of blocking threads and the awaiting
// task resumes on its own executor with the result.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestrova_srv::runtime {

// The process's pool for short blocking calls; created on first use.
boost::asio::thread_pool& blocking_pool();

namespace detail {

using IoExecutor = boost::asio::io_context::executor_type;

// Work on the task's io_context itself. Its executor is a bare pointer to the
// context, so unlike a strand it may be dropped after the context is gone.
template <class Handler>
std::optional<boost::asio::executor_work_guard<IoExecutor>> context_work(const Handler& handler) {
  auto executor = boost::asio::get_associated_executor(handler);
  if (auto* strand = executor.template target<boost::asio::strand<IoExecutor>>())
    return boost::asio::make_work_guard(strand->get_inner_executor());
  if (auto* plain = executor.template target<IoExecutor>()) return boost::asio::make_work_guard(*plain);
  return std::nullopt;
}

// Runs `call` on the pool, then completes the awaiting task on its executor.
// The pool thread lets go of every copy of the task's executor before it lets
// the io_context run out of work: once the task resumes, its owner may destroy
// the io_context, and a strand outliving its context is a use after free.
template <class Call>
boost::asio::awaitable<void> hop_to_pool(boost::asio::thread_pool& pool, Call& call) {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&pool, &call](auto handler) {
        auto keep_context = context_work(handler);
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(pool, [&call, handler = std::move(handler), work = std::move(work),
                                 keep_context = std::move(keep_context)]() mutable {
          call();
          {
            auto executor = work.get_executor();
            boost::asio::post(executor, [handler = std::move(handler), work = std::move(work)]() mutable {
              std::move(handler)();
            });
          }
          keep_context.reset();
        });
      },
      boost::asio::use_awaitable);
}

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F fn) {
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
    co_await detail::hop_to_pool(pool, call);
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
    co_await detail::hop_to_pool(pool, call);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  co_return co_await run_blocking(blocking_pool(), std::move(fn));
}

}  // namespace kestrova_srv::runtime
