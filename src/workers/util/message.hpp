// The numbered messages between a worker's clients and its controller.
#pragma once

#include <utility>

#include "workers/util/request_id.hpp"

namespace kestrova_srv::workers {

// A command of type C under its request identifier.
template <class C>
struct WorkerCommand {
  RequestId id;
  C command;
};

// The outcome R of the command with the same identifier.
template <class R>
struct WorkerResponse {
  RequestId id;
  R result;

  std::pair<RequestId, R> unwrap() && { return {id, std::move(result)}; }
};

}  // namespace kestrova_srv::workers
