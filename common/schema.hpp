// OpenAPI component schemas: the named schema every record publishes, references
// to it, and object schemas. Each published document keeps the `required` rule it
// was first served with, so the rule is chosen by every caller, never defaulted.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace common {

struct NamedSchema {
  std::string name;
  nlohmann::ordered_json schema;
};

// {"$ref": "#/components/schemas/<name>"}
nlohmann::ordered_json schema_ref(std::string_view name);

// Which property names an object schema lists under "required".
enum class RequiredRule {
  Given,        // the names passed, the list written even when empty
  GivenOrNone,  // the names passed, no "required" key when there are none
  NonNullable,  // every property not marked "nullable": true, the list written even when empty
};

// {"type": "object", "description"?, "required"?, "properties"} in this key order;
// an empty description is left out. `required` is read only by the Given rules.
nlohmann::ordered_json object_schema(std::string_view description, nlohmann::ordered_json properties, RequiredRule rule,
                                     nlohmann::ordered_json required = nlohmann::ordered_json::array());

}  // namespace common
