#include "workers/packager/package_worker.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/task_handle.hpp"
#include "workers/packager/log.hpp"
#include "workers/packager/loops.hpp"
#include "workers/util/request_span.hpp"

namespace kestrova_srv::workers::packager {

namespace asio = boost::asio;
using error::PackageWorkerError;
using error::WorkerLinkError;

namespace {

using CommandRx = runtime::Receiver<WorkerCommand<CommandInner>>;
using ResponseTx = runtime::Sender<WorkerResponse<CommandResult>>;

// The controller's state: the stored configuration and the running loop task.
class Controller {
 public:
  Controller(runtime::Receiver<RawItem> data_rx, runtime::Sender<Bytes> answers_tx, runtime::Sender<EventBatch> events_tx,
             std::shared_ptr<logging::LineLimit> answer_lines, logging::Span span)
      : data_rx_(std::move(data_rx)),
        answers_tx_(std::move(answers_tx)),
        events_tx_(std::move(events_tx)),
        answer_lines_(std::move(answer_lines)),
        spans_(std::move(span)) {}

  // What the command causes to be logged goes through the limit of the
  // request that sent it; what the loop logs of the board's stream does not.
  asio::awaitable<CommandResult> carry_out(CommandInner command, logging::Span origin) {
    auto step = carry_out(std::move(command));
    co_return co_await spans_.on_behalf_of(std::move(origin), std::move(step));
  }

  // The controller's task was cancelled: it cannot await the loop any more, but
  // the loop must not outlive it unnoticed.
  void abandon() { loop_.cancel(); }

  const logging::Span& span() const { return spans_.own(); }

 private:
  using Clock = std::chrono::steady_clock;

  asio::awaitable<CommandResult> carry_out(CommandInner command) {
    if (auto* start = std::get_if<Start>(&command)) co_return co_await on_start(std::move(start->config));
    if (std::holds_alternative<Reset>(command)) co_return co_await on_reset();
    co_return co_await on_stop(std::get<Stop>(command).drain_until);
  }

  // The format in force, named again, changes nothing: a restart would drop the
  // unfinished package that the loop holds.
  asio::awaitable<CommandResult> on_start(PackagerConfig config) {
    if (config_ == config && !loop_.done()) {
      logging::emit(logging::Level::Debug, kLogTarget, spans_.current(),
                    "Packager already runs with: " + config.debug());
      co_return CommandResult{};
    }
    logging::emit(logging::Level::Debug, kLogTarget, spans_.current(), "Starting packager: " + config.debug());
    const Ending ending = config_ ? Ending::HandOver : Ending::DiscardUnformatted;
    config_ = config;
    co_await restart(std::move(config), ending);
    co_return CommandResult{};
  }

  asio::awaitable<CommandResult> on_reset() {
    if (!config_) {
      discard_unformatted();
      co_return common::Err{PackageWorkerError::NotInitialized};
    }
    PackagerConfig config = *config_;
    co_await restart(std::move(config), Ending::Clear);
    co_return CommandResult{};
  }

  // A stop is a drain: the loop cuts every byte queued before it, by
  // `drain_until` (kDrainLimit from now without one), before the reply.
  asio::awaitable<CommandResult> on_stop(Clock::time_point drain_until) {
    logging::emit(logging::Level::Debug, kLogTarget, spans_.current(), "Trying to stop package worker");
    if (!config_) discard_unformatted();
    if (drain_until == Clock::time_point::max()) drain_until = Clock::now() + kDrainLimit;
    if (loop_end_) loop_end_->drain_until(drain_until);
    co_await end_loop();
    co_return CommandResult{};
  }

  // How the previous loop ends: it hands over to the next; or what it holds
  // and what is queued is dropped (a clear), counted by the loop, or by the
  // controller when no format was ever set (nothing could cut it).
  enum class Ending : std::uint8_t { HandOver, Clear, DiscardUnformatted };

  // The previous loop ends before the next one starts, so the raw stream never
  // has two consumers. A new format takes over from the previous one: the bytes
  // received before it are cut by the previous loop, which leaves what it has
  // not finished to the next (leftover.hpp), and those that arrive meanwhile
  // wait for the next. A clear drops them and the previous loop's buffer;
  // the next loop begins afresh.
  asio::awaitable<void> restart(PackagerConfig config, Ending ending) {
    const bool running = !loop_.done() && loop_end_;
    const bool drains = ending == Ending::HandOver && running;
    const bool clears = ending == Ending::Clear && running;
    if (drains) loop_end_->hand_over_to(config, Clock::now() + kDrainLimit);
    if (clears) loop_end_->clear();
    co_await end_loop();
    Leftover leftover;
    if (drains || clears)
      leftover = loop_end_->take_leftover();
    else if (ending == Ending::DiscardUnformatted)
      discard_unformatted();
    else
      (void)discard_queued();
    const auto executor = co_await asio::this_coro::executor;
    loop_end_ = std::make_shared<LoopEnd>();
    loop_ = runtime::spawn_task(executor,
                                run_packager_impl(data_rx_, answers_tx_, events_tx_, std::move(config), spans_.own(),
                                                  loop_end_, std::move(leftover), answer_lines_, spans_.current()),
                                "packager loop");
  }

  // Ends the loop as its LoopEnd says, and awaits its end.
  asio::awaitable<void> end_loop() {
    runtime::TaskHandle loop = std::exchange(loop_, runtime::TaskHandle());
    loop.cancel();
    co_await loop.join();
  }

  std::size_t discard_queued() const {
    std::size_t bytes = 0;
    for (const RawItem& item : data_rx_.drain_all()) bytes += item.bytes().size();
    return bytes;
  }

  // Bytes that came while no data format was set: nothing could cut them. Each
  // such episode ends with one line that counts them.
  void discard_unformatted() const {
    const std::size_t bytes = discard_queued();
    if (bytes == 0) return;
    logging::emit(logging::Level::Warn, kLogTarget, spans_.own(),
                  fmt::format("Dropping {} bytes of the board's stream that came while no data format was set", bytes),
                  {{"bytes_dropped", std::to_string(bytes)}});
  }

  runtime::Receiver<RawItem> data_rx_;
  runtime::Sender<Bytes> answers_tx_;
  runtime::Sender<EventBatch> events_tx_;
  std::shared_ptr<logging::LineLimit> answer_lines_;  // every loop's, outliving each
  RequestSpan spans_;  // own: the loops', and what tells of bytes dropped
  std::optional<PackagerConfig> config_;
  runtime::TaskHandle loop_;
  std::shared_ptr<LoopEnd> loop_end_;  // how the running loop ends
};

bool is_stop(const CommandInner& command) { return std::holds_alternative<Stop>(command); }

}  // namespace

asio::awaitable<ControllerEnd> run_packager_task_controller(CommandRx command_rx, ResponseTx response_tx,
                                                            runtime::Receiver<RawItem> data_rx,
                                                            runtime::Sender<Bytes> answers_tx,
                                                            runtime::Sender<EventBatch> events_tx,
                                                            std::shared_ptr<logging::LineLimit> answer_lines,
                                                            logging::Span parent) {
  Controller controller(std::move(data_rx), std::move(answers_tx), std::move(events_tx), std::move(answer_lines),
                        logging::Span(kLogTarget, "run_packager_task_controller", {}, parent));
  auto handle = [&controller](CommandInner command, logging::Span origin) {
    return controller.carry_out(std::move(command), std::move(origin));
  };
  std::optional<ControllerEnd> end;
  try {
    end = co_await run_controller<CommandInner, CommandResult>(std::move(command_rx), std::move(response_tx), handle,
                                                               is_stop);
  } catch (const boost::system::system_error& e) {
    // The calling task was cancelled while a command awaited the loop's end.
    if (e.code() != asio::error::operation_aborted) throw;
    end = ControllerEnd::Cancelled;
  }
  if (*end == ControllerEnd::Cancelled) controller.abandon();
  co_return *end;
}

PackageWorker::PackageWorker(runtime::Receiver<RawItem> from_board_rx, runtime::Sender<EventBatch> events_tx,
                             runtime::Sender<Bytes> answer_tx, std::chrono::steady_clock::duration request_timeout,
                             std::shared_ptr<logging::LineLimit> answer_lines)
    : PackageWorker(make_worker_link<CommandInner, CommandResult>(request_timeout), std::move(from_board_rx),
                    std::move(events_tx), std::move(answer_tx),
                    answer_lines ? std::move(answer_lines) : answer_line_limit()) {}

PackageWorker::PackageWorker(Link link, runtime::Receiver<RawItem> from_board_rx, runtime::Sender<EventBatch> events_tx,
                             runtime::Sender<Bytes> answer_tx, std::shared_ptr<logging::LineLimit> answer_lines)
    : command_rx_(std::move(link.commands)),
      response_tx_(std::move(link.replies)),
      events_tx_(std::move(events_tx)),
      answers_tx_(std::move(answer_tx)),
      data_rx_(std::move(from_board_rx)),
      response_handler_(std::move(link.client)),
      answer_lines_(std::move(answer_lines)) {}

asio::awaitable<ControllerEnd> PackageWorker::start(logging::Span parent) const {
  return run_packager_task_controller(command_rx_, response_tx_, data_rx_, answers_tx_, events_tx_, answer_lines_,
                                      std::move(parent));
}

namespace {

asio::awaitable<common::Result<CommandResult, WorkerLinkError>> ask(PackageWorker::Client client, CommandInner command,
                                                                    logging::Span origin) {
  auto reply = co_await client.request(std::move(command), std::move(origin));
  co_return link_result(std::move(reply), WorkerLinkError::Package);
}

// The reply carries no information for the caller, only the link's outcome.
asio::awaitable<LinkStatus> ask_status(PackageWorker::Client client, CommandInner command, logging::Span origin) {
  auto reply = co_await client.request(std::move(command), std::move(origin));
  if (!reply) co_return common::Err{WorkerLinkError::Package};
  co_return LinkStatus{};
}

}  // namespace

asio::awaitable<common::Result<CommandResult, WorkerLinkError>> PackageWorker::request(CommandInner command) const {
  return ask(response_handler_, std::move(command), origin_);
}

asio::awaitable<LinkStatus> PackageWorker::stop(std::chrono::steady_clock::time_point drain_until) const {
  return ask_status(response_handler_, Stop{drain_until}, origin_);
}

asio::awaitable<LinkStatus> PackageWorker::set_configuration(PackagerConfig config) const {
  return ask_status(response_handler_, Start{std::move(config)}, origin_);
}

asio::awaitable<common::Result<CommandResult, WorkerLinkError>> PackageWorker::reset() const {
  return request(Reset{});
}

std::string PackageWorker::debug() const {
  return fmt::format(
      "PackageWorker {{ command_rx: Receiver {{ queued: {} }}, response_tx: Sender {{ queued: {} }}, "
      "events_tx: Sender {{ queued: {} }}, answers_tx: Sender {{ queued: {} }}, data_rx: Receiver {{ queued: {} }}, "
      "response_handler: {} }}",
      command_rx_.stats().depth, response_tx_.stats().depth, events_tx_.stats().depth, answers_tx_.stats().depth,
      data_rx_.stats().depth, response_handler_.debug());
}

}  // namespace kestrova_srv::workers::packager
