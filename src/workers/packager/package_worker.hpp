// The package worker: the handle through which the server configures how the
// board's byte stream is cut, and its task controller, which owns the one
// packager loop task.
//
//   PackageWorker worker(from_board_rx, events_tx, answer_tx);
//   co_await worker.start();                        // runs the controller until Stop (one task)
//   ...
//   auto set = co_await worker.set_configuration(config);      // from another task
//   auto reset = co_await worker.reset();           // NotInitialized before any configuration
//   (void)co_await worker.stop();
//
// The raw stream is consumed only while a loop task runs, from the first
// configuration on: before it, chunks wait in the channel, and the first
// configuration (or a reset or a stop before it) discards them, counted in a
// WARN line (nothing could cut them). A changed configuration loses no whole
// package: the previous loop drains (loops.hpp), cutting every byte received
// before the change by the previous format, and hands what it has not finished
// over to the next loop (leftover.hpp); the bytes that arrive meanwhile wait
// for the next loop. The configuration in force, set again, changes nothing. A
// reset (a clear) discards the chunks queued at that moment, before its reply,
// and the previous loop's buffer, counted in one WARN line (the events among
// them, never an answer); the next loop cuts what comes after them afresh
// (loops.hpp). A restart awaits the end of the previous loop task before the next one
// starts (the previous one ends at its next wait), so two loops never consume the
// raw stream at once. A stop is a drain as well, within its time limit.
//
// Copies share the channels and the table of parked replies. A request that gets
// no reply in time, or cannot be sent, is the worker link's failure
// (WorkerLinkError::Package).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "common/result.hpp"
#include "error/worker_error.hpp"
#include "logging/line_limit.hpp"
#include "logging/logging.hpp"
#include "runtime/channel.hpp"
#include "workers/packager/commands.hpp"
#include "workers/packager/intake.hpp"
#include "workers/packager/packager_config.hpp"
#include "workers/util/controller.hpp"
#include "workers/util/event_batch.hpp"
#include "workers/util/link.hpp"
#include "workers/util/message.hpp"
#include "workers/util/response_handler.hpp"

namespace kestrova_srv::workers::packager {

// How long a loop that ends may cut what it was sent before (at a stop without a
// time limit of its own, or a change of format): replies must come within the
// request's time limit.
inline constexpr std::chrono::seconds kDrainLimit{4};

using LinkStatus = common::Status<error::WorkerLinkError>;

class PackageWorker {
 public:
  using Client = WorkerResponseHandler<CommandInner, CommandResult>;

  // `request_timeout` bounds the wait for each reply. Every loop the worker
  // runs logs the board's answers through `answer_lines` (log.hpp; one of its
  // own when not given), so that no restart begins a fresh limit.
  PackageWorker(runtime::Receiver<RawItem> from_board_rx, runtime::Sender<EventBatch> events_tx,
                runtime::Sender<Bytes> answer_tx,
                std::chrono::steady_clock::duration request_timeout = kRequestTimeout,
                std::shared_ptr<logging::LineLimit> answer_lines = nullptr);

  // Runs the controller inside the calling task until it has replied to Stop,
  // every command sender is gone, no reply can be delivered, or the calling task
  // is cancelled. Its lines lie in the span "run_packager_task_controller", a
  // child of `parent`. Call it once.
  boost::asio::awaitable<ControllerEnd> start(logging::Span parent = {}) const;

  // Ends the loop task, which first cuts and sends every byte queued before the
  // stop by `drain_until` (kDrainLimit from now without one), and awaits its
  // end; then the controller ends.
  boost::asio::awaitable<LinkStatus> stop(
      std::chrono::steady_clock::time_point drain_until = std::chrono::steady_clock::time_point::max()) const;

  // Stores `config` and restarts the loop task with it.
  boost::asio::awaitable<LinkStatus> set_configuration(PackagerConfig config) const;

  // Discards the queued raw chunks and the loop's buffer, counted, and restarts
  // the loop task with the stored configuration; NotInitialized (the chunks discarded all the same) when none
  // was ever set.
  boost::asio::awaitable<common::Result<CommandResult, error::WorkerLinkError>> reset() const;

  // Sends one command and returns the controller's reply.
  boost::asio::awaitable<common::Result<CommandResult, error::WorkerLinkError>> request(CommandInner command) const;

  // The fields by name, with the depths of their channels.
  std::string debug() const;

  // The same worker, its commands sent for the request of `origin`: what the
  // controller logs while carrying them out goes through that request's limit.
  PackageWorker on_behalf_of(const logging::Span& origin) const {
    PackageWorker worker = *this;
    worker.origin_ = origin;
    return worker;
  }

  // The raw stream as this worker takes it: what is queued, and the most ever queued.
  runtime::ChannelStats raw_stream_stats() const { return data_rx_.stats(); }

 private:
  using Link = WorkerLink<CommandInner, CommandResult>;
  PackageWorker(Link link, runtime::Receiver<RawItem> from_board_rx, runtime::Sender<EventBatch> events_tx,
                runtime::Sender<Bytes> answer_tx, std::shared_ptr<logging::LineLimit> answer_lines);

  runtime::Receiver<WorkerCommand<CommandInner>> command_rx_;
  runtime::Sender<WorkerResponse<CommandResult>> response_tx_;
  runtime::Sender<EventBatch> events_tx_;
  runtime::Sender<Bytes> answers_tx_;
  runtime::Receiver<RawItem> data_rx_;
  Client response_handler_;
  std::shared_ptr<logging::LineLimit> answer_lines_;
  logging::Span origin_;
};

// The controller loop of the package worker, on its own ends of the channels;
// each loop it runs logs the answers through `answer_lines`.
boost::asio::awaitable<ControllerEnd> run_packager_task_controller(
    runtime::Receiver<WorkerCommand<CommandInner>> command_rx,
    runtime::Sender<WorkerResponse<CommandResult>> response_tx, runtime::Receiver<RawItem> data_rx,
    runtime::Sender<Bytes> answers_tx, runtime::Sender<EventBatch> events_tx,
    std::shared_ptr<logging::LineLimit> answer_lines, logging::Span parent = {});

}  // namespace kestrova_srv::workers::packager
