// The failure of a board link. Only the kind is kept: the operating-system error,
// driver status or library error behind it is dropped at the link layer.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrova_srv::error {

enum class ConnectionError : std::uint8_t {
  ConnectionFailed = 0,
  Disconnected = 1,
  ConfigurationFailed = 2,
  Timeout = 3,
  ListingFailed = 4,
  Unknown = 5,
};

// The one text of the error, as logged and shown to clients.
std::string_view display(ConnectionError error);

// The variant name, for debug forms.
std::string_view debug_name(ConnectionError error);

}  // namespace kestrova_srv::error
