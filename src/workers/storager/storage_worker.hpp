// The storage worker: chooses the acquisition that receives the pipeline's
// events and runs one writer thread (writer.hpp) per successful choice.
//
//   StorageWorker storage(root, events_rx, threads);
//   co_await storage.start();    // in the workers' task: runs the controller until Stop
//   auto chosen = co_await storage.set_output("sub/acq");      // Reply<Status<StorageWorkerError>>
//   auto name = co_await storage.output();                     // Reply<optional<string>>: "acq"
//   co_await storage.stop();                                   // the writer finalizes its chunk and ends
//
// Copies are the same worker: they share the controller's channels.
//
// A chosen name is opened below the root held as a descriptor (the server's
// one view of its output directory, shared with its routes), without following
// a link (`velloc::acquisition::Acquisition::open_below`): a name that leaves
// the root or is a link is refused like one that is no acquisition, with
// `InvalidPath` (`OutOfResources` when it could not be looked for for want of
// descriptors or memory); one whose next chunk can neither be written nor
// read past (a chunk file removed, a directory at a chunk's name), where a
// writer could store nothing, with `CannotStore`. The writer works below the
// descriptor of the directory chosen, wherever it is renamed meanwhile, and
// never creates or writes a chunk through a link. A choice that
// fails changes nothing: the running writer goes on and the queued events stay.
// Naming the output already chosen (the same directory, not just the same
// name) changes nothing either: its writer goes on.
// Any other successful choice cuts the events stream (event_stream.hpp) after
// the events queued at that moment: the running writer stores those (a stop is
// a drain, writer.hpp) and ends, and a new writer takes the events sent later.
// The new writer begins once every earlier writer has ended, at the first chunk
// that holds no data. So one writer works at a time: no two share a directory
// or take turns on its chunk numbers, choosing A, then B, then A again keeps
// every event of the first run and the order of all, and an output change loses
// nothing however slow the previous writer is, since the events wait in the
// queue meanwhile: each event is stored once, in the output chosen before or
// after it, and those sent after the reply in the new one. Events that came
// while no output was chosen (none yet, the output cleared, or released for
// the removal of its directory) are dropped when the next writer begins, or at
// Stop, and counted in a WARN line. Before it replies, the controller waits for
// the earlier writers to end, together at most kPreviousWriterWait: in the
// common case the previous output is complete once the reply comes; past that
// the reply comes anyway and the new writer follows on its own. A writer that
// stores nothing for the hang limit is reported by the next one, in an ERROR
// line that counts what it holds; the next one still waits for it. While
// kMaxWriters writers have not ended, a further choice is refused
// (`OutOfResources`). Clearing the output waits the same way.
//
// The writer threads are registered in the server's ThreadRegistry, which joins
// them with a time limit when the server stops. `Stop` lets the writers drain
// and waits for them, within the stop's time limit, before it replies. A
// writer still running then (a disk that stopped answering) is given up: it
// stores none of the events it holds, and the stop counts those, with every
// event still queued for it or for a writer behind it, in one ERROR line;
// those that came while no output was chosen in the WARN line of their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "error/worker_error.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread_registry.hpp"
#include "velloc/acquisition/location.hpp"
#include "workers/storager/writer.hpp"
#include "workers/util/controller.hpp"
#include "workers/util/link.hpp"
#include "workers/util/response_handler.hpp"

namespace kestrova_srv::workers::storager {

// With a name: make that acquisition below the root the output. Without: stop the output.
struct SetOutput {
  std::optional<std::string> name;
};
// Report the name of the output acquisition.
struct GetOutput {};
// Let the writer store what is queued, by `drain_until` (by kStopDrainLimit
// from now without one), then end the controller.
struct Stop {
  std::chrono::steady_clock::time_point drain_until = std::chrono::steady_clock::time_point::max();
};
// Make way for the removal of `directory`: stop the output when it lies at or
// below it, then wait for every writer there to end. When they do not end
// within the wait for earlier writers, nothing changes: the output stays.
struct Release {
  velloc::acquisition::Directory directory;
};
// Report the resolved directory of the output acquisition.
struct GetOutputDirectory {};

using CommandInner = std::variant<SetOutput, GetOutput, Stop, Release, GetOutputDirectory>;

// The reply to GetOutput: the output acquisition's last path component, none
// without output.
struct OutputName {
  std::optional<std::string> name;
  bool operator==(const OutputName&) const = default;
};
// The reply to GetOutputDirectory: the directory the output's writer works
// in, none without output.
struct OutputDirectory {
  std::optional<velloc::acquisition::Directory> directory;
};
// The reply to Release: whether every writer at or below the directory has
// ended (false: one was still running when the wait ran out, and the output
// is kept).
struct Released {
  bool writers_ended = true;
  bool operator==(const Released&) const = default;
};
// The reply to every other command that succeeds.
struct None {
  bool operator==(const None&) const = default;
};

using ResponseInner = std::variant<OutputName, None, OutputDirectory, Released>;
using Outcome = common::Result<ResponseInner, error::StorageWorkerError>;

// "SetOutput { name: Some(\"acq\") }", "GetOutput", "Stop", "Release { directory: \"sub/acq\" }",
// "GetOutputDirectory" (a directory by where it was found).
std::string debug(const CommandInner& command);
// "None", "OutputName(Some(\"acq\"))", "OutputName(None)", "OutputDirectory(Some(\"sub/acq\"))",
// "Released { writers_ended: true }".
std::string debug(const ResponseInner& response);

// The most writers that may not have ended (the current one among them) when
// another output is chosen: each holds a thread and its output's directory,
// a descriptor of the reserve. While the disk is slower than the choices,
// every choice whose wait for the earlier writers runs out adds one.
inline constexpr std::size_t kMaxWriters = 32;
// How long a Stop without a time limit of its own lets the writer drain: its
// reply must come within the request's time limit.
inline constexpr std::chrono::seconds kStopDrainLimit{4};

// The controller loop: one command at a time, in arrival order, one reply each.
// It ends after replying to Stop, when the command channel is closed, when a
// reply cannot be sent, or when its task is cancelled (which, like Stop, stops
// the current writer).
boost::asio::awaitable<ControllerEnd> run_storager_task_controller(
    runtime::Receiver<WorkerCommand<CommandInner>> command_rx, runtime::Sender<WorkerResponse<Outcome>> response_tx,
    runtime::Receiver<EventBatch> events_rx, std::shared_ptr<const velloc::acquisition::RootDir> root,
    std::shared_ptr<runtime::ThreadRegistry> threads, WriterSettings settings = {}, logging::Span parent = {});

class StorageWorker {
 public:
  // A request's outcome: the worker's reply, or the failure of the link to it
  // ("storage worker request failed; the channels were dropped").
  template <class T>
  using Reply = common::Result<T, error::WorkerLinkError>;

  // `threads` receives the writer threads (a registry of its own when null, which
  // nobody then joins). Outputs are chosen below `root`, the server's one view
  // of its output directory.
  StorageWorker(std::shared_ptr<const velloc::acquisition::RootDir> root, runtime::Receiver<EventBatch> events_rx,
                std::shared_ptr<runtime::ThreadRegistry> threads, WriterSettings settings = {});
  // The same below a view of `root` of its own.
  StorageWorker(std::filesystem::path root, runtime::Receiver<EventBatch> events_rx,
                std::shared_ptr<runtime::ThreadRegistry> threads, WriterSettings settings = {});

  // Runs the controller inside the calling task; returns when it has ended. Its
  // lines and its writers' lie in the span "run_storager_task_controller", a
  // child of `parent`.
  boost::asio::awaitable<ControllerEnd> start(logging::Span parent = {}) const;

  boost::asio::awaitable<Reply<Outcome>> request(CommandInner command) const;
  // Sends Stop; the reply carries nothing. It comes once the writer has stored
  // what was queued and closed its chunk, or `drain_until` (and kStopGrace) has passed.
  boost::asio::awaitable<Reply<std::monostate>> stop(
      std::chrono::steady_clock::time_point drain_until = std::chrono::steady_clock::time_point::max()) const;
  boost::asio::awaitable<Reply<std::optional<std::string>>> output() const;
  boost::asio::awaitable<Reply<common::Status<error::StorageWorkerError>>> set_output(
      std::optional<std::string> name) const;
  // Stops the output when it lies at or below `directory` and waits for the
  // writers there: true once none runs any more; false when one did not end
  // within the wait, and then the output is kept. Sent before that directory
  // is removed, so that no writer goes on below it.
  boost::asio::awaitable<Reply<bool>> release(velloc::acquisition::Directory directory) const;
  // The directory the output's writer works in.
  boost::asio::awaitable<Reply<std::optional<velloc::acquisition::Directory>>> output_directory() const;

  const std::filesystem::path& root() const { return root_->path(); }

  // The same worker, its commands sent for the request of `origin`: what the
  // controller logs while carrying them out goes through that request's limit.
  StorageWorker on_behalf_of(const logging::Span& origin) const {
    StorageWorker worker = *this;
    worker.origin_ = origin;
    return worker;
  }

  // "StorageWorker { root: \"/data\", command_rx: .., response_tx: .., events_rx: .., response_handler: .. }"
  std::string debug() const;

  // The events channel as the writers take it: what is queued, and the most ever queued.
  runtime::ChannelStats events_stats() const { return events_rx_.stats(); }

 private:
  StorageWorker(WorkerLink<CommandInner, Outcome> link, std::shared_ptr<const velloc::acquisition::RootDir> root,
                runtime::Receiver<EventBatch> events_rx, std::shared_ptr<runtime::ThreadRegistry> threads,
                WriterSettings settings);

  std::shared_ptr<const velloc::acquisition::RootDir> root_;
  runtime::Receiver<WorkerCommand<CommandInner>> command_rx_;
  runtime::Sender<WorkerResponse<Outcome>> response_tx_;
  runtime::Receiver<EventBatch> events_rx_;
  WorkerResponseHandler<CommandInner, Outcome> response_handler_;
  std::shared_ptr<runtime::ThreadRegistry> threads_;
  WriterSettings settings_;
  logging::Span origin_;
};

}  // namespace kestrova_srv::workers::storager
