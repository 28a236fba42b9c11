// The commands of the connection worker and their results.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "connection/connection.hpp"
#include "error/worker_error.hpp"

namespace kestrova_srv::workers::connection {

using Bytes = std::vector<std::uint8_t>;
using Connection = kestrova_srv::connection::Connection;

struct ConnectUdp {
  boost::asio::ip::udp::endpoint board_ip;     // the board's address and port
  boost::asio::ip::udp::endpoint receiver_ip;  // where on this computer the board sends to
};
struct ConnectSerial {
  std::string port;
  std::uint32_t baud_rate = 0;
};
struct ConnectD2xx {
  std::string serial_number;
  std::uint32_t baud_rate = 0;
};
struct ConnectD3xx {
  std::string serial_number;
};
struct GetConnection {};
struct Disconnect {};
struct Send {
  Bytes data;
};
struct Stop {};

using CommandInner =
    std::variant<ConnectUdp, ConnectSerial, ConnectD2xx, ConnectD3xx, GetConnection, Disconnect, Send, Stop>;

// A successful result: nothing (every command but GetConnection), or a copy of
// the open link, empty when none is open (GetConnection).
struct NoValue {};
using ResponseInner = std::variant<NoValue, std::optional<Connection>>;

// "None", "Connection(None)" or "Connection(Some(Udp(...)))".
std::string debug_text(const ResponseInner& response);

using Reply = common::Result<ResponseInner, error::ConnectionWorkerError>;

}  // namespace kestrova_srv::workers::connection
