/*
 * Builds the OpenAPI JSON of one operation. path_item wraps the operation object under its
 * lowercased method name, with the operation's route group as its only tag. Its responses become
 * an object keyed by status, and each entry carries a JSON content block only when it names a
 * schema. json_request_body and the responses share one "application/json" schema-reference shape.
 */
#include "web_api/operation.hpp"

#include <algorithm>
#include <cctype>

#include "common/schema.hpp"

namespace kestrova_srv::web_api {

using nlohmann::ordered_json;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127, which a plain char
  // could pass as negative.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

ordered_json json_content(std::string_view schema_name) {
  return ordered_json{{"application/json", {{"schema", common::schema_ref(schema_name)}}}};
}

ordered_json responses_object(const std::vector<ResponseDoc>& responses) {
  ordered_json object = ordered_json::object();
  for (const auto& response : responses) {
    ordered_json entry{{"description", response.description}};
    // An empty schema name leaves out "content", as for a reply with an empty body.
    if (!response.schema.empty()) entry["content"] = json_content(response.schema);
    // OpenAPI keys responses by status text, so 503 becomes "503". A status listed twice keeps the
    // later entry, in the first entry's place.
    object[std::to_string(response.status)] = std::move(entry);
  }
  return object;
}

}  // namespace

ResponseDoc out_of_resources_reply() {
  return {503, "Out of file descriptors or memory; the same request may succeed later"};
}

std::string_view route_group(std::string_view target) {
  auto at = target.rfind("::");
  // For "kestrova_srv::web_api::board", rfind finds the last "::" and skipping its two characters
  // gives "board". A target without "::" is returned whole.
  return at == std::string_view::npos ? target : target.substr(at + 2);
}

ordered_json json_request_body(std::string_view schema_name) {
  return ordered_json{{"content", json_content(schema_name)}, {"required", true}};
}

ordered_json OperationRecord::path_item(std::string_view tag) const {
  ordered_json operation = ordered_json::object();
  operation["tags"] = ordered_json::array({std::string(tag)});
  if (!summary.empty()) operation["summary"] = summary;
  if (!description.empty()) operation["description"] = description;
  operation["operationId"] = operation_id;
  if (!parameters.empty()) operation["parameters"] = parameters;
  if (request_body) operation["requestBody"] = *request_body;
  operation["responses"] = responses_object(responses);
  // OpenAPI path items key their operations by method in lowercase.
  return ordered_json{{lower(http::method_name(method)), std::move(operation)}};
}

}  // namespace kestrova_srv::web_api
