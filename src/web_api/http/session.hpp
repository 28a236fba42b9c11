// One accepted connection and how the listener steers it. Private to this folder.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web_api/http/server.hpp"

namespace kestrova_srv::web_api::http::detail {

// Everything here is touched only on the socket's own strand.
struct SessionControl {
  explicit SessionControl(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}

  boost::asio::ip::tcp::socket socket;
  boost::asio::cancellation_signal cancel;  // bound to the session task
  bool busy = false;     // a request has arrived and is not answered yet
  bool closing = false;  // no further request is read on this connection

  // Graceful: an idle connection closes now, a busy one after its reply.
  void close_when_idle();
  // Cancels the session task where it waits and closes the socket.
  void force_close();
};

// Reads requests from the connection and answers them through `service` until
// the peer or the server ends the connection.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<SessionControl> session,
                                              std::shared_ptr<const Service> service);

}  // namespace kestrova_srv::web_api::http::detail
