#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <thread>

namespace kestrova_srv::runtime {

namespace {

// Neither is ever destroyed, so that late callers during exit still find them.
std::atomic<bool> closed = false;

// Closes the pool when static destruction reaches it: stopping keeps queued
// calls from running once the objects they use may be gone.
struct Closer {
  boost::asio::thread_pool& pool;
  ~Closer() {
    closed.store(true);
    pool.stop();
    pool.join();
  }
};

}  // namespace

boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool* const pool = [] {
    // Device reads hold a thread for up to their time-out, so the pool is
    // wider than the number of cores on small machines.
    auto* created = new boost::asio::thread_pool(std::max(8u, std::thread::hardware_concurrency()));
    static Closer closer{*created};
    return created;
  }();
  return *pool;
}

bool blocking_pool_open() { return !closed.load(); }

void post_blocking(std::function<void()> job) {
  boost::asio::thread_pool& pool = blocking_pool();
  if (!blocking_pool_open() || pool.get_executor().running_in_this_thread()) return job();
  boost::asio::post(pool, std::move(job));
}

}  // namespace kestrova_srv::runtime
