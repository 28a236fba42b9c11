// The server's one open link to a board. Copies are cheap and share the socket
// or device with its settings; it is released when the last copy goes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "connection/d2xx_connection.hpp"
#include "connection/d3xx_connection.hpp"
#include "connection/result.hpp"
#include "connection/serial_connection.hpp"
#include "connection/udp_link.hpp"

namespace kestrova_srv::connection {

// Shared by every copy; its reader receives on it while commands are sent.
using UdpSocket = std::shared_ptr<UdpLinkSocket>;

// Awaitable operations of the link kinds refer to the object they are called
// on: await them while that copy lives.
class Connection {
 public:
  // A socket bound to the receiver address and connected to the board address.
  explicit Connection(UdpSocket socket) : link_(std::move(socket)) {}
  explicit Connection(SerialConnection serial) : link_(std::move(serial)) {}
  explicit Connection(D2xxConnection d2xx) : link_(std::move(d2xx)) {}
  explicit Connection(D3xxConnection d3xx) : link_(std::move(d3xx)) {}

  // One write on whichever kind this is; every failure is Unknown.
  boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> buf) const;

  // Lets go of this copy; when it was the last, returns once the socket or
  // device is closed, so that it can be opened again at once.
  static boost::asio::awaitable<void> release(Connection connection);

  // The payload of the kind, or null for another kind.
  const UdpSocket* udp() const { return std::get_if<UdpSocket>(&link_); }
  const SerialConnection* serial() const { return std::get_if<SerialConnection>(&link_); }
  const D2xxConnection* d2xx() const { return std::get_if<D2xxConnection>(&link_); }
  const D3xxConnection* d3xx() const { return std::get_if<D3xxConnection>(&link_); }

  // "Udp", "Serial", "D2xx" or "D3xx".
  std::string_view kind_name() const;
  // The kind's name with the payload's debug text in parentheses.
  std::string debug() const;

 private:
  std::variant<UdpSocket, SerialConnection, D2xxConnection, D3xxConnection> link_;
};

}  // namespace kestrova_srv::connection
