#include "server/runtime.hpp"

#include <algorithm>

#include "common/signal_mask.hpp"

namespace kestrova_srv::server {

int Runtime::default_threads() {
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(2, std::min(4, hardware));
}

Runtime::Runtime(int threads) : guard_(boost::asio::make_work_guard(ioc_)) {
  // Whatever the runtime's threads start later inherits their mask.
  common::AsyncSignalsBlocked blocked;
  try {
    threads_.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  } catch (...) {
    stop_and_join();  // out of threads: the threads made so far must not outlive the context
    throw;
  }
}

Runtime::~Runtime() { stop_and_join(); }

void Runtime::stop_and_join() {
  guard_.reset();
  ioc_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace kestrova_srv::server
