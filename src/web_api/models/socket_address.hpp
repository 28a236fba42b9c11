// Numeric socket addresses as clients write them: "192.168.1.10:4660" or
// "[::1]:4660" (an IPv6 address may carry a decimal zone: "[fe80::1%2]:4660").
// Host names are never resolved.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace kestrova_srv::web_api::models {

struct SocketAddress {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

struct AddressParseError {
  std::string_view text() const { return "invalid socket address syntax"; }
  bool operator==(const AddressParseError&) const = default;
};

common::Result<SocketAddress, AddressParseError> parse_socket_address(std::string_view text);

}  // namespace kestrova_srv::web_api::models
