#include "web_api/state.hpp"

#include <limits>

#include "common/debug_text.hpp"
#include "runtime/thread_registry.hpp"

namespace kestrova_srv::web_api {

namespace {

// A budget that no number of clients spends.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max() / 2;

}  // namespace

ServerState ServerState::create(std::filesystem::path root, std::shared_ptr<runtime::ThreadRegistry> threads,
                                EventReadSettings event_reads, std::shared_ptr<http::DescriptorBudget> descriptors,
                                FreeSpaceReserve free_space) {
  if (descriptors == nullptr) descriptors = std::make_shared<http::DescriptorBudget>(kUnbounded);
  auto root_dir = std::make_shared<const velloc::acquisition::RootDir>(std::move(root));
  auto workers = workers::Workers::create(root_dir, std::move(threads));
  return ServerState(std::make_shared<const Shared>(std::move(root_dir), std::move(workers), event_reads,
                                                    std::move(descriptors), free_space));
}

std::string ServerState::debug() const {
  return "ServerState { root: " + common::debug_path(root()) + ", workers: " + workers().debug() + " }";
}

}  // namespace kestrova_srv::web_api
