// The task controller of the connection worker: the one place where the board
// link is opened, replaced and dropped. It starts a board reader for every link
// it opens and ends that reader when the link goes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "connection/d2xx_driver.hpp"
#include "logging/logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread_registry.hpp"
#include "workers/connection/command.hpp"
#include "workers/util/message.hpp"

namespace kestrova_srv::workers::connection {

// What the controller opens devices and runs their readers with.
struct LinkPlaces {
  std::shared_ptr<runtime::ThreadRegistry> threads;                         // the device readers' threads
  std::shared_ptr<kestrova_srv::connection::d2xx::D2xxDriver> d2xx_driver;  // the process's driver when empty
  // Where a UDP link's socket and reader run; the controller's own context when empty.
  std::optional<boost::asio::any_io_executor> udp_executor;
};

// Carries out the commands in the order they arrive, one at a time, until Stop
// (after its reply), a closed command channel, an undeliverable reply or the
// cancellation of its task. However it ends, the open link goes with its reader
// before it returns. Runs inside an INFO span `run_connection_task_controller`
// within `parent`.
boost::asio::awaitable<void> run_connection_task_controller(runtime::Receiver<WorkerCommand<CommandInner>> command_rx,
                                                            runtime::Sender<WorkerResponse<Reply>> response_tx,
                                                            runtime::Sender<Bytes> from_board_tx, LinkPlaces places,
                                                            logging::Span parent = {});

}  // namespace kestrova_srv::workers::connection
