// The asynchronous runtime a Server owns: one io_context run by a few threads
// of its own, from construction to destruction.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <vector>

namespace kestrova_srv::server {

class Runtime {
 public:
  // max(2, min(4, the machine's hardware threads)).
  static int default_threads();

  explicit Runtime(int threads = default_threads());
  // Stops the context and joins its threads; tasks still on it are destroyed with it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return ioc_; }

  // Runs `op` on a strand of the runtime and blocks the calling thread (never
  // one of the runtime's) until it has ended; its exception is rethrown here.
  // The strand matters: the operations race others with `||`, whose sides
  // run on the awaiting task's executor, and the winner cancels the loser,
  // which must not be running on another thread meanwhile.
  template <class T>
  T block_on(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(boost::asio::make_strand(ioc_), std::move(op), boost::asio::use_future).get();
  }

 private:
  void stop_and_join();

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace kestrova_srv::server
