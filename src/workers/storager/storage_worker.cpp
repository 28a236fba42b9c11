#include "workers/storager/storage_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>
#include <utility>

#include "common/debug_text.hpp"
#include "runtime/run_blocking.hpp"
#include "velloc/acquisition/chunk.hpp"
#include "workers/storager/loss_report.hpp"
#include "workers/util/link.hpp"
#include "workers/util/request_span.hpp"

namespace kestrova_srv::workers::storager {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using error::StorageWorkerError;
using logging::Level;
using velloc::AcquisitionError;
using velloc::acquisition::Acquisition;
using velloc::acquisition::Directory;
using velloc::acquisition::RootDir;

std::string debug_optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + common::debug_quote(*text) + ")" : "None";
}

Outcome replied(ResponseInner response) { return Outcome(std::move(response)); }

StopFlag fresh_flag() { return std::make_shared<WriterStop>(); }

// The output a client named, opened; `directory` is the directory it holds,
// by which writers of the same directory are recognised under any name, and
// `identity` tells that directory from another that took its name since.
struct OpenedOutput {
  Acquisition acq;
  Directory directory;
  velloc::acquisition::DirectoryId identity;
};

// Its files are opened below the descriptor of the directory found below the
// root, so its writer never creates or writes a chunk through a link.
common::Result<OpenedOutput, AcquisitionError> open_output(const std::shared_ptr<const RootDir>& root,
                                                           const std::string& name) {
  auto acq = Acquisition::open_below(root, name);
  if (!acq.ok()) return common::Err{std::move(acq).error()};
  auto directory = acq->location().directory();
  if (!directory.ok()) return common::Err{AcquisitionError(AcquisitionError::Kind::InvalidPath)};
  const auto identity = directory->id();
  if (!identity) return common::Err{AcquisitionError(AcquisitionError::Kind::InvalidPath)};
  // One whose next chunk can neither be written nor read past would take no
  // event: refused, rather than chosen to drop them all.
  auto next = velloc::acquisition::chunk::first_free_chunk(*directory);
  if (!next.ok()) return common::Err{std::move(next).error()};
  return OpenedOutput{std::move(*acq), std::move(directory).value(), *identity};
}

StorageWorkerError refusal(const AcquisitionError& error) {
  if (error.kind == AcquisitionError::Kind::OutOfResources) return StorageWorkerError::OutOfResources;
  // Of what open_output does, only the look for the next chunk answers so.
  if (error.kind == AcquisitionError::Kind::AccessError) return StorageWorkerError::CannotStore;
  return StorageWorkerError::InvalidPath;
}

// A writer started by this controller and not yet seen to have ended.
struct WriterRun {
  Directory directory;
  StreamPosition start;  // where its stretch of the stream begins
  StopFlag stop;
  runtime::ThreadHandle thread;
};

// What a stop found queued and not stored: of writers' stretches, and
// of no output.
struct Unstored {
  Dropped queued;
  Dropped unchosen;
};

void add(Dropped& sum, const Dropped& more) {
  sum.events += more.events;
  sum.bytes += more.bytes;
}

// The output state of one controller run; the commands are carried out here.
class Controller {
 public:
  Controller(runtime::Receiver<EventBatch> events, std::shared_ptr<const RootDir> root,
             std::shared_ptr<runtime::ThreadRegistry> threads, WriterSettings settings, const logging::Span& parent)
      : stream_(std::make_shared<EventStream>(std::move(events))),
        root_(std::move(root)),
        threads_(std::move(threads)),
        settings_(settings),
        spans_(logging::Span(kLogTarget, "run_storager_task_controller", {}, parent)) {}

  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Unless the command channel closed or the replies found no receiver (then the
  // writer runs on until its events channel closes), the current writer is told
  // to stop: after Stop it already is; after a cancellation, or an exception out
  // of a command, nobody else could tell it any more.
  ~Controller() {
    if (!keep_writer_) cancel_token_->store(true, std::memory_order_relaxed);
  }

  void keep_writer() { keep_writer_ = true; }

  // What the command causes to be logged goes through the limit of the
  // request that sent it; what the writers log does not.
  asio::awaitable<Outcome> handle(CommandInner command, logging::Span origin) {
    auto step = carry_out(std::move(command));
    co_return co_await spans_.on_behalf_of(std::move(origin), std::move(step));
  }

 private:
  asio::awaitable<Outcome> carry_out(CommandInner command) {
    if (auto* set = std::get_if<SetOutput>(&command)) {
      if (!set->name) co_return co_await clear_output();
      co_return co_await set_output(std::move(*set->name));
    }
    if (std::holds_alternative<GetOutput>(command)) co_return get_output();
    if (std::holds_alternative<GetOutputDirectory>(command)) co_return get_output_directory();
    if (auto* release = std::get_if<Release>(&command)) co_return co_await release_directory(release->directory);
    co_return co_await stop(std::get<Stop>(command).drain_until);
  }

  asio::awaitable<Outcome> set_output(std::string name) {
    debug("Changing output acquisition to: " + common::debug_quote(name));
    auto open = [root = root_, name] { return open_output(root, name); };
    auto opened = co_await runtime::run_blocking(std::move(open));
    if (!opened.ok()) {
      debug_error("Could not open acquisition for writing: " + opened.error().debug());
      co_return common::Err{refusal(opened.error())};
    }
    if (current_acq_ && opened->identity == current_identity_ && !writers_.empty() &&
        !writers_.back().thread.finished()) {
      debug("The output acquisition is already " + common::debug_quote(name));
      co_return replied(None{});
    }
    // One wait for earlier writers in all, well within the request's time limit.
    const Clock::time_point deadline = Clock::now() + settings_.previous_writer_wait;
    const bool room = co_await room_for_a_writer(deadline);
    if (!room) {
      logging::emit(Level::Error, kLogTarget, spans_.current(),
                    fmt::format("{} storage writers have not ended; the output is not changed", unended_writers()));
      co_return common::Err{StorageWorkerError::OutOfResources};
    }
    // The events queued now go to the previous output, those sent later to
    // this one; those that came while no output was chosen, to none.
    const StreamPosition start = current_acq_ ? stream_->cut(*cancel_token_) : stream_->now();
    co_await await_previous_writers(deadline);
    if (!begin_output(std::move(opened).value(), start)) co_return common::Err{StorageWorkerError::InvalidPath};
    co_return replied(None{});
  }

  // Makes `opened` the output, with a writer whose stretch begins at `start`.
  bool begin_output(OpenedOutput opened, StreamPosition start) {
    cancel_token_ = fresh_flag();
    current_acq_ = opened.acq;
    current_directory_ = opened.directory;
    current_identity_ = opened.identity;
    if (start_writer(std::move(opened.acq), opened.directory, start)) return true;
    current_acq_.reset();
    return false;
  }

  // Once the reply is out, no event goes to the output that was cleared.
  asio::awaitable<Outcome> clear_output() {
    (void)stop_output();
    co_await await_previous_writers();
    co_return replied(None{});
  }

  // Every earlier writer has been cut off the stream, so whatever it does
  // meanwhile, the events sent after the reply are the new writer's alone, and
  // the new writer begins only once the earlier ones have ended. The wait here
  // keeps choices from outrunning a slow disk, and in the common case lets the
  // reply come once the previous output is complete.
  asio::awaitable<void> await_previous_writers(std::optional<Clock::time_point> deadline = std::nullopt) {
    auto any = [](const WriterRun&) { return true; };
    const bool ended = co_await await_writers(any, deadline);
    if (ended) co_return;
    logging::emit(Level::Warn, kLogTarget, spans_.current(),
                  "The previous writer has not ended yet; the new one begins once it has, and the events wait");
  }

  // A writer that has not ended keeps a thread and its output open: past
  // kMaxWriters (a disk that hangs, choices that keep coming) a choice waits
  // for them once and is refused if they are still there.
  asio::awaitable<bool> room_for_a_writer(Clock::time_point deadline) {
    if (unended_writers() < kMaxWriters) co_return true;
    auto earlier = [this](const WriterRun& run) { return !current_acq_ || &run != &writers_.back(); };
    (void)co_await await_writers(earlier, deadline);
    co_return unended_writers() < kMaxWriters;
  }

  std::size_t unended_writers() const {
    return static_cast<std::size_t>(
        std::count_if(writers_.begin(), writers_.end(), [](const WriterRun& run) { return !run.thread.finished(); }));
  }

  // A directory that is about to be removed keeps no writer: the output is
  // stopped when it lies there, and every writer there is awaited. Where each
  // writer's directory lies now is looked up on the blocking pool; the runs
  // looked at stay as they are meanwhile, as only a choice adds one.
  // A release whose writers do not end within the wait for earlier writers
  // changes nothing: the output's writer cannot end before the writers
  // started before it, so while one of those runs on the output is not
  // stopped; when the output's own writer does not end, the output is chosen
  // again from where it was cut, and no event goes without output.
  asio::awaitable<Outcome> release_directory(const Directory& directory) {
    std::vector<Directory> written;
    for (const WriterRun& run : writers_) written.push_back(run.directory);
    if (current_acq_) written.push_back(current_directory_);
    auto look = [target = directory.id(), written = std::move(written)] {
      std::vector<char> below;
      for (const Directory& each : written) below.push_back(target && each.at_or_below(*target));
      return below;
    };
    const std::vector<char> below = co_await runtime::run_blocking(std::move(look));
    const Clock::time_point deadline = Clock::now() + settings_.previous_writer_wait;
    std::optional<OpenedOutput> cut;
    StreamPosition cut_at = 0;
    if (current_acq_ && below.back() != 0) {  // the current writer's own run is matched below
      auto earlier = [this](const WriterRun& run) { return &run != &writers_.back(); };
      const bool earlier_ended = co_await await_writers(earlier, deadline);
      if (!earlier_ended) co_return not_released();
      cut = OpenedOutput{*current_acq_, current_directory_, current_identity_};
      cut_at = stop_output();
    }
    auto released = [&](const WriterRun& run) { return below[static_cast<std::size_t>(&run - writers_.data())] != 0; };
    const bool ended = co_await await_writers(released, deadline);
    if (ended) co_return replied(Released{true});
    if (cut) (void)begin_output(std::move(*cut), cut_at);
    co_return not_released();
  }

  Outcome not_released() const {
    logging::emit(Level::Warn, kLogTarget, spans_.current(),
                  "A storage writer in the directory to release did not end in time; the output is kept");
    return replied(Released{false});
  }

  // Waits for the writers that `matches`, which have all been cut off the
  // stream, to drain and end, all together at most until `deadline` (by
  // default the settings' wait for earlier writers): whether all have ended.
  template <class Matches>
  asio::awaitable<bool> await_writers(const Matches& matches,
                                      std::optional<Clock::time_point> deadline = std::nullopt) {
    if (!deadline) deadline = Clock::now() + settings_.previous_writer_wait;
    bool all_ended = true;
    for (const WriterRun& run : writers_) {
      if (!matches(run) || run.thread.finished()) continue;
      const auto left = std::max<Clock::duration>(*deadline - Clock::now(), Clock::duration::zero());
      auto ended = co_await run.thread.async_wait_for(left, asio::use_awaitable);
      if (!ended.ok() && ended.error() == runtime::RecvError::Timeout) all_ended = false;
    }
    co_return all_ended;
  }

  // The new writer follows the last one that has not ended: writers end in
  // the order they were started, so it begins once every earlier one has.
  bool start_writer(Acquisition acq, const Directory& directory, StreamPosition start) {
    std::erase_if(writers_, [](const WriterRun& run) { return run.thread.finished(); });
    WriterTurn turn{stream_, start, {}, nullptr, spans_.current()};
    if (!writers_.empty()) {
      turn.previous = writers_.back().thread;
      turn.previous_stop = writers_.back().stop;
    }
    auto body = [acq = std::move(acq), stop = cancel_token_, turn = std::move(turn), settings = settings_,
                 span = spans_.own()]() mutable {
      run_storager_impl(std::move(acq), std::move(stop), std::move(turn), std::move(settings), span);
    };
    try {
      writers_.push_back(
          WriterRun{directory, start, cancel_token_, threads_->spawn("storage writer", std::move(body))});
    } catch (const std::system_error& failure) {
      debug_error(std::string("Could not start the storage writer: ") + failure.what());
      return false;
    }
    return true;
  }

  // The current writer gets the events queued now, and no later one: where
  // the stream was cut.
  StreamPosition stop_output() {
    debug("Stopping acquisition output");
    const StreamPosition end = current_acq_ ? stream_->cut(*cancel_token_) : stream_->now();
    current_acq_.reset();
    return end;
  }

  Outcome get_output() const {
    if (!current_acq_) return replied(OutputName{});
    auto name = current_acq_->name();
    return replied(OutputName{name.ok() ? std::move(*name) : current_acq_->display_name()});
  }

  Outcome get_output_directory() const {
    if (!current_acq_) return replied(OutputDirectory{});
    return replied(OutputDirectory{current_directory_});
  }

  // A stop is a drain: the reply comes once every writer has stored what was
  // queued and finalized its chunk, or once its time limit (and a moment for
  // the writer to count what it cut short) has passed. Then every event sent
  // before the stop that is not stored is counted, once: what is still queued,
  // for a writer or from while no output was chosen, and what a writer that
  // has not ended holds.
  asio::awaitable<Outcome> stop(Clock::time_point drain_until) {
    debug("Stopping storage worker");
    if (drain_until == Clock::time_point::max()) drain_until = Clock::now() + kStopDrainLimit;
    const StreamPosition end = current_acq_ ? stream_->cut(*cancel_token_, drain_until) : stream_->now();
    current_acq_.reset();
    for (const WriterRun& run : writers_) run.stop->request(drain_until);
    auto any = [](const WriterRun&) { return true; };
    const bool ended = co_await await_writers(any, drain_until + settings_.stop_grace);
    const Unstored left = drop_unstored(end);
    if (!ended) give_up_writers(left.queued);
    report_unchosen(spans_.own(), left.unchosen);
    co_return replied(None{});
  }

  // Takes off the stream every event queued before `end`, stretch by
  // stretch. A writer still running may take some of its stretch meanwhile:
  // those it holds, and the stop counts them when it gives the writer up.
  Unstored drop_unstored(StreamPosition end) {
    Unstored left;
    for (const WriterRun& run : writers_) {
      add(left.unchosen, stream_->drop_until(std::min(run.start, end)));
      add(left.queued, stream_->drop_until(std::min(run.stop->end(), end)));
    }
    add(left.unchosen, stream_->drop_until(end));
    return left;
  }

  // A writer still running after its drain's time limit and the grace is one
  // that hangs: it is given up, storing none of what it holds from now on, and
  // that is counted here with what was queued for the writers.
  void give_up_writers(const Dropped& queued) {
    std::size_t lost = queued.events;
    for (const WriterRun& run : writers_) lost += run.stop->give_up();
    const std::string_view text = "The storage writer did not end in time; the events it has not stored are dropped";
    if (lost == 0) {
      logging::emit(Level::Warn, kLogTarget, spans_.own(), text);
      return;
    }
    logging::emit(Level::Error, kLogTarget, spans_.own(), text, {{"events_lost", std::to_string(lost)}});
  }

  // The lines name the caller's place in the source, not these helpers'.
  void debug(const std::string& text, std::source_location at = std::source_location::current()) const {
    logging::emit(Level::Debug, kLogTarget, spans_.current(), text, {}, at);
  }
  void debug_error(const std::string& text, std::source_location at = std::source_location::current()) const {
    logging::emit(Level::Error, kLogTarget, spans_.current(), text, {}, at);
  }

  std::shared_ptr<EventStream> stream_;  // the writers' events, taken by one writer after the other
  std::shared_ptr<const RootDir> root_;  // the server's one view of its output directory
  std::shared_ptr<runtime::ThreadRegistry> threads_;
  WriterSettings settings_;
  RequestSpan spans_;  // own: the writers', and what tells of events lost

  std::optional<Acquisition> current_acq_;
  Directory current_directory_;  // while there is an output
  velloc::acquisition::DirectoryId current_identity_;
  StopFlag cancel_token_ = fresh_flag();  // the current writer's flag
  std::vector<WriterRun> writers_;
  bool keep_writer_ = false;
};

}  // namespace

std::string debug(const CommandInner& command) {
  if (const auto* set = std::get_if<SetOutput>(&command))
    return "SetOutput { name: " + debug_optional_text(set->name) + " }";
  if (const auto* release = std::get_if<Release>(&command))
    return "Release { directory: " + common::debug_path(release->directory.path()) + " }";
  if (std::holds_alternative<GetOutputDirectory>(command)) return "GetOutputDirectory";
  return std::holds_alternative<GetOutput>(command) ? "GetOutput" : "Stop";
}

std::string debug(const ResponseInner& response) {
  if (const auto* output = std::get_if<OutputName>(&response))
    return "OutputName(" + debug_optional_text(output->name) + ")";
  if (const auto* output = std::get_if<OutputDirectory>(&response))
    return output->directory ? "OutputDirectory(Some(" + common::debug_path(output->directory->path()) + "))"
                             : "OutputDirectory(None)";
  if (const auto* released = std::get_if<Released>(&response))
    return std::string("Released { writers_ended: ") + (released->writers_ended ? "true" : "false") + " }";
  return "None";
}

asio::awaitable<ControllerEnd> run_storager_task_controller(runtime::Receiver<WorkerCommand<CommandInner>> command_rx,
                                                            runtime::Sender<WorkerResponse<Outcome>> response_tx,
                                                            runtime::Receiver<EventBatch> events_rx,
                                                            std::shared_ptr<const RootDir> root,
                                                            std::shared_ptr<runtime::ThreadRegistry> threads,
                                                            WriterSettings settings, logging::Span parent) {
  Controller controller(std::move(events_rx), std::move(root), std::move(threads), settings, parent);
  auto handle = [&controller](CommandInner command, logging::Span origin) {
    return controller.handle(std::move(command), std::move(origin));
  };
  auto is_stop = [](const CommandInner& command) { return std::holds_alternative<Stop>(command); };
  const ControllerEnd end = co_await run_controller(std::move(command_rx), std::move(response_tx), handle, is_stop);
  if (end == ControllerEnd::CommandsClosed || end == ControllerEnd::RepliesGone) controller.keep_writer();
  co_return end;
}

// ---- client handle -----------------------------------------------------------

namespace {

WorkerLink<CommandInner, Outcome> make_link() { return make_worker_link<CommandInner, Outcome>(); }

}  // namespace

StorageWorker::StorageWorker(std::shared_ptr<const RootDir> root, runtime::Receiver<EventBatch> events_rx,
                             std::shared_ptr<runtime::ThreadRegistry> threads, WriterSettings settings)
    : StorageWorker(make_link(), std::move(root), std::move(events_rx), std::move(threads), settings) {}

StorageWorker::StorageWorker(std::filesystem::path root, runtime::Receiver<EventBatch> events_rx,
                             std::shared_ptr<runtime::ThreadRegistry> threads, WriterSettings settings)
    : StorageWorker(std::make_shared<const RootDir>(std::move(root)), std::move(events_rx), std::move(threads),
                    settings) {}

StorageWorker::StorageWorker(WorkerLink<CommandInner, Outcome> link, std::shared_ptr<const RootDir> root,
                             runtime::Receiver<EventBatch> events_rx, std::shared_ptr<runtime::ThreadRegistry> threads,
                             WriterSettings settings)
    : root_(std::move(root)),
      command_rx_(std::move(link.commands)),
      response_tx_(std::move(link.replies)),
      events_rx_(std::move(events_rx)),
      response_handler_(std::move(link.client)),
      threads_(threads ? std::move(threads) : std::make_shared<runtime::ThreadRegistry>()),
      settings_(settings) {}

asio::awaitable<ControllerEnd> StorageWorker::start(logging::Span parent) const {
  co_return co_await run_storager_task_controller(command_rx_, response_tx_, events_rx_, root_, threads_, settings_,
                                                  std::move(parent));
}

asio::awaitable<StorageWorker::Reply<Outcome>> StorageWorker::request(CommandInner command) const {
  // The wait owns what it needs: this handle may go while it waits.
  auto reply = co_await response_handler_.request(std::move(command), origin_);
  co_return link_result(std::move(reply), error::WorkerLinkError::Storage);
}

asio::awaitable<StorageWorker::Reply<std::monostate>> StorageWorker::stop(Clock::time_point drain_until) const {
  CommandInner command = Stop{drain_until};
  auto reply = co_await request(std::move(command));
  if (!reply.ok()) co_return common::Err{reply.error()};
  co_return std::monostate{};
}

asio::awaitable<StorageWorker::Reply<std::optional<std::string>>> StorageWorker::output() const {
  CommandInner command = GetOutput{};
  auto reply = co_await request(std::move(command));
  if (!reply.ok()) co_return common::Err{reply.error()};
  std::optional<std::string> name;
  if (reply->ok())
    if (auto* output = std::get_if<OutputName>(&reply->value())) name = std::move(output->name);
  co_return name;
}

asio::awaitable<StorageWorker::Reply<common::Status<StorageWorkerError>>> StorageWorker::set_output(
    std::optional<std::string> name) const {
  CommandInner command = SetOutput{std::move(name)};
  auto reply = co_await request(std::move(command));
  if (!reply.ok()) co_return common::Err{reply.error()};
  common::Status<StorageWorkerError> outcome;
  if (!reply->ok()) outcome = common::Err{reply->error()};
  co_return outcome;
}

asio::awaitable<StorageWorker::Reply<bool>> StorageWorker::release(Directory directory) const {
  CommandInner command = Release{std::move(directory)};
  auto reply = co_await request(std::move(command));
  if (!reply.ok()) co_return common::Err{reply.error()};
  const auto* released = reply->ok() ? std::get_if<Released>(&reply->value()) : nullptr;
  co_return released != nullptr && released->writers_ended;
}

asio::awaitable<StorageWorker::Reply<std::optional<Directory>>> StorageWorker::output_directory() const {
  CommandInner command = GetOutputDirectory{};
  auto reply = co_await request(std::move(command));
  if (!reply.ok()) co_return common::Err{reply.error()};
  std::optional<Directory> directory;
  if (reply->ok())
    if (auto* output = std::get_if<OutputDirectory>(&reply->value())) directory = std::move(output->directory);
  co_return directory;
}

std::string StorageWorker::debug() const {
  const auto queued = [](const auto& end) { return end.stats().depth; };
  return fmt::format(
      "StorageWorker {{ root: {}, command_rx: Receiver {{ queued: {} }}, response_tx: Sender {{ queued: {} }}, "
      "events_rx: Receiver {{ queued: {} }}, response_handler: {} }}",
      common::debug_path(root_->path()), queued(command_rx_), queued(response_tx_), queued(events_rx_),
      response_handler_.debug());
}

}  // namespace kestrova_srv::workers::storager
