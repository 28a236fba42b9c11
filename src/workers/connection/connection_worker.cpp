/*
 * Turns each client call into one command for the connection controller and reshapes its reply.
 * request is the single path: it sends the command tagged with origin_ over link_'s client, waits,
 * and maps a missing reply to WorkerLinkError::Connection. outcome_of folds a reply into two
 * layers, the link failure outside and the worker's ConnectionWorkerError inside, and the connect,
 * disconnect and send methods return it; connection() unpacks the GetConnection payload instead.
 * Requests are answered only while start is running the controller on link_'s channel ends.
 */
#include "workers/connection/connection_worker.hpp"

#include <fmt/format.h>

namespace kestrova_srv::workers::connection {

namespace asio = boost::asio;
using error::WorkerLinkError;

// When no registry is given, a fresh one is made, so places_.threads is never null after
// construction.
ConnectionWorker::ConnectionWorker(runtime::Sender<runtime::RawItem> from_board_tx,
                                   std::shared_ptr<runtime::ThreadRegistry> threads, Options options)
    : link_(make_worker_link<CommandInner, Reply>(options.request_timeout)),
      from_board_tx_(std::move(from_board_tx)),
      places_{std::move(threads), std::move(options.d2xx_driver), options.limits} {
  // Readers need somewhere to run even when nobody waits for them at the end.
  if (!places_.threads) places_.threads = std::make_shared<runtime::ThreadRegistry>();
}

// The controller gets copies: the handle may go while it runs.
asio::awaitable<void> ConnectionWorker::start(logging::Span parent) const {
  return run_connection_task_controller(link_.commands, link_.replies, from_board_tx_, places_, std::move(parent));
}

asio::awaitable<LinkResult<Reply>> ConnectionWorker::request(CommandInner command) const {
  // origin_ goes with the command so that what the controller logs for it counts against that
  // request's limit.
  auto pending = link_.client.request(std::move(command), origin_);
  auto reply = co_await std::move(pending);
  co_return link_result(std::move(reply), WorkerLinkError::Connection);
}

asio::awaitable<void> ConnectionWorker::stop() const {
  auto pending = request(Stop{});
  (void)co_await std::move(pending);
}

asio::awaitable<LinkResult<std::optional<Connection>>> ConnectionWorker::connection() const {
  auto pending = request(GetConnection{});
  auto reply = co_await std::move(pending);
  if (!reply) co_return common::Err{reply.error()};
  // A worker error gives an empty optional, not an Err: only a link failure reaches the caller as
  // an error.
  if (!*reply) co_return std::optional<Connection>();
  auto* link = std::get_if<std::optional<Connection>>(&**reply);
  // A successful reply that holds NoValue also gives an empty optional.
  co_return link ? *link : std::optional<Connection>();
}

asio::awaitable<LinkResult<Outcome>> ConnectionWorker::outcome_of(CommandInner command) const {
  auto pending = request(std::move(command));
  auto reply = co_await std::move(pending);
  if (!reply) co_return common::Err{reply.error()};
  // The worker's own error sits inside a successful LinkResult, so callers test the outer result
  // first, then the inner one.
  if (!*reply) co_return Outcome(common::Err{reply->error()});
  co_return Outcome();
}

asio::awaitable<LinkResult<Outcome>> ConnectionWorker::connect_udp(asio::ip::udp::endpoint board_ip,
                                                                   asio::ip::udp::endpoint receiver_ip) const {
  return outcome_of(ConnectUdp{board_ip, receiver_ip});
}

asio::awaitable<LinkResult<Outcome>> ConnectionWorker::connect_serial(std::string port, std::uint32_t baud_rate) const {
  return outcome_of(ConnectSerial{std::move(port), baud_rate});
}

asio::awaitable<LinkResult<Outcome>> ConnectionWorker::connect_d2xx(std::string serial_number,
                                                                    std::uint32_t baud_rate) const {
  return outcome_of(ConnectD2xx{std::move(serial_number), baud_rate});
}

asio::awaitable<LinkResult<Outcome>> ConnectionWorker::connect_d3xx(std::string serial_number) const {
  return outcome_of(ConnectD3xx{std::move(serial_number)});
}

asio::awaitable<LinkResult<Outcome>> ConnectionWorker::disconnect() const { return outcome_of(Disconnect{}); }

asio::awaitable<LinkResult<Outcome>> ConnectionWorker::send_command(Bytes data) const {
  return outcome_of(Send{std::move(data)});
}

std::string ConnectionWorker::debug() const {
  // The depths are read at the moment of the call, so the text is a snapshot that may already be
  // stale.
  return fmt::format(
      "ConnectionWorker {{ command_rx: Receiver {{ queued: {} }}, response_tx: Sender {{ queued: {} }}, "
      "from_board_tx: Sender {{ queued: {} }}, response_handler: {} }}",
      link_.commands.stats().depth, link_.replies.stats().depth, from_board_tx_.stats().depth, link_.client.debug());
}

}  // namespace kestrova_srv::workers::connection
