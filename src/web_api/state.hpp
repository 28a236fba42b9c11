// What every route handler receives: the directory under which acquisitions
// live and the worker set. Copies are cheap (every request takes one): they
// share one record of the root, the workers, the one lock of the directories
// that hold the output, what event reads keep between requests, and the
// descriptors that clients may hold.
//
// The root is held open once (`root_dir`), and the routes and the storage
// worker find every acquisition below that one descriptor: a directory put in
// the root's place while the server runs is never seen, so no two routes see
// two trees.
//
// The state holds the budget that every line a request causes spends
// (logging/line_budget.hpp): the routes' lines and those of the workers that
// outlive the requests, the board's answers among them.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/free_space.hpp"
#include "logging/line_budget.hpp"
#include "runtime/async_mutex.hpp"
#include "velloc/acquisition/event_reads.hpp"
#include "velloc/acquisition/location.hpp"
#include "web_api/http/descriptor_budget.hpp"
#include "workers/workers.hpp"

namespace kestrova_srv::web_api {

struct EventReadSettings {
  // How long an acquisition's directory must stay unchanged before what a
  // read learnt of it is kept for the next reads.
  std::chrono::milliseconds settle_time = velloc::acquisition::kSettleTime;
  // Every read waits its turn on the blocking pool instead of being tried on
  // the io thread first; tests compare the two roads with it.
  bool pool_only = false;
};

// How a state is made; the defaults hold no bound on descriptors.
struct StateOptions {
  EventReadSettings event_reads{};
  std::shared_ptr<http::DescriptorBudget> descriptors{};
  // What misc-data uploads leave free on the output's file system.
  common::FreeSpaceReserve free_space{};
  // The budget of request lines; a server's own when not given.
  std::shared_ptr<logging::LineBudget> line_budget{};
  workers::WorkersOptions workers{};
};

class ServerState {
 public:
  // The state of a service whose acquisitions live under `root` (taken as it
  // is: nothing is created or checked on disk). The workers keep their long
  // loops (chunk writers, board readers) on `threads` and are made with
  // `options.workers`. What routes open on a client's behalf is taken from
  // `options.descriptors`, which has no bound when not given; the pairs that
  // event reads keep open are taken at once. The routes' lines and the
  // workers' answer lines spend `options.line_budget` (a new server budget
  // when not given). Starts nothing.
  static ServerState create(std::filesystem::path root, std::shared_ptr<runtime::ThreadRegistry> threads,
                            StateOptions options = {});

  // The root's path, for what is shown: never opened by the routes.
  const std::filesystem::path& root() const { return shared_->root; }
  // The root held open: every acquisition is found below it.
  const std::shared_ptr<const velloc::acquisition::RootDir>& root_dir() const { return shared_->root_dir; }
  const workers::Workers& workers() const { return on_behalf_of_ ? *on_behalf_of_ : shared_->workers; }
  // This state for the request of `origin`: what the workers log while
  // carrying out its commands goes through the limit of lines that its span
  // carries.
  ServerState on_behalf_of(const logging::Span& origin) const {
    ServerState state = *this;
    state.on_behalf_of_ = shared_->workers.on_behalf_of(origin);
    return state;
  }
  // Held by every request that changes which directory holds what (creating,
  // choosing the output, deleting, moving) from its check to its end: a check
  // that one of them made is never made stale by another before it acts.
  runtime::AsyncMutex& output_directories() const { return shared_->output_directories; }
  velloc::acquisition::EventReads& event_reads() const { return shared_->event_reads; }
  const EventReadSettings& event_read_settings() const { return shared_->event_read_settings; }
  // What clients may hold open: a route takes what it opens for a client from here first.
  http::DescriptorBudget& descriptors() const { return *shared_->descriptors; }
  // What uploads leave free on the output's file system.
  const common::FreeSpaceReserve& free_space_reserve() const { return shared_->reserve; }
  // What every line a request causes spends, the routes' and the workers'.
  const std::shared_ptr<logging::LineBudget>& line_budget() const { return shared_->line_budget; }

  // `ServerState { root: "/data", workers: Workers { ... } }`, as span fields show it.
  std::string debug() const;

 private:
  struct Shared {
    Shared(std::shared_ptr<const velloc::acquisition::RootDir> dir, workers::Workers set, EventReadSettings reads,
           std::shared_ptr<http::DescriptorBudget> budget, common::FreeSpaceReserve kept,
           std::shared_ptr<logging::LineBudget> lines)
        : root(dir->path()),
          root_dir(std::move(dir)),
          workers(std::move(set)),
          event_reads(reads.settle_time),
          event_read_settings(reads),
          descriptors(std::move(budget)),
          held_by_event_reads(descriptors->take(velloc::acquisition::EventReads::kHeldDescriptors)),
          reserve(kept),
          line_budget(std::move(lines)) {}

    std::filesystem::path root;
    std::shared_ptr<const velloc::acquisition::RootDir> root_dir;
    workers::Workers workers;
    mutable runtime::AsyncMutex output_directories;
    mutable velloc::acquisition::EventReads event_reads;
    EventReadSettings event_read_settings;
    std::shared_ptr<http::DescriptorBudget> descriptors;
    // Nothing when the budget is too small for them: the reads still work, a few at a time.
    std::optional<http::DescriptorHold> held_by_event_reads;
    common::FreeSpaceReserve reserve;
    std::shared_ptr<logging::LineBudget> line_budget;
  };

  explicit ServerState(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<const Shared> shared_;
  std::optional<workers::Workers> on_behalf_of_;  // the workers, sending for one request
};

}  // namespace kestrova_srv::web_api
