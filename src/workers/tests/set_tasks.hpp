// A worker set's run and stop as tasks that own their copy of the set, so that
// a test or a benchmark may start them and let go of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "workers/workers.hpp"

namespace kestrova_srv::workers::testing {

inline boost::asio::awaitable<void> run_set(Workers workers) { co_await workers.run(); }

inline boost::asio::awaitable<void> stop_set(Workers workers) { co_await workers.stop(); }

}  // namespace kestrova_srv::workers::testing
