// The numbered messages between a worker's clients and its controller.
#pragma once

#include <utility>

#include "logging/logging.hpp"
#include "workers/util/request_id.hpp"

namespace kestrova_srv::workers {

// A command of type C under its request identifier, with the span of the
// request it was sent for: what the worker logs while carrying it out goes
// through that request's limit of lines (logging/line_limit.hpp).
template <class C>
struct WorkerCommand {
  RequestId id;
  C command;
  logging::Span origin{};
};

// The outcome R of the command with the same identifier.
template <class R>
struct WorkerResponse {
  RequestId id;
  R result;

  std::pair<RequestId, R> unwrap() && { return {id, std::move(result)}; }
};

}  // namespace kestrova_srv::workers
