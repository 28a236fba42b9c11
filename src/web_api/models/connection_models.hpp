// The queries of the connection routes: where to reach a board over UDP, and
// which device to open and which settings to change for serial, D2XX and D3XX links.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/schema.hpp"
#include "web_api/models/socket_address.hpp"

namespace kestrova_srv::web_api::models {

struct UdpConnectionAddress {
  std::string board;     // where commands go
  std::string receiver;  // the local end the board sends to

  using Endpoints = std::pair<boost::asio::ip::udp::endpoint, boost::asio::ip::udp::endpoint>;

  // (board, receiver); the first address that does not parse is the failure.
  common::Result<Endpoints, AddressParseError> parse() const;

  static common::Result<UdpConnectionAddress, std::string> from_query(std::string_view raw_query);
  static std::vector<nlohmann::ordered_json> into_params(std::string_view location);
  std::string debug() const;
  bool operator==(const UdpConnectionAddress&) const = default;
};

// Each present field asks for one change; `port` closes and reopens the link.
struct SerialConfiguration {
  std::optional<std::string> port;
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::uint8_t> rts_cts;  // 1 switches RTS/CTS flow control on, any other value off
  std::optional<std::uint64_t> timeout_ms;

  static common::Result<SerialConfiguration, std::string> from_query(std::string_view raw_query);
  static std::vector<nlohmann::ordered_json> into_params(std::string_view location);
  std::string debug() const;
  bool operator==(const SerialConfiguration&) const = default;
};

struct D2xxTimeouts {
  static constexpr std::string_view kSchemaName = "D2xxTimeouts";

  std::uint64_t read_timeout_ms = 0;
  std::uint64_t write_timeout_ms = 0;

  static common::NamedSchema schema();
  std::string debug() const;
  bool operator==(const D2xxTimeouts&) const = default;
};

std::string debug_value(const D2xxTimeouts& timeouts);

// `timeouts` is a record, which a query value (one text) cannot hold: a query
// that names it is refused, so it is absent in every decoded query.
struct D2xxConfiguration {
  std::optional<std::string> serial_number;
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::uint8_t> rts_cts;
  std::optional<D2xxTimeouts> timeouts;

  static common::Result<D2xxConfiguration, std::string> from_query(std::string_view raw_query);
  static std::vector<nlohmann::ordered_json> into_params(std::string_view location);
  static common::NamedSchema schema();
  std::string debug() const;
  bool operator==(const D2xxConfiguration&) const = default;
};

struct D3xxConfiguration {
  std::optional<std::string> serial_number;
  std::optional<D2xxTimeouts> timeouts;

  static common::Result<D3xxConfiguration, std::string> from_query(std::string_view raw_query);
  static std::vector<nlohmann::ordered_json> into_params(std::string_view location);
  static common::NamedSchema schema();
  std::string debug() const;
  bool operator==(const D3xxConfiguration&) const = default;
};

}  // namespace kestrova_srv::web_api::models
