// One attached device that a board link could be opened to.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "common/schema.hpp"

namespace kestrova_srv::connection {

class Connection;
class SerialConnection;
class D2xxConnection;

struct DeviceListEntry {
  struct Serial {
    std::string port;
    bool operator==(const Serial&) const = default;
  };
  struct D2xx {
    std::string serial_number;
    std::optional<std::uint32_t> com_port;
    std::uint64_t index = 0;  // position in the ordered D2XX device list
    std::string description;
    bool operator==(const D2xx&) const = default;
  };
  struct D3xx {
    std::string serial_number;
    std::string description;
    bool operator==(const D3xx&) const = default;
  };

  std::variant<Serial, D2xx, D3xx> value;

  // The entry of the open link: a serial port or a D2XX device; none for the others.
  // Each takes its own copy, so the caller need not keep the link alive.
  static boost::asio::awaitable<std::optional<DeviceListEntry>> from_connection(Connection connection);
  static DeviceListEntry from_serial(const SerialConnection& serial);
  // Never fails: an unknown COM port stays absent, an unreadable description drops the entry.
  static boost::asio::awaitable<std::optional<DeviceListEntry>> from_d2xx(D2xxConnection d2xx);

  // {"Serial": {...}}, {"D2xx": {...}} or {"D3xx": {...}}
  nlohmann::ordered_json serialize() const;
  static common::NamedSchema schema();
  bool operator==(const DeviceListEntry&) const = default;
};

}  // namespace kestrova_srv::connection
