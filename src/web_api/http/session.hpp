// One accepted connection and how the listener steers it. Private to this folder.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>

#include "web_api/http/server.hpp"

namespace kestrova_srv::web_api::http::detail {

// Everything here is touched only on the socket's own strand, except `busy`
// and `idle_since`, which the listener reads to pick a connection to shed.
struct SessionControl {
  explicit SessionControl(boost::asio::ip::tcp::socket s) : stream(std::move(s)) {}

  // Every read and write on it runs under a time limit; one that passes
  // closes the connection.
  boost::beast::tcp_stream stream;
  boost::asio::cancellation_signal cancel;  // bound to the session task
  std::atomic<bool> busy = false;           // a request has arrived and is not answered yet
  std::atomic<std::chrono::steady_clock::rep> idle_since{0};
  bool closing = false;  // no further request is read on this connection

  // Graceful: an idle connection closes now, a busy one after its reply.
  void close_when_idle();
  // Cancels the session task where it waits and closes the socket.
  void force_close();
};

// Reads requests from the connection and answers them through `service` until
// the peer or the server ends the connection.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<SessionControl> session,
                                              std::shared_ptr<const Service> service, ServerOptions options);

}  // namespace kestrova_srv::web_api::http::detail
