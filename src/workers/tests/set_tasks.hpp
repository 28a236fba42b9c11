// A worker set's run and stop as tasks that own their copy of the set, for a
// runtime that wants a result from each task it spawns.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "workers/workers.hpp"

namespace kestrova_srv::workers::testing {

inline boost::asio::awaitable<int> run_set(Workers workers) {
  co_await workers.run();
  co_return 0;
}

inline boost::asio::awaitable<int> stop_set(Workers workers) {
  co_await workers.stop();
  co_return 0;
}

}  // namespace kestrova_srv::workers::testing
