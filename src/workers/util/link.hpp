// The two channels of a task-controller worker, made together: the client side
// for the worker handle, the other ends for its controller. While the handle
// holds them, neither channel closes.
#pragma once

#include "runtime/channel.hpp"
#include "workers/util/message.hpp"
#include "workers/util/response_handler.hpp"

namespace kestrova_srv::workers {

template <class C, class R>
struct WorkerLink {
  WorkerResponseHandler<C, R> client;
  runtime::Receiver<WorkerCommand<C>> commands;  // the controller's input
  runtime::Sender<WorkerResponse<R>> replies;    // the controller's output
};

template <class C, class R>
WorkerLink<C, R> make_worker_link(std::chrono::steady_clock::duration timeout = kRequestTimeout) {
  auto [command_tx, command_rx] = runtime::Channel<WorkerCommand<C>>::make();
  auto [reply_tx, reply_rx] = runtime::Channel<WorkerResponse<R>>::make();
  return WorkerLink<C, R>{WorkerResponseHandler<C, R>(std::move(command_tx), std::move(reply_rx), timeout),
                          std::move(command_rx), std::move(reply_tx)};
}

}  // namespace kestrova_srv::workers
