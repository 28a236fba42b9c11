// A spawned task that can be cancelled from anywhere.
//
//   TaskHandle loop = spawn_task(ioc.get_executor(), packager_loop(rx, tx), "packager loop");
//   ...
//   loop.cancel();            // from any thread; effective at the task's next wait
//   co_await loop.join();     // resumes once the task has ended
//
// Every task runs on a strand (its own, unless spawned on a given one), so it
// runs on one thread at a time. `cancel()` posts to that strand and emits a
// terminal cancellation there (a cancellation slot is not thread-safe); the task
// sees it at its next waiting point: a channel receive completes with Cancelled,
// an Asio operation with operation_aborted, and any later co_await of the task
// throws. Cancelling a task that has ended, or more than once, does nothing.
//
// Copies share the task. A handle keeps no executor once the task has ended or
// its context was destroyed, so it may outlive the io_context it was spawned on.
// An exception that escapes the task ends it, is logged at ERROR (target
// "kestrova_srv::runtime") and is kept in `failure()`; it never reaches the
// threads that run the context.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/channel.hpp"

namespace kestrova_srv::runtime {

class TaskHandle {
 public:
  // No task: cancel does nothing, done is true, join returns at once.
  TaskHandle() = default;

  void cancel() const;

  // The task has ended (returned, thrown, or been destroyed with its context).
  bool done() const;

  // Resumes once the task has ended; at once when it has.
  boost::asio::awaitable<void> join() const;

  // As join, but gives up when `limit` passes first: true when the task has ended.
  boost::asio::awaitable<bool> join_for(std::chrono::steady_clock::duration limit) const;

  // The exception that ended the task, if one did.
  std::exception_ptr failure() const;

  struct State;

 private:
  friend TaskHandle spawn_task_on_strand(const boost::asio::any_io_executor&, boost::asio::awaitable<void>,
                                         std::string_view);
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Spawns `task` on a new strand over the context of `executor` (a strand passed
// in is looked through, so tasks spawned from inside another task do not share
// its strand). `name` identifies the task in the ERROR line of an escaped
// exception.
TaskHandle spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                      std::string_view name);

// Spawns `task` on `strand` itself, shared with whatever else runs there: for
// example a socket made on that strand, whose operations then never run at once
// on several threads, the task's reads and their cancellation included.
TaskHandle spawn_task_on_strand(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task,
                                std::string_view name);

// A new strand over the context of `executor` (looking through a strand passed in).
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

inline TaskHandle spawn_task(boost::asio::io_context& ioc, boost::asio::awaitable<void> task, std::string_view name) {
  return spawn_task(ioc.get_executor(), std::move(task), name);
}

}  // namespace kestrova_srv::runtime
