// Building blocks of the OpenAPI descriptions of the models: field schemas, query
// parameters and object schemas, from one description of each field.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <vector>

namespace kestrova_srv::web_api::models::openapi {

using nlohmann::ordered_json;

ordered_json text_schema();
ordered_json word_schema();   // unsigned 64-bit: integer, minimum 0, no format
ordered_json int32_schema();  // unsigned 32- and 8-bit: integer, int32, minimum 0
ordered_json bool_schema();
ordered_json array_schema(ordered_json items);
ordered_json text_list_schema();  // an array of texts
// {"allOf": [reference]}: a field that holds another component schema.
ordered_json all_of_ref(std::string_view schema_name);
ordered_json nullable(ordered_json schema);

struct FieldDoc {
  std::string_view name;
  std::string_view description;  // "" for none
  ordered_json schema;           // nullable already for optional fields
  bool required;
};

// One query parameter per field, in field order.
std::vector<ordered_json> params(std::span<const FieldDoc> fields, std::string_view location);

// An object schema; a property that refers to another schema carries no description.
ordered_json object_schema(std::string_view description, std::span<const FieldDoc> fields);

}  // namespace kestrova_srv::web_api::models::openapi
