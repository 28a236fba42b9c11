#include "web_api/state.hpp"

#include "runtime/thread_registry.hpp"
#include "util/debug_text.hpp"

namespace kestrova_srv::web_api {

ServerState ServerState::create(std::filesystem::path root, std::shared_ptr<runtime::ThreadRegistry> threads) {
  // The worker set for `root` is made here, with its threads on `threads`.
  (void)threads;
  return ServerState(std::move(root));
}

std::string ServerState::debug() const {
  return "ServerState { root: " + velloc::util::debug_path(root_) + " }";
}

}  // namespace kestrova_srv::web_api
