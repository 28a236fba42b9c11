/*
 * Parses a numeric socket address without any name lookup. A leading bracket selects the IPv6 form
 * and anything else the IPv4 form. Both forms hand their port text to with_port, and every failure
 * collapses into the one AddressParseError.
 */
#include "web_api/models/socket_address.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "web_api/models/query_decoder.hpp"

namespace kestrova_srv::web_api::models {

namespace {

// Decimal digits only (no sign), at most `max`.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
  // The digit check refuses the "+" that parse_unsigned would accept, so "+80" is not a port.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto value = parse_unsigned(text, max);
  if (!value) return std::nullopt;
  return *value;
}

common::Result<SocketAddress, AddressParseError> with_port(boost::asio::ip::address address,
                                                           std::string_view port_text) {
  // A port above 65535 fails the range check in parse_unsigned; an empty port fails the digit
  // check.
  auto port = decimal(port_text, std::numeric_limits<std::uint16_t>::max());
  if (!port) return common::Err{AddressParseError{}};
  return SocketAddress{address, static_cast<std::uint16_t>(*port)};
}

common::Result<SocketAddress, AddressParseError> parse_v6(std::string_view text) {
  std::size_t close = text.find("]:");
  if (close == std::string_view::npos) return common::Err{AddressParseError{}};
  // For "[fe80::1%2]:4660", close is 10, inside is "fe80::1%2", the zone is 2 and the port text
  // starts at index 12.
  std::string_view inside = text.substr(1, close - 1);
  std::optional<std::uint64_t> zone;
  if (std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
    zone = decimal(inside.substr(percent + 1), std::numeric_limits<std::uint32_t>::max());
    if (!zone) return common::Err{AddressParseError{}};
    inside = inside.substr(0, percent);
  }
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address_v6(std::string(inside), error);
  if (error) return common::Err{AddressParseError{}};
  if (zone) address.scope_id(static_cast<std::uint32_t>(*zone));
  return with_port(address, text.substr(close + 2));
}

common::Result<SocketAddress, AddressParseError> parse_v4(std::string_view text) {
  // The last colon splits host from port, so a text with no colon, such as a bare IPv4 address, is
  // refused.
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return common::Err{AddressParseError{}};
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), error);
  if (error) return common::Err{AddressParseError{}};
  return with_port(address, text.substr(colon + 1));
}

}  // namespace

common::Result<SocketAddress, AddressParseError> parse_socket_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') return parse_v6(text);
  return parse_v4(text);
}

}  // namespace kestrova_srv::web_api::models
