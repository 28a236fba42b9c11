// Reads a JSON request body into the text fields of a record: either an object
// with the fields' keys (other keys skipped, whatever they hold) or an array of
// the field values in field order. The first fault in reading order wins.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "web_api/models/body_refusal.hpp"

namespace kestrova_srv::web_api::models {

struct BodyField {
  enum class Kind { Text, TextList };
  std::string_view key;
  Kind kind;
};

struct BodyShape {
  std::string_view record;  // the name that messages give, e.g. "AcquisitionMetadata"
  std::span<const BodyField> fields;
};

using BodyValue = std::variant<std::string, std::vector<std::string>>;

// The values in field order: std::string for Text, std::vector<std::string> for TextList.
common::Result<std::vector<BodyValue>, BodyRefusal> read_json_body(std::string_view body, const BodyShape& shape);

}  // namespace kestrova_srv::web_api::models
