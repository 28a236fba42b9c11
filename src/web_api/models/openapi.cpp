/*
 * Builds OpenAPI schema fragments as ordered JSON, so keys print in the order written here. Small
 * factories give scalar, array and reference schemas. params and object_schema turn one list of
 * FieldDoc entries into either query parameters or an object schema with its required list, so
 * both are built from the same field descriptions.
 */
#include "web_api/models/openapi.hpp"

#include "common/schema.hpp"

namespace kestrova_srv::web_api::models::openapi {

ordered_json text_schema() { return ordered_json{{"type", "string"}}; }

ordered_json word_schema() { return ordered_json{{"type", "integer"}, {"minimum", 0}}; }

ordered_json int32_schema() { return ordered_json{{"type", "integer"}, {"format", "int32"}, {"minimum", 0}}; }

ordered_json bool_schema() { return ordered_json{{"type", "boolean"}}; }

ordered_json array_schema(ordered_json items) { return ordered_json{{"type", "array"}, {"items", std::move(items)}}; }

ordered_json text_list_schema() { return array_schema(text_schema()); }

ordered_json all_of_ref(std::string_view schema_name) {
  return ordered_json{{"allOf", ordered_json::array({common::schema_ref(schema_name)})}};
}

ordered_json nullable(ordered_json schema) {
  // Works on its own by-value parameter and returns it with the flag added.
  schema["nullable"] = true;
  return schema;
}

std::vector<ordered_json> params(std::span<const FieldDoc> fields, std::string_view location) {
  std::vector<ordered_json> out;
  out.reserve(fields.size());
  for (const FieldDoc& field : fields) {
    out.push_back(ordered_json{{"name", field.name},
                               {"in", location},
                               {"description", field.description},
                               {"required", field.required},
                               {"schema", field.schema}});
  }
  return out;
}

ordered_json object_schema(std::string_view description, std::span<const FieldDoc> fields) {
  ordered_json required = ordered_json::array();
  ordered_json properties = ordered_json::object();
  for (const FieldDoc& field : fields) {
    if (field.required) required.push_back(field.name);
    ordered_json property = field.schema;
    // A property wrapped in allOf gets no description of its own, and an empty description is left
    // out rather than written as an empty string.
    if (!field.description.empty() && !property.contains("allOf")) property["description"] = field.description;
    // A repeated field name overwrites the earlier property, while required would list the name
    // twice.
    properties[std::string(field.name)] = std::move(property);
  }
  return common::object_schema(description, std::move(properties), common::RequiredRule::GivenOrNone,
                               std::move(required));
}

}  // namespace kestrova_srv::web_api::models::openapi
