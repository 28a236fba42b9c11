// The loop of a task-controller worker.
//
//   ControllerEnd end = co_await run_controller(std::move(link.commands), std::move(link.replies),
//       [&](Command command) -> asio::awaitable<Result> { ... carry it out ... },
//       [](const Command& command) { return std::holds_alternative<Stop>(command); });
//
// It takes the commands in the order they arrived, carries each out completely
// (one at a time, whoever sent them) and sends exactly one reply with the
// command's identifier. It ends after replying to a stop command, when the
// command channel is closed (every sender gone), when a reply cannot be sent
// (every reply receiver gone), or when its task is cancelled while it waits for a
// command. Commands sent after it ended stay in the channel unanswered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/channel.hpp"
#include "workers/util/message.hpp"

namespace kestrova_srv::workers {

enum class ControllerEnd : std::uint8_t {
  Stopped,         // it replied to a stop command
  CommandsClosed,  // every command sender is gone
  RepliesGone,     // a reply could not be sent
  Cancelled,       // its task was cancelled while it waited for a command
};

std::string_view debug_name(ControllerEnd end);

// The awaitable of `handle` for one command, with its origin when `handle` takes it.
template <class C, class Handle>
auto carry_out(Handle& handle, WorkerCommand<C>&& command) {
  if constexpr (std::is_invocable_v<Handle&, C, logging::Span>)
    return handle(std::move(command.command), std::move(command.origin));
  else
    return handle(std::move(command.command));
}

// `handle(C) -> awaitable<R>` carries out one command, or
// `handle(C, logging::Span origin)` with the span of the request it was sent
// for; `is_stop(const C&)` tells the command after whose reply the loop ends.
template <class C, class R, class Handle, class IsStop>
boost::asio::awaitable<ControllerEnd> run_controller(runtime::Receiver<WorkerCommand<C>> commands,
                                                     runtime::Sender<WorkerResponse<R>> replies, Handle handle,
                                                     IsStop is_stop) {
  for (;;) {
    auto next = co_await commands.async_receive(boost::asio::use_awaitable);
    if (!next)
      co_return next.error() == runtime::RecvError::Cancelled ? ControllerEnd::Cancelled
                                                              : ControllerEnd::CommandsClosed;
    const RequestId id = next->id;
    const bool stop = is_stop(next->command);
    auto step = carry_out(handle, std::move(*next));
    R result = co_await std::move(step);
    if (!replies.send(WorkerResponse<R>{id, std::move(result)})) co_return ControllerEnd::RepliesGone;
    if (stop) co_return ControllerEnd::Stopped;
  }
}

}  // namespace kestrova_srv::workers
