// Watching for the interrupt signal (Ctrl+C) without taking it away from the
// program that hosts the server.
//
//   auto watch = InterruptWatch::start(co_await asio::this_coro::executor);
//   if (!watch) return fail(watch.error().text());
//   bool interrupted = co_await watch->wait();   // false: cancelled
//
// The process gets one SIGINT handler, installed by the first watch and never
// removed. It wakes every live watch through an eventfd of its own and then calls
// the handler that was in place before it (Python's, which raises
// KeyboardInterrupt in the main thread), so the host program sees every
// interrupt as if nobody were watching. A default disposition before it is not
// called: the watch exists so that an interrupt ends the service gracefully, not
// the process. An ignored interrupt is left ignored, and the watches started
// meanwhile see none.
//
// Whoever replaces the handler afterwards (Python's signal.signal does) takes
// the signal away from the watches then alive; the next watch started puts the
// handler back in front, chaining to the replacement.
//
// A forked child starts with no watch: the parent's watches see none of the
// child's interrupts and its own watches none of the parent's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "common/result.hpp"

namespace kestrova_srv::runtime {

struct InterruptWatchError {
  std::string_view text() const { return "failed to install interrupt handler"; }
};

class InterruptWatch {
 public:
  // How many watches may be alive at once in a process.
  static constexpr std::size_t kMaxWatches = 64;

  // Watches from now on: an interrupt that arrived before is not seen. Fails
  // when the handler cannot be installed, no eventfd can be had, or
  // kMaxWatches are alive.
  static common::Result<InterruptWatch, InterruptWatchError> start(const boost::asio::any_io_executor& executor);

  InterruptWatch(InterruptWatch&&) noexcept;
  InterruptWatch& operator=(InterruptWatch&&) noexcept;
  ~InterruptWatch();

  // True once an interrupt has arrived since start() or since the previous
  // wait() returned true; false when the waiting task was cancelled.
  boost::asio::awaitable<bool> wait();

  // Whether an interrupt has arrived that no wait() has taken yet; never waits.
  bool pending() const;

  struct Impl;

 private:
  explicit InterruptWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova_srv::runtime
