// The task controller of the connection worker: the one place where the board
// link is opened, replaced and dropped. It starts a board reader for every link
// it opens and ends that reader when the link goes; a link whose reader has
// ended on its own (the link failed) goes before the next command is carried
// out, so that it is never reported open or written to.
//
// Each link reaches the raw stream through an outlet of its own
// (board_reader/link_outlet.hpp): a link that goes has its end marked in the
// stream after its last bytes, before the next link's first, so that the
// package worker never joins bytes of two links in one package. A link that
// takes the open one's socket over from the same board reads on in the same
// byte stream: that switch leaves no mark, the old reader's last bytes just
// before the new reader's first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "board_reader/udp_reader.hpp"
#include "connection/d2xx_driver.hpp"
#include "logging/logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/raw_stream.hpp"
#include "runtime/thread_registry.hpp"
#include "workers/connection/command.hpp"
#include "workers/util/message.hpp"

namespace kestrova_srv::workers::connection {

// The controller's time limits; the defaults are the server's, tests shorten them.
struct LinkLimits {
  // How long dropping a device link waits for its reader to let go of it, so
  // that the port or device can be opened again at once; a disconnect that
  // cannot says so.
  std::chrono::steady_clock::duration reader_end = std::chrono::seconds(1);
  // How long a stop, or dropping the link (a disconnect, a new link), lets a
  // UDP reader hand over what its socket holds; what is left then is dropped
  // and counted in an ERROR line.
  std::chrono::steady_clock::duration stop_drain = std::chrono::seconds(2);
  // How long the opening of a D3XX device is tried again.
  std::chrono::steady_clock::duration d3xx_open = std::chrono::milliseconds(800);
  // How long a UDP reader pauses between drains while datagrams trickle in.
  std::chrono::steady_clock::duration udp_gather_pause = board_reader::kUdpGatherPause;
};

// What the controller opens devices and runs their readers with.
struct LinkPlaces {
  std::shared_ptr<runtime::ThreadRegistry> threads;                         // the readers' threads
  std::shared_ptr<kestrova_srv::connection::d2xx::D2xxDriver> d2xx_driver;  // the process's driver when empty
  LinkLimits limits;
};

// Carries out the commands in the order they arrive, one at a time, until Stop
// (after its reply), a closed command channel, an undeliverable reply or the
// cancellation of its task. However it ends, the open link goes with its reader
// before it returns. Stop is a drain: its reply comes once a UDP reader has
// handed over what its socket held; so are Disconnect and a connect that
// replaces a UDP link. Runs inside an INFO span `run_connection_task_controller`
// within `parent`.
boost::asio::awaitable<void> run_connection_task_controller(runtime::Receiver<WorkerCommand<CommandInner>> command_rx,
                                                            runtime::Sender<WorkerResponse<Reply>> response_tx,
                                                            runtime::Sender<runtime::RawItem> from_board_tx,
                                                            LinkPlaces places, logging::Span parent = {});

}  // namespace kestrova_srv::workers::connection
