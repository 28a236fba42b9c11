// The process's pool of threads for short blocking calls (device calls,
// opening files and devices, directory walks).
//
// It is created on first use and closes when static destruction reaches it at
// exit: calls still queued then are never made, running ones are waited for,
// and later calls are refused (run_blocking throws operation_aborted). The pool
// object itself stays valid for late callers. A forked child gets a pool of its
// own on first use; the parent's, whose threads did not come along, is left
// alone.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <utility>

namespace kestrova_srv::runtime {

boost::asio::thread_pool& blocking_pool();

// False once the pool has closed at exit.
bool blocking_pool_open();

// Runs `job` on the pool without waiting for it; runs it right here when this
// is a pool thread already or the pool has closed.
void post_blocking(std::function<void()> job);

// A shared object whose destruction blocks (it closes a device): when the last
// owner lets go, it is destroyed on the pool, never on the releasing thread.
template <class T, class... Args>
std::shared_ptr<T> make_shared_closed_on_pool(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...),
                            [](T* object) { post_blocking([object] { delete object; }); });
}

}  // namespace kestrova_srv::runtime
