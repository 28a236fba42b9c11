// What every route handler receives: the directory under which acquisitions
// live and the worker set. Copies are cheap and share the workers and the one
// lock of the directories that hold the output.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "velloc/acquisition/location.hpp"
#include "runtime/async_mutex.hpp"
#include "workers/workers.hpp"

namespace kestrova_srv::web_api {

class ServerState {
 public:
  // The state of a service whose acquisitions live under `root` (taken as it
  // is: nothing is created or checked on disk). The workers keep their long
  // loops (chunk writers, device readers) on `threads`. Starts nothing.
  static ServerState create(std::filesystem::path root, std::shared_ptr<runtime::ThreadRegistry> threads);

  const std::filesystem::path& root() const { return root_; }
  // The root held open: the files of acquisitions are opened below it.
  const std::shared_ptr<const velloc::acquisition::RootDir>& root_dir() const { return root_dir_; }
  const workers::Workers& workers() const { return workers_; }
  // Held by every request that changes which directory holds the output
  // (choosing the output, deleting, moving) from its check to its end: a check
  // that one of them made is never made stale by another before it acts.
  runtime::AsyncMutex& output_directories() const { return *output_directories_; }

  // `ServerState { root: "/data", workers: Workers { ... } }`, as span fields show it.
  std::string debug() const;

 private:
  ServerState(std::filesystem::path root, workers::Workers workers)
      : root_(std::move(root)),
        root_dir_(std::make_shared<const velloc::acquisition::RootDir>(root_)),
        workers_(std::move(workers)) {}

  std::filesystem::path root_;
  std::shared_ptr<const velloc::acquisition::RootDir> root_dir_;
  workers::Workers workers_;
  std::shared_ptr<runtime::AsyncMutex> output_directories_ = std::make_shared<runtime::AsyncMutex>();
};

}  // namespace kestrova_srv::web_api
