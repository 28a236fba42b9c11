// An OpenAPI component schema with the name it is registered under.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kestrova_srv::connection {

struct NamedSchema {
  std::string name;
  nlohmann::ordered_json schema;
};

// "#/components/schemas/<name>"
nlohmann::ordered_json schema_ref(std::string_view name);

}  // namespace kestrova_srv::connection
