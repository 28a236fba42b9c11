// Putting the OpenAPI document together from the operation records and the
// models' schemas.
#include <array>
#include <map>

#include "connection/connection_info.hpp"
#include "connection/device_list_entry.hpp"
#include "system/system_info.hpp"
#include "web_api/api.hpp"
#include "web_api/models/acquisition_models.hpp"
#include "web_api/models/board_models.hpp"
#include "web_api/models/connection_models.hpp"
#include "web_api/models/connection_replies.hpp"
#include "web_api/models/debug_info.hpp"
#include "web_api/version.hpp"

namespace kestrova_srv::web_api::api {

using nlohmann::ordered_json;

namespace {

// The title and description are fixed; only the version comes from elsewhere, from kVersion.
ordered_json info() {
  return ordered_json{
      {"title", "kestrova_srv"},
      {"description", "HTTP back end of the Orvanta acquisition boards: board links, raw commands and acquisitions."},
      {"contact", {{"name", "Orvanta hardware server maintainers"}, {"email", "hardware-server@orvanta.example"}}},
      {"license", {{"name", ""}}},
      {"version", kVersion}};
}

// Methods in the order a path item lists them; any other method after these.
int method_rank(std::string_view method) {
  // A method's index here is its rank, and paths_object keys each path's methods by rank, so they
  // come out in this order: "delete" ranks 3 and follows "put" at 2.
  constexpr std::array<std::string_view, 7> kOrder = {"get", "post", "put", "delete", "options", "head", "patch"};
  for (std::size_t i = 0; i < kOrder.size(); ++i)
    if (kOrder[i] == method) return static_cast<int>(i);
  // A method missing from the list, say "trace", ranks 7, after every listed method.
  return static_cast<int>(kOrder.size());
}

// Members without a value are left out, at every depth.
void drop_nulls(ordered_json& value) {
  // Arrays are only walked, so a null array element is kept; only null object members are erased.
  if (value.is_array()) {
    for (auto& element : value) drop_nulls(element);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end();) {
    // erase returns the iterator to the following member, so the loop advances by hand only when
    // nothing was erased; stepping past an erased member would use an invalidated iterator.
    if (it->is_null()) {
      it = value.erase(it);
      continue;
    }
    // A kept member is cleaned in turn; an object whose members were all null stays behind as {}.
    drop_nulls(*it);
    ++it;
  }
}

// ordered_json keeps insertion order, so the keys are ordered first through std::map, which
// compares std::string bytewise, and then inserted: {"b":1,"A":2} becomes {"A":2,"b":1} because
// 'A' sorts before 'b'. The map holds pointers into the unchanged `object`, so values are copied
// only once, into `out`.
ordered_json sorted_object(const ordered_json& object) {
  std::map<std::string, const ordered_json*> order;
  for (const auto& item : object.items()) order.emplace(item.key(), &item.value());
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : order) out[key] = *value;
  return out;
}

// The properties of this schema and of every schema inside it, in byte order.
void sort_schema(ordered_json& schema) {
  // Anything that is not an object, such as a boolean additionalProperties, is left as it is.
  if (!schema.is_object()) return;
  if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
    *it = sorted_object(*it);
    for (auto& property : *it) sort_schema(property);
  }
  // These keys hold a single nested schema, while the next three hold arrays of schemas.
  for (const char* key : {"items", "additionalProperties", "not"})
    if (auto it = schema.find(key); it != schema.end()) sort_schema(*it);
  for (const char* key : {"allOf", "oneOf", "anyOf"})
    if (auto it = schema.find(key); it != schema.end() && it->is_array())
      for (auto& member : *it) sort_schema(member);
}

// Request bodies and responses keep their schemas one level down, under "content" and then under
// each media type.
void sort_content_schemas(ordered_json& holder) {
  auto content = holder.find("content");
  if (content == holder.end() || !content->is_object()) return;
  for (auto& media : *content)
    if (auto schema = media.find("schema"); schema != media.end()) sort_schema(*schema);
}

// Only the schemas of parameters, the request body and responses are reordered; every other field
// keeps the order path_item gave it.
void sort_operation_schemas(ordered_json& operation) {
  if (auto parameters = operation.find("parameters"); parameters != operation.end())
    for (auto& parameter : *parameters)
      if (auto schema = parameter.find("schema"); schema != parameter.end()) sort_schema(*schema);
  if (auto body = operation.find("requestBody"); body != operation.end()) sort_content_schemas(*body);
  if (auto responses = operation.find("responses"); responses != operation.end())
    for (auto& response : *responses) sort_content_schemas(response);
}

ordered_json paths_object(std::span<const OperationRecord> operations) {
  // path -> method rank -> (method, operation); a later record replaces an earlier one.
  std::map<std::string, std::map<int, std::pair<std::string, ordered_json>>> paths;
  for (const auto& record : operations) {
    auto& methods = paths[record.path];
    // Each member of the path item is keyed by its method, which is what method_rank reads.
    ordered_json item = record.path_item(record.group);
    for (auto it = item.begin(); it != item.end(); ++it) {
      sort_operation_schemas(*it);
      // Keying by rank orders the methods, and a later record with the same path and method
      // overwrites the earlier entry.
      methods[method_rank(it.key())] = {it.key(), std::move(*it)};
    }
  }
  ordered_json out = ordered_json::object();
  // The outer std::map yields paths in byte order, so "/acq" comes before "/board/raw".
  for (auto& [path, methods] : paths) {
    ordered_json item = ordered_json::object();
    for (auto& [rank, entry] : methods) item[entry.first] = std::move(entry.second);
    out[path] = std::move(item);
  }
  return out;
}

// Each schema is copied before sorting, so the caller's span is left untouched; a name given twice
// keeps the later schema.
ordered_json schemas_object(std::span<const common::NamedSchema> schemas) {
  std::map<std::string, ordered_json> order;
  for (const auto& named : schemas) {
    ordered_json schema = named.schema;
    sort_schema(schema);
    order[named.name] = std::move(schema);
  }
  ordered_json out = ordered_json::object();
  for (auto& [name, schema] : order) out[name] = std::move(schema);
  return out;
}

}  // namespace

std::vector<common::NamedSchema> component_schemas() {
  auto snapshot = system::SystemInfo::schema();
  return {models::AcquisitionMetadata::schema(),
          models::OutputAcquisition::schema(),
          models::AcquisitionDetails::schema(),
          models::AllAcquisitionDetails::schema(),
          models::AcquisitionList::schema(),
          models::DataPackages::schema(),
          models::DeviceList::schema(),
          models::ConnectionInfoResponse::schema(),
          connection::DeviceListEntry::schema(),
          connection::ConnectionInfo::schema(),
          connection::UdpConnectionInfo::schema(),
          connection::SerialConnectionInfo::schema(),
          connection::D2xxConnectionInfo::schema(),
          connection::D3xxConnectionInfo::schema(),
          models::D2xxConfiguration::schema(),
          models::D3xxConfiguration::schema(),
          models::D2xxTimeouts::schema(),
          models::SystemInfo::schema(),
          common::NamedSchema{std::move(snapshot.name), std::move(snapshot.schema)}};
}

ordered_json openapi(std::span<const OperationRecord> operations, std::span<const common::NamedSchema> schemas) {
  ordered_json document{{"openapi", "3.0.3"},
                        {"info", info()},
                        {"paths", paths_object(operations)},
                        {"components", {{"schemas", schemas_object(schemas)}}}};
  // Nulls are dropped last, after sorting, and at every depth of the finished document.
  drop_nulls(document);
  return document;
}

}  // namespace kestrova_srv::web_api::api
