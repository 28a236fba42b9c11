/*
 * Builds OpenAPI JSON fragments. ordered_json keeps insertion order, so keys appear as inserted
 * and a derived required list follows the properties' order.
 */
#include "common/schema.hpp"

#include <utility>

namespace common {

using nlohmann::ordered_json;

namespace {

ordered_json non_nullable_names(const ordered_json& properties) {
  ordered_json names = ordered_json::array();
  for (const auto& item : properties.items()) {
    // A property without a "nullable" key counts as not nullable and is therefore required.
    if (!item.value().value("nullable", false)) names.push_back(item.key());
  }
  return names;
}

}  // namespace

ordered_json schema_ref(std::string_view name) {
  return ordered_json{{"$ref", "#/components/schemas/" + std::string(name)}};
}

ordered_json object_schema(std::string_view description, ordered_json properties, RequiredRule rule,
                           ordered_json required) {
  ordered_json schema{{"type", "object"}};
  if (!description.empty()) schema["description"] = description;
  if (rule == RequiredRule::NonNullable) required = non_nullable_names(properties);
  // The list is written unless the rule is GivenOrNone and the list is empty. NonNullable has
  // already replaced any list passed in. It is inserted before properties to keep the documented
  // key order.
  if (rule != RequiredRule::GivenOrNone || !required.empty()) schema["required"] = std::move(required);
  schema["properties"] = std::move(properties);
  return schema;
}

}  // namespace common
