/*
 * Makes the shared record behind every ServerState copy. When the options give no descriptor
 * budget, an unbounded one is filled in; when they give no line budget, the request line budget is
 * used. That line budget is handed to the workers as well. The root path is wrapped in a RootDir
 * that the workers and the state share, and nothing on disk is checked or created here.
 */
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
                                StateOptions options) {
  auto descriptors = std::move(options.descriptors);
  // With no budget given, clients are never limited.
  if (descriptors == nullptr) descriptors = std::make_shared<http::DescriptorBudget>(kUnbounded);
  auto lines = std::move(options.line_budget);
  if (lines == nullptr) lines = logging::request_line_budget();
  // The workers get the same LineBudget object as the state, so routes and workers spend from one
  // pool of lines.
  options.workers.line_budget = lines;
  auto root_dir = std::make_shared<const velloc::acquisition::RootDir>(std::move(root));
  auto workers = workers::Workers::create(root_dir, std::move(threads), std::move(options.workers));
  // Shared takes its displayed root path from the RootDir, so the path shown and the directory
  // held come from one value.
  return ServerState(std::make_shared<const Shared>(std::move(root_dir), std::move(workers), options.event_reads,
                                                    std::move(descriptors), options.free_space, std::move(lines)));
}

std::string ServerState::debug() const {
  return "ServerState { root: " + common::debug_path(root()) + ", workers: " + workers().debug() + " }";
}

}  // namespace kestrova_srv::web_api
