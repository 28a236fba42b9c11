// What every route handler receives: the directory under which acquisitions
// live and the worker set. Copies are cheap (every request takes one): they
// share one record of the root, the workers and the one lock of the
// directories that hold the output.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/async_mutex.hpp"
#include "velloc/acquisition/location.hpp"
#include "workers/workers.hpp"

namespace kestrova_srv::web_api {

class ServerState {
 public:
  // The state of a service whose acquisitions live under `root` (taken as it
  // is: nothing is created or checked on disk). The workers keep their long
  // loops (chunk writers, board readers) on `threads` and are made with
  // `options`. Starts nothing.
  static ServerState create(std::filesystem::path root, std::shared_ptr<runtime::ThreadRegistry> threads,
                            workers::WorkersOptions options = {});

  const std::filesystem::path& root() const { return shared_->root; }
  // The root held open: the files of acquisitions are opened below it.
  const std::shared_ptr<const velloc::acquisition::RootDir>& root_dir() const { return shared_->root_dir; }
  const workers::Workers& workers() const { return shared_->workers; }
  // Held by every request that changes which directory holds the output
  // (choosing the output, deleting, moving) from its check to its end: a check
  // that one of them made is never made stale by another before it acts.
  runtime::AsyncMutex& output_directories() const { return shared_->output_directories; }

  // `ServerState { root: "/data", workers: Workers { ... } }`, as span fields show it.
  std::string debug() const;

 private:
  struct Shared {
    Shared(std::filesystem::path path, workers::Workers set)
        : root(std::move(path)),
          root_dir(std::make_shared<const velloc::acquisition::RootDir>(root)),
          workers(std::move(set)) {}

    std::filesystem::path root;
    std::shared_ptr<const velloc::acquisition::RootDir> root_dir;
    workers::Workers workers;
    mutable runtime::AsyncMutex output_directories;
  };

  explicit ServerState(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<const Shared> shared_;
};

}  // namespace kestrova_srv::web_api
