// The documentation record of one API operation, which the OpenAPI document
// collects: where and how it is served, its texts, parameters, request body and
// responses. The document builder tags it with its route group.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web_api/http/message.hpp"

namespace kestrova_srv::web_api {

struct ResponseDoc {
  std::uint16_t status = 200;
  std::string description{};
  std::string schema{};  // name of a component schema sent as JSON; empty: no content
};

// The 503 of a route that opens files or directories on a client's behalf:
// the descriptors clients may hold are spent, or the process could open
// nothing more.
ResponseDoc out_of_resources_reply();

// What a route declares about itself; the rest comes from its handler's inputs.
struct OperationDoc {
  std::string summary{};
  std::string description{};  // paragraphs separated by an empty line
  std::vector<ResponseDoc> responses{};
  // Only where the documentation differs from where the router serves.
  std::optional<std::string> path{};
  std::optional<http::Method> method{};
  // A request body that the inputs do not imply (a JSON body record implies its own).
  std::optional<nlohmann::ordered_json> request_body{};
};

struct OperationRecord {
  std::string group;  // the route group, from the handler module: "acquisition", "board", ...
  std::string path;   // the documented path
  http::Method method = http::Method::Get;
  std::string operation_id;
  std::string summary;
  std::string description;
  std::vector<nlohmann::ordered_json> parameters;
  std::optional<nlohmann::ordered_json> request_body;
  std::vector<ResponseDoc> responses;

  // {"<method>": operation} with `tag` as the operation's one tag.
  nlohmann::ordered_json path_item(std::string_view tag) const;
};

// The route group of a handler module's log target: its last part
// ("kestrova_srv::web_api::board" gives "board").
std::string_view route_group(std::string_view target);

// A required JSON request body whose schema is the named component.
nlohmann::ordered_json json_request_body(std::string_view schema_name);

}  // namespace kestrova_srv::web_api
