// An OpenAPI component schema with the name it is registered under.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kestrova_srv::system {

struct NamedSchema {
  std::string name;
  nlohmann::ordered_json schema;
};

}  // namespace kestrova_srv::system
