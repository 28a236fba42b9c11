// The four workers of one running server, joined into one pipeline by the three
// data channels: board reader -> package worker -> storage worker (events) and
// -> answer worker (answers). Copies drive the same workers.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "error/worker_error.hpp"
#include "logging/line_budget.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/thread_registry.hpp"
#include "workers/answers/answer_worker.hpp"
#include "workers/connection/connection_worker.hpp"
#include "workers/packager/package_worker.hpp"
#include "workers/storager/storage_worker.hpp"

namespace kestrova_srv::workers {

inline constexpr std::string_view kWorkersTarget = "kestrova_srv::workers";

// How long a stop may take to drain the pipeline: below the workers' request
// time limit, so that each stage's reply comes in time however long the
// stages before it took.
inline constexpr std::chrono::seconds kStopLimit{4};

// How the pieces are made; the defaults are the server's.
struct WorkersOptions {
  std::size_t data_channel_cap = runtime::kDataChannelCap;  // raw stream and events, each
  std::chrono::steady_clock::duration request_timeout = kRequestTimeout;
  std::chrono::steady_clock::duration stop_limit = kStopLimit;
  connection::ConnectionWorkerOptions connection;
  storager::WriterSettings writer;
  // The server's budget of request lines, which the lines of the board's
  // answers spend as well; none: they are limited by kind alone.
  std::shared_ptr<logging::LineBudget> line_budget;
};

class Workers {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // A worker's own error, or no reply from the connection worker at all.
  using WriteError = std::variant<error::WorkerError, error::WorkerLinkError>;
  using WriteStatus = common::Status<WriteError>;

  // Creates the channels and the four handles; nothing runs and no device or
  // file is touched. Long loops (chunk writers, device readers) go on `threads`.
  static Workers create(std::filesystem::path root, std::shared_ptr<runtime::ThreadRegistry> threads,
                        WorkersOptions options = {});
  // The same, choosing outputs below `root`: the server's one view of its
  // output directory, which its routes share.
  static Workers create(std::shared_ptr<const velloc::acquisition::RootDir> root,
                        std::shared_ptr<runtime::ThreadRegistry> threads, WorkersOptions options = {});

  // Runs the three task controllers in the awaiting task and starts the answer
  // intake; ends once the controllers have left their loops.
  boost::asio::awaitable<void> run() const;

  // Stops the three task controllers, one after the other, so that the stop
  // drains the pipeline: the connection worker first (its reader hands over what
  // it took from the board, and the stop waits until the controller, and with it
  // the reader, has ended), then the package worker, which cuts every byte of
  // the raw stream, then the storage worker, whose writer stores every event and
  // finalizes its chunk. All of it within the stop limit; what the limit cuts
  // short is dropped and counted by the stage it cut. Once the controllers have
  // ended (a second stop), it returns at once; a stop while another is under way
  // waits for that one.
  boost::asio::awaitable<void> stop() const;

  // One command to the board through the connection worker.
  boost::asio::awaitable<WriteStatus> send_write_command(Bytes command) const;
  // In list order, each after the previous write completed; the first error
  // ends the list and the rest stay unsent.
  boost::asio::awaitable<WriteStatus> send_write_commands(std::vector<Bytes> commands) const;

  const connection::ConnectionWorker& connection_worker() const { return connection_; }
  const packager::PackageWorker& package_worker() const { return package_; }
  const storager::StorageWorker& storage_worker() const { return storage_; }
  const answers::AnswerWorker& answer_worker() const { return answer_; }

  // The two data channels between the stages, for load reports.
  struct DataChannelStats {
    runtime::ChannelStats raw_stream;
    runtime::ChannelStats events;
  };
  DataChannelStats data_channel_stats() const { return {package_.raw_stream_stats(), storage_.events_stats()}; }

  // Whether run() has ended: the controllers answer nothing any more.
  bool stopped() const { return ended_->load(); }

  std::string debug() const;

  // The same workers, their commands sent for the request of `origin`: what
  // they log while carrying them out goes through that request's limit of
  // lines (logging/line_limit.hpp).
  Workers on_behalf_of(const logging::Span& origin) const {
    Workers workers = *this;
    workers.connection_ = connection_.on_behalf_of(origin);
    workers.package_ = package_.on_behalf_of(origin);
    workers.storage_ = storage_.on_behalf_of(origin);
    return workers;
  }

 private:
  // Nothing is ever sent: `running` is held by run() while the connection
  // controller runs, and `ended` reports Closed once it has ended.
  struct ConnectionRun {
    runtime::Sender<std::monostate> running;
    runtime::Receiver<std::monostate> ended;
  };

  Workers(connection::ConnectionWorker connection, packager::PackageWorker package, storager::StorageWorker storage,
          answers::AnswerWorker answer, std::chrono::steady_clock::duration stop_limit)
      : connection_(std::move(connection)),
        package_(std::move(package)),
        storage_(std::move(storage)),
        answer_(std::move(answer)),
        stop_limit_(stop_limit) {}

  boost::asio::awaitable<void> await_connection_end(std::chrono::steady_clock::time_point deadline) const;

  connection::ConnectionWorker connection_;
  packager::PackageWorker package_;
  storager::StorageWorker storage_;
  answers::AnswerWorker answer_;
  std::chrono::steady_clock::duration stop_limit_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ConnectionRun> connection_run_ = [] {
    auto [running, ended] = runtime::Channel<std::monostate>::make();
    return std::make_shared<ConnectionRun>(ConnectionRun{std::move(running), std::move(ended)});
  }();

  // One stop at a time; `done` (under the mutex) once one has been answered.
  struct Stopping {
    runtime::AsyncMutex mutex;
    bool done = false;
  };
  std::shared_ptr<Stopping> stopping_ = std::make_shared<Stopping>();
};

}  // namespace kestrova_srv::workers
