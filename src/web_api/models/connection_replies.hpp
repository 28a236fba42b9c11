// Replies of the connection routes: the attached devices and the open link.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/schema.hpp"
#include "connection/connection_info.hpp"
#include "connection/device_list_entry.hpp"
#include "connection/result.hpp"

namespace kestrova_srv::connection {
class Connection;
}

namespace kestrova_srv::web_api::models {

struct DeviceList {
  std::vector<kestrova_srv::connection::DeviceListEntry> devices;  // in the order given

  nlohmann::ordered_json to_json() const;
  static common::NamedSchema schema();
  bool operator==(const DeviceList&) const = default;
};

// Invariant: `connected` exactly when both other fields are present.
struct ConnectionInfoResponse {
  bool connected = false;
  std::optional<std::string> connection_type;  // "udp", "serial", "d2xx" or "d3xx"
  std::optional<kestrova_srv::connection::ConnectionInfo> connection_info;

  // No link gives "not connected" and cannot fail; otherwise the link's
  // description, whose failure is passed on unchanged.
  static boost::asio::awaitable<kestrova_srv::connection::Result<ConnectionInfoResponse>> create(
      std::optional<kestrova_srv::connection::Connection> link);

  nlohmann::ordered_json to_json() const;
  static common::NamedSchema schema();
  bool operator==(const ConnectionInfoResponse&) const = default;
};

}  // namespace kestrova_srv::web_api::models
