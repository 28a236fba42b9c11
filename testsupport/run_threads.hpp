// Runs an io_context on several threads until it runs out of work.
#pragma once

#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace testsupport {

inline void run_threads(boost::asio::io_context& ioc, int threads) {
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}

// The thread counts every asynchronous test runs with: one thread exposes
// busy-waits and starvation, several expose races.
inline constexpr int kThreadCounts[] = {1, 4};

}  // namespace testsupport
