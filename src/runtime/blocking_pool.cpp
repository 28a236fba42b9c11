#include <algorithm>
#include <thread>

#include "runtime/run_blocking.hpp"

namespace kestrova_srv::runtime {

boost::asio::thread_pool& blocking_pool() {
  // Device reads hold a thread for up to their time-out, so the pool is wider
  // than the number of cores on small machines.
  static boost::asio::thread_pool pool(std::max(8u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace kestrova_srv::runtime
