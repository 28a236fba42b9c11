// Descriptions of the open link, as HTTP replies show them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "common/schema.hpp"
#include "connection/result.hpp"

namespace kestrova_srv::connection {

class Connection;
class UdpLinkSocket;

struct UdpConnectionInfo {
  std::string board_ip;
  std::uint16_t board_port = 0;
  std::string receiver_ip;
  std::uint16_t receiver_port = 0;

  // The peer address is the board, the local address the receiver; a socket
  // that is not connected gives Disconnected.
  static Result<UdpConnectionInfo> create(const UdpLinkSocket& socket);

  nlohmann::ordered_json serialize() const;
  static common::NamedSchema schema();
  bool operator==(const UdpConnectionInfo&) const = default;
};

struct SerialConnectionInfo {
  std::string port;
  std::uint32_t baud_rate = 0;
  bool rts_cts = false;

  nlohmann::ordered_json serialize() const;
  static common::NamedSchema schema();
  bool operator==(const SerialConnectionInfo&) const = default;
};

struct D2xxConnectionInfo {
  std::string serial_number;
  std::optional<std::uint32_t> com_port;
  std::uint32_t baud_rate = 0;
  bool rts_cts = false;

  nlohmann::ordered_json serialize() const;
  static common::NamedSchema schema();
  bool operator==(const D2xxConnectionInfo&) const = default;
};

struct D3xxConnectionInfo {
  std::string serial_number;
  std::string description;

  nlohmann::ordered_json serialize() const;
  static common::NamedSchema schema();
  bool operator==(const D3xxConnectionInfo&) const = default;
};

struct ConnectionInfo {
  std::variant<UdpConnectionInfo, SerialConnectionInfo, D2xxConnectionInfo, D3xxConnectionInfo> value;

  // Takes its own copy, so the caller need not keep the connection alive.
  static boost::asio::awaitable<Result<ConnectionInfo>> from(Connection connection);

  // The record's own object: no member names the kind.
  nlohmann::ordered_json serialize() const;
  static common::NamedSchema schema();
  bool operator==(const ConnectionInfo&) const = default;
};

}  // namespace kestrova_srv::connection
