/*
 * Runs a coroutine on a strand of the given context with several threads, then rethrows its
 * exception or fails if it never completed.
 */
#include "testsupport/async_test_util.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <stdexcept>

#include "testsupport/run_threads.hpp"

namespace kestrova_srv::testing {

void run_to_end(boost::asio::io_context& ioc, boost::asio::awaitable<void> task, int threads) {
  std::exception_ptr failure;
  bool finished = false;
  // restart() lets a context that already ran out of work run again.
  ioc.restart();
  boost::asio::co_spawn(boost::asio::make_strand(ioc), std::move(task), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
  });
  run_threads(ioc, threads);
  if (failure) std::rethrow_exception(failure);
  if (!finished) throw std::runtime_error("the operation never completed");
}

}  // namespace kestrova_srv::testing
