/*
 * Builds the replies of the connection routes. Each reply's field table produces both its JSON and
 * its schema. `ConnectionInfoResponse::create` is a coroutine: with no link it returns the default
 * not-connected reply. Otherwise it lowercases the link's kind name and awaits the link's
 * `ConnectionInfo`, failing only when that fails.
 */
#include "web_api/models/connection_replies.hpp"

#include <cctype>

#include "connection/connection.hpp"
#include "web_api/models/field_table.hpp"

namespace kestrova_srv::web_api::models {

using fields::field;
using nlohmann::ordered_json;

namespace {

// Each device entry refers to the schema "DeviceListEntry" by name, so that schema has to be
// registered under exactly this name.
ordered_json device_list_schema() { return openapi::array_schema(common::schema_ref("DeviceListEntry")); }
// `connection_info` is described by a reference to the named "ConnectionInfo" schema instead of an
// inline copy.
ordered_json connection_info_ref() { return openapi::all_of_ref("ConnectionInfo"); }

constexpr auto kDeviceListFields =
    std::tuple{field("devices", &DeviceList::devices, "Vector of available devices.", device_list_schema)};

constexpr auto kConnectionInfoFields = std::tuple{
    field("connected", &ConnectionInfoResponse::connected, "Indicates whether or not there is an open connection.",
          openapi::bool_schema),
    field("connection_type", &ConnectionInfoResponse::connection_type,
          "Indicates the type of connection, if one exists.\n\nValues are `\"udp\"`, `\"serial\"`, and `\"d2xx\"`.",
          openapi::text_schema),
    field("connection_info", &ConnectionInfoResponse::connection_info, "", connection_info_ref)};

}  // namespace

ordered_json DeviceList::to_json() const { return fields::to_json(*this, kDeviceListFields); }

common::NamedSchema DeviceList::schema() {
  return {"DeviceList", fields::object_schema("Schema for listing available devices.", kDeviceListFields)};
}

boost::asio::awaitable<connection::Result<ConnectionInfoResponse>> ConnectionInfoResponse::create(
    std::optional<connection::Connection> link) {
  // The default value has `connected` false and both optionals empty, which keeps the invariant
  // the header states.
  if (!link) co_return ConnectionInfoResponse{};
  std::string kind(link->kind_name());
  // The cast to `unsigned char` keeps `tolower` defined for bytes above 127. Letters are mapped to
  // lower case, so a kind name such as "Serial" would become "serial".
  for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto info = co_await connection::ConnectionInfo::from(*link);
  // On failure no partial reply is built; the error from `ConnectionInfo::from` is returned as it
  // is.
  if (!info) co_return connection::fail(info.error());
  co_return ConnectionInfoResponse{true, std::move(kind), std::move(*info)};
}

ordered_json ConnectionInfoResponse::to_json() const { return fields::to_json(*this, kConnectionInfoFields); }

common::NamedSchema ConnectionInfoResponse::schema() {
  return {
      "ConnectionInfoResponse",
      fields::object_schema("Schema representing information about the current connection.", kConnectionInfoFields)};
}

}  // namespace kestrova_srv::web_api::models
