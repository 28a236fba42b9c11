/*
 * Implements the two ends of a packager loop. await_data waits for one raw item, with or without a
 * time limit, and turns receive errors into Intake values. It then takes everything already queued
 * behind that item. send_packages hands finished packages to a channel one by one.
 */
#include "workers/packager/intake.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "workers/packager/log.hpp"

namespace kestrova_srv::workers::packager {

namespace asio = boost::asio;

asio::awaitable<Intake> await_data(const runtime::Receiver<RawItem>& data_rx, std::deque<RawItem>& batch,
                                   std::optional<std::chrono::steady_clock::duration> wait, const logging::Span& span) {
  // Two statements, not one conditional expression: GCC miscompiles a co_await
  // inside either branch of `?:`.
  runtime::RecvResult<RawItem> first = common::Err{runtime::RecvError::Closed};
  if (wait)
    first = co_await data_rx.async_receive_for(*wait, asio::use_awaitable);
  else
    first = co_await data_rx.async_receive(asio::use_awaitable);
  if (!first) {
    switch (first.error()) {
      case runtime::RecvError::Timeout:
        co_return Intake::Timeout;
      case runtime::RecvError::Cancelled:
        co_return Intake::Cancelled;
      case runtime::RecvError::Closed:
        // Closed leaves the switch for the shared warning path, while Timeout and Cancelled return
        // without a log line.
        break;
    }
    logging::emit(logging::Level::Warn, kLogTarget, span, "Channel disconnected");
    co_return Intake::Closed;
  }
  batch.push_back(std::move(*first));
  // The rest is taken without waiting, so one wakeup handles a whole burst of chunks.
  data_rx.drain_all(batch);
  co_return Intake::Data;
}

void send_packages(std::vector<Bytes>&& packages, const runtime::Sender<Bytes>& tx) {
  // The send result is ignored: an undeliverable package is dropped and the next one is still
  // sent.
  for (Bytes& package : packages) (void)tx.send(std::move(package));
  // Clearing leaves the caller's vector empty rather than full of moved-from elements.
  packages.clear();
}

}  // namespace kestrova_srv::workers::packager
