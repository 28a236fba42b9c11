// What every route handler receives: the directory under which acquisitions
// live and the worker set. Copies are cheap and share the workers; the state
// holds no lock of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace kestrova_srv::runtime {
class ThreadRegistry;
}

namespace kestrova_srv::web_api {

class ServerState {
 public:
  // The state of a service whose acquisitions live under `root` (taken as it
  // is: nothing is created or checked on disk). The workers keep their long
  // loops (chunk writers, device readers) on `threads`. Starts nothing.
  static ServerState create(std::filesystem::path root, std::shared_ptr<runtime::ThreadRegistry> threads);

  const std::filesystem::path& root() const { return root_; }

  // `ServerState { root: "/data" }`, as span fields show it.
  std::string debug() const;

 private:
  explicit ServerState(std::filesystem::path root) : root_(std::move(root)) {}

  std::filesystem::path root_;
};

}  // namespace kestrova_srv::web_api
