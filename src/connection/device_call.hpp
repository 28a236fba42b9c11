// Calls on an open device, which may block (a USB transfer, a driver call), made
// on the blocking pool and never on the runtime's threads.
//
// The jobs are named before they are awaited: g++ 12 destroys a lambda that
// owns something twice when it is a temporary inside a co_await expression.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/async_mutex.hpp"
#include "runtime/run_blocking.hpp"

namespace kestrova_srv::connection {

// Takes the device's lock, then makes `call(device)` on the blocking pool and
// returns its result, releasing the lock after. The pool job holds the device:
// it stays open until the call returns, even when every connection copy is
// dropped meanwhile.
template <class T, class Call>
boost::asio::awaitable<std::invoke_result_t<Call&, T&>> device_call(std::shared_ptr<runtime::Guarded<T>> device,
                                                                    Call call) {
  auto lock = co_await runtime::Guarded<T>::lock(device);
  auto job = [device, &lock, &call] { return call(*lock); };
  co_return co_await runtime::run_blocking(std::move(job));
}

// Lets go of `device` on the blocking pool and waits for it: when this was the
// last owner, the device is closed once this returns.
template <class T>
boost::asio::awaitable<void> release_on_pool(std::shared_ptr<T> device) {
  auto job = [device = std::move(device)]() mutable { device.reset(); };
  co_await runtime::run_blocking(std::move(job));
}

}  // namespace kestrova_srv::connection
