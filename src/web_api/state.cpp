#include "web_api/state.hpp"

#include "common/debug_text.hpp"
#include "runtime/thread_registry.hpp"

namespace kestrova_srv::web_api {

ServerState ServerState::create(std::filesystem::path root, std::shared_ptr<runtime::ThreadRegistry> threads,
                                workers::WorkersOptions options) {
  auto workers = workers::Workers::create(root, std::move(threads), std::move(options));
  return ServerState(std::make_shared<const Shared>(std::move(root), std::move(workers)));
}

std::string ServerState::debug() const {
  return "ServerState { root: " + common::debug_path(root()) + ", workers: " + workers().debug() + " }";
}

}  // namespace kestrova_srv::web_api
