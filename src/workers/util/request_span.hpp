// The span a controller logs in while it carries out a command: its own,
// limited as the request that sent the command (WorkerCommand::origin), so
// that what a request causes goes through that request's limit of lines.
// What the controller logs of the board's road (events or bytes dropped, the
// readers and writers it starts) lies in its own span, never limited.
//
//   RequestSpan span(logging::Span(kLogTarget, "run_x_task_controller", {}, parent));
//   auto step = carry_out(command);            // logs in span.current()
//   Reply reply = co_await span.on_behalf_of(origin, std::move(step));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <utility>

#include "logging/logging.hpp"

namespace kestrova_srv::workers {

class RequestSpan {
 public:
  explicit RequestSpan(logging::Span own) : own_(std::move(own)), current_(own_) {}

  const logging::Span& own() const { return own_; }
  // Limited as the request whose command is being carried out, if any.
  const logging::Span& current() const { return current_; }

  // Awaits `step`, which logs in `current()`, on behalf of the request of `origin`.
  template <class R>
  boost::asio::awaitable<R> on_behalf_of(logging::Span origin, boost::asio::awaitable<R> step) {
    current_ = own_.limited_as(origin);
    R result = co_await std::move(step);
    current_ = own_;
    co_return result;
  }

 private:
  logging::Span own_;
  logging::Span current_;
};

}  // namespace kestrova_srv::workers
