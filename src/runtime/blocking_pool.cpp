#include "runtime/blocking_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <mutex>
#include <thread>

namespace kestrova_srv::runtime {

namespace {

// None of these is ever destroyed, so that late callers during exit still find them.
std::atomic<bool> closed = false;
std::atomic<boost::asio::thread_pool*> current = nullptr;  // this process's pool, once made

std::mutex& creation_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// A forked child has none of its parent's threads: the pool it inherited would
// take jobs and never run them, and waiting for its threads would never end.
// The child leaves that pool alone for good (it neither stops nor destroys it)
// and makes a pool of its own on first use. No fork comes while a pool is made.
void lock_pool_creation() { creation_mutex().lock(); }
void unlock_pool_creation() { creation_mutex().unlock(); }
void forget_pool_in_child() {
  current.store(nullptr);
  creation_mutex().unlock();
}

// Closes this process's pool when static destruction reaches it: stopping
// keeps queued calls from running once the objects they use may be gone.
struct Closer {
  ~Closer() {
    closed.store(true);
    boost::asio::thread_pool* pool = current.load();
    if (pool == nullptr) return;
    pool->stop();
    pool->join();
  }
};

}  // namespace

boost::asio::thread_pool& blocking_pool() {
  if (boost::asio::thread_pool* pool = current.load(std::memory_order_acquire)) return *pool;
  static const bool watching_forks = [] {
    return pthread_atfork(&lock_pool_creation, &unlock_pool_creation, &forget_pool_in_child) == 0;
  }();
  (void)watching_forks;
  static Closer closer;
  const std::lock_guard lock(creation_mutex());
  if (boost::asio::thread_pool* pool = current.load()) return *pool;
  // Device reads hold a thread for up to their time-out, so the pool is wider
  // than the number of cores on small machines.
  auto* pool = new boost::asio::thread_pool(std::max(8u, std::thread::hardware_concurrency()));
  current.store(pool, std::memory_order_release);
  return *pool;
}

bool blocking_pool_open() { return !closed.load(); }

void post_blocking(std::function<void()> job) {
  boost::asio::thread_pool& pool = blocking_pool();
  if (!blocking_pool_open() || pool.get_executor().running_in_this_thread()) return job();
  boost::asio::post(pool, std::move(job));
}

}  // namespace kestrova_srv::runtime
