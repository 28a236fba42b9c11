// The commands of the package worker's controller and their outcome.
#pragma once

#include <chrono>
#include <variant>

#include "common/result.hpp"
#include "error/worker_error.hpp"
#include "workers/packager/packager_config.hpp"

namespace kestrova_srv::workers::packager {

// Store the configuration and (re)start the loop task with it.
struct Start {
  PackagerConfig config;
};

// Discard the queued raw chunks and restart the loop task with the stored configuration.
struct Reset {};

// End the loop task, once it has cut what is queued by `drain_until` (by
// kDrainLimit from now without one), and the controller.
struct Stop {
  std::chrono::steady_clock::time_point drain_until = std::chrono::steady_clock::time_point::max();
};

using CommandInner = std::variant<Start, Reset, Stop>;

// Only Reset fails, with NotInitialized, when no configuration was ever stored.
using CommandResult = common::Status<error::PackageWorkerError>;

}  // namespace kestrova_srv::workers::packager
