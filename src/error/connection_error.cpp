/*
 * Maps each connection error kind to its client-facing text and to its variant name.
 */
#include "error/connection_error.hpp"

namespace kestrova_srv::error {

std::string_view display(ConnectionError error) {
  switch (error) {
    case ConnectionError::ConnectionFailed:
      return "failed to connect";
    case ConnectionError::Disconnected:
      return "cannot communicate because the connection was dropped";
    case ConnectionError::ConfigurationFailed:
      return "failed to configure connection";
    case ConnectionError::Timeout:
      return "operation took too long";
    case ConnectionError::ListingFailed:
      return "failed to list devices";
    case ConnectionError::Unknown:
      return "some other error";
  }
  // Reached only for a value outside the enumerators, e.g. static_cast<ConnectionError>(9), which
  // reads as "some other error".
  return "some other error";
}

std::string_view debug_name(ConnectionError error) {
  switch (error) {
    case ConnectionError::ConnectionFailed:
      return "ConnectionFailed";
    case ConnectionError::Disconnected:
      return "Disconnected";
    case ConnectionError::ConfigurationFailed:
      return "ConfigurationFailed";
    case ConnectionError::Timeout:
      return "Timeout";
    case ConnectionError::ListingFailed:
      return "ListingFailed";
    case ConnectionError::Unknown:
      return "Unknown";
  }
  // The same fallback for the debug name of an out-of-range value.
  return "Unknown";
}

}  // namespace kestrova_srv::error
