// The client handle of the connection worker, which owns the one board link.
//
//   ConnectionWorker worker(raw_tx, threads);
//   spawn: co_await worker.start();                      // the controller, until Stop
//   auto outcome = co_await worker.connect_udp(board, receiver);
//   if (!outcome) ... outcome.error() is the link failure (no reply) ...
//   else if (!*outcome) ... outcome->error() is the worker's ConnectionWorkerError ...
//
// Copies are the same worker: they share the channels and the parked replies.
// Every operation sends one command and waits for its reply (at most the
// request time-out, 5 s); no reply is a failure of the worker link, which every
// request made after Stop meets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "error/worker_error.hpp"
#include "logging/logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/raw_stream.hpp"
#include "runtime/thread_registry.hpp"
#include "workers/connection/command.hpp"
#include "workers/connection/controller.hpp"
#include "workers/util/link.hpp"

namespace kestrova_srv::workers::connection {

template <class T>
using LinkResult = common::Result<T, error::WorkerLinkError>;
using Outcome = common::Status<error::ConnectionWorkerError>;

struct ConnectionWorkerOptions {
  std::shared_ptr<kestrova_srv::connection::d2xx::D2xxDriver> d2xx_driver{};  // the process's driver when empty
  std::chrono::steady_clock::duration request_timeout = kRequestTimeout;
  LinkLimits limits{};
};

class ConnectionWorker {
 public:
  using Options = ConnectionWorkerOptions;

  // `from_board_tx` goes to every board reader; readers run on threads of
  // `threads`, which the server joins when it stops.
  ConnectionWorker(runtime::Sender<runtime::RawItem> from_board_tx, std::shared_ptr<runtime::ThreadRegistry> threads,
                   Options options = {});

  // Runs the controller in the awaiting task; returns when it has ended.
  boost::asio::awaitable<void> start(logging::Span parent = {}) const;

  // Asks the controller to end; returns once a UDP reader has handed over what
  // its socket held (see LinkLimits::stop_drain). The reply (if any) is not looked at.
  boost::asio::awaitable<void> stop() const;

  // A copy of the open link (empty when none is open or the worker answered
  // with an error), for writing on it directly.
  boost::asio::awaitable<LinkResult<std::optional<Connection>>> connection() const;

  boost::asio::awaitable<LinkResult<Outcome>> connect_udp(boost::asio::ip::udp::endpoint board_ip,
                                                          boost::asio::ip::udp::endpoint receiver_ip) const;
  boost::asio::awaitable<LinkResult<Outcome>> connect_serial(std::string port, std::uint32_t baud_rate) const;
  boost::asio::awaitable<LinkResult<Outcome>> connect_d2xx(std::string serial_number, std::uint32_t baud_rate) const;
  boost::asio::awaitable<LinkResult<Outcome>> connect_d3xx(std::string serial_number) const;
  boost::asio::awaitable<LinkResult<Outcome>> disconnect() const;
  boost::asio::awaitable<LinkResult<Outcome>> send_command(Bytes data) const;

  // Any command, with the worker's reply as it came.
  boost::asio::awaitable<LinkResult<Reply>> request(CommandInner command) const;

  // The same worker, its commands sent for the request of `origin`: what the
  // controller logs while carrying them out goes through that request's limit.
  ConnectionWorker on_behalf_of(const logging::Span& origin) const {
    ConnectionWorker worker = *this;
    worker.origin_ = origin;
    return worker;
  }

  std::string debug() const;

 private:
  boost::asio::awaitable<LinkResult<Outcome>> outcome_of(CommandInner command) const;

  WorkerLink<CommandInner, Reply> link_;  // the client, and the controller's ends of both channels
  runtime::Sender<runtime::RawItem> from_board_tx_;
  LinkPlaces places_;
  logging::Span origin_;
};

}  // namespace kestrova_srv::workers::connection
