// The packager loop tasks: the default loop cuts the raw stream by stop words;
// the Vembrel loop also groups the event packages (windows) into events.
//
// Both make one pass per arrival of data; the Vembrel loop, while it holds an
// open event, also after 50 ms without any (and flushes the event on such a
// pass). Both give way to other tasks once per pass. A loop ends when its task is cancelled, at its next
// wait (a pass already begun is completed with its sends), or when every sender
// of the raw stream is gone. Packages are sent answers first within a pass by
// the default loop, events first by the Vembrel loop. The events of a pass go
// out as one batch (the default loop sends a batch early once it holds
// kEventBatchBytes).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "logging/logging.hpp"
#include "runtime/channel.hpp"
#include "workers/packager/intake.hpp"
#include "workers/packager/packager_config.hpp"
#include "workers/util/event_batch.hpp"

namespace kestrova_srv::workers::packager {

// The bytes of events after which the default loop sends its batch within a pass.
inline constexpr std::size_t kEventBatchBytes = std::size_t{1} << 20;

// The two board models whose events come as windows.
bool is_vembrel_model(std::string_view model);

// `span` is the loop task's span; every line of the loop lies in it.
boost::asio::awaitable<void> packager_loop_default(runtime::Receiver<Bytes> data_rx,
                                                   runtime::Sender<EventBatch> events_tx,
                                                   runtime::Sender<Bytes> answers_tx, PackagerConfig config,
                                                   logging::Span span);

namespace vembrel {

boost::asio::awaitable<void> packager_loop(runtime::Receiver<Bytes> data_rx, runtime::Sender<EventBatch> events_tx,
                                           runtime::Sender<Bytes> answers_tx, PackagerConfig config,
                                           logging::Span span);

}  // namespace vembrel

// The body of the loop task: chooses the loop by the model and runs it until it
// ends, inside the span "run_packager_impl" (a child of `parent`). Spawn it as a
// task of its own; it does not discard what is queued (the controller does, see
// package_worker.hpp).
boost::asio::awaitable<void> run_packager_impl(runtime::Receiver<Bytes> data_rx, runtime::Sender<Bytes> answers_tx,
                                               runtime::Sender<EventBatch> events_tx, PackagerConfig config,
                                               logging::Span parent);

}  // namespace kestrova_srv::workers::packager
