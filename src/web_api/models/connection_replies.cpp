#include "web_api/models/connection_replies.hpp"

#include <cctype>

#include "connection/connection.hpp"
#include "web_api/models/json_text.hpp"
#include "web_api/models/openapi.hpp"

namespace kestrova_srv::web_api::models {

using nlohmann::ordered_json;
using openapi::FieldDoc;

ordered_json DeviceList::to_json() const {
  ordered_json list = ordered_json::array();
  for (const auto& device : devices) list.push_back(repaired(device.serialize()));
  return ordered_json{{"devices", std::move(list)}};
}

common::NamedSchema DeviceList::schema() {
  const FieldDoc fields[] = {{"devices", "Vector of available devices.",
                              openapi::array_schema(common::schema_ref("DeviceListEntry")), true}};
  return {"DeviceList", openapi::object_schema("Schema for listing available devices.", fields)};
}

boost::asio::awaitable<connection::Result<ConnectionInfoResponse>> ConnectionInfoResponse::create(
    std::optional<connection::Connection> link) {
  if (!link) co_return ConnectionInfoResponse{};
  std::string kind(link->kind_name());
  for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto info = co_await connection::ConnectionInfo::from(*link);
  if (!info) co_return connection::fail(info.error());
  co_return ConnectionInfoResponse{true, std::move(kind), std::move(*info)};
}

ordered_json ConnectionInfoResponse::to_json() const {
  return ordered_json{{"connected", connected},
                      {"connection_type", json_text_or_null(connection_type)},
                      {"connection_info", connection_info ? repaired(connection_info->serialize()) : nullptr}};
}

common::NamedSchema ConnectionInfoResponse::schema() {
  const FieldDoc fields[] = {
      {"connected", "Indicates whether or not there is an open connection.", openapi::bool_schema(), true},
      {"connection_type",
       "Indicates the type of connection, if one exists.\n\nValues are `\"udp\"`, `\"serial\"`, and `\"d2xx\"`.",
       openapi::nullable(openapi::text_schema()), false},
      {"connection_info", "", openapi::nullable(openapi::all_of_ref("ConnectionInfo")), false}};
  return {"ConnectionInfoResponse",
          openapi::object_schema("Schema representing information about the current connection.", fields)};
}

}  // namespace kestrova_srv::web_api::models
