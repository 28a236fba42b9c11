// The HTTP/1.1 server: a listener that gives each accepted connection a task of
// its own (keep-alive, pipelined requests, bodies of any length read whole) and
// hands every request to one service.
//
//   auto bound = HttpServer::bind(ioc, endpoint, service);
//   if (!bound) report(bound.error().reason);     // the system's own words
//   auto server = *bound;
//   co_await server->run();                       // until shutdown() or cancellation
//
// Shut-down is graceful through shutdown(): the listener closes, idle
// connections close, requests in progress get their reply and then their
// connection closes; whatever is still open after the grace period is closed.
// Cancelling run() closes the listener and every connection at once.
//
// Every wait on a client has a time limit, and a body or reply a least rate
// (ServerOptions). Each connection holds a descriptor of a budget for its
// socket (see descriptor_budget.hpp); once connections and the files they
// hold have spent it, a newcomer waits in the listen queue until descriptors
// come back or the connection that has kept the server waiting longest gives
// up its place for it, and is answered 503 when none may. A handler that
// claims files from a spent budget (DescriptorBudget::claim) gets the places
// of such connections the same way, one for each descriptor it lacks.
// Bodies that the service reads whole share one budget of memory
// (ServerOptions::body_buffer_bytes).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "web_api/http/body_budget.hpp"
#include "web_api/http/descriptor_budget.hpp"
#include "web_api/http/message.hpp"
#include "web_api/http/service.hpp"

namespace kestrova_srv::web_api::http {

// Why the listening socket could not be set up.
struct BindFailure {
  int code = 0;        // the system's error number (EADDRINUSE, EACCES, ...)
  std::string reason;  // the system's text for it ("Address already in use")
};

struct ServerOptions {
  // How long a graceful shut-down lets requests in progress finish.
  std::chrono::milliseconds shutdown_grace{5000};
  // A request head must arrive whole within this, from its first byte (from
  // the connection's start for the first request).
  std::chrono::milliseconds head_limit{30000};
  // How long a keep-alive connection may wait for the next request to begin.
  std::chrono::milliseconds idle_limit{60000};
  // How long a body being read, or a reply being sent, may move no byte.
  std::chrono::milliseconds progress_limit{60000};
  // A connection that ends with part of its request unread (a refusal on
  // the head, a body past its limit or the budget, a 408) lingers after its
  // last reply: it stops sending, reads and drops what its client still
  // sends, and closes once the client has closed, or has sent nothing for
  // `linger_idle_limit` (at most progress_limit), or `linger_limit` has
  // passed in all. Closing on bytes unread resets the connection, and a
  // reset destroys the reply before a client that sends its whole body
  // before it reads has read it. The idle limit also bounds each wait to send
  // that last reply when it follows a wait cut short, and a refusal's.
  std::chrono::milliseconds linger_limit{30000};
  std::chrono::milliseconds linger_idle_limit{5000};
  // A body being read, or a reply being sent, must move at least
  // `min_transfer_bytes` in every `rate_window`, or its connection ends: a
  // client that trickles a byte now and then makes progress, yet holds its
  // place for ever. What counts is what the client delivered or took, not
  // what the server managed to read or write (transfer_rate.hpp). 0 bytes
  // turns the rule off.
  std::chrono::milliseconds rate_window{10000};
  std::size_t min_transfer_bytes = 1024;
  // Descriptors never given to clients: the store's files, the board link
  // and the log files need them. Taken from the process's limit when the
  // server makes its own descriptor budget (see descriptor_budget.hpp).
  std::size_t descriptor_reserve = 128;
  // The memory that request bodies read whole before their route runs may
  // hold at once, over every connection: a body that finds it spent is
  // answered 503 and its connection closed (see body_budget.hpp).
  std::size_t body_buffer_bytes = std::size_t{256} << 20;
};

// Descriptors of its budget that a server sets aside when it binds, so that
// a newcomer with no place to be had is still told why (503), without taking
// from the reserve of the board's road. A refused connection holds one while
// its answer goes out and then lingers in it until the next refusal needs it.
inline constexpr std::size_t kRefusalPlaces = 8;

class HttpServer {
 public:
  // Opens, binds and listens. Connections queue in the system until run().
  // Each connection holds one of `descriptors` for its socket; without one,
  // the server makes the budget of the process with options.descriptor_reserve
  // (EMFILE when that leaves too few, or nothing beside kRefusalPlaces).
  static common::Result<std::shared_ptr<HttpServer>, BindFailure> bind(
      boost::asio::io_context& ioc, const boost::asio::ip::tcp::endpoint& endpoint, Service service,
      ServerOptions options = {}, std::shared_ptr<DescriptorBudget> descriptors = nullptr);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address; its port is the system's choice when port 0 was asked for.
  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Serves until shutdown() has completed, or until the awaiting task is
  // cancelled. On return the listener is closed and so is every connection
  // (a handler that ignores cancellation may still be finishing its work).
  boost::asio::awaitable<void> run();

  // Starts the graceful shut-down; callable from any thread, any number of times.
  void shutdown();

  // Connections currently open; for tests and diagnostics.
  std::size_t open_connections() const;

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrova_srv::web_api::http
