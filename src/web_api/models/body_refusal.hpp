// Why a request body could not be decoded into its record.
#pragma once

#include <string>

namespace kestrova_srv::web_api::models {

struct BodyRefusal {
  enum class Kind {
    Malformed,   // 400 "Failed to parse the request body as JSON: " + message
    DoesNotFit,  // 422 "Failed to deserialize the JSON body into the target type: " + message
  };
  Kind kind;
  std::string message;
};

}  // namespace kestrova_srv::web_api::models
