// The query of the packager configuration route: the board model and the two
// stop words as hexadecimal text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.hpp"
#include "common/result.hpp"
#include "workers/packager/packager_config.hpp"

namespace kestrova_srv::web_api::models {

struct DataFormatConfig {
  std::string model;
  std::string events;   // the event stop word
  std::string answers;  // the answer stop word

  static common::Result<DataFormatConfig, std::string> from_query(std::string_view raw_query);
  static std::vector<nlohmann::ordered_json> into_params(std::string_view location);
  // The packager configuration: the stop words decoded from hexadecimal, events
  // first (answers is not looked at when events fails); the model as it is.
  common::Result<workers::packager::PackagerConfig, common::HexError> parse() const;
  std::string debug() const;
  bool operator==(const DataFormatConfig&) const = default;
};

}  // namespace kestrova_srv::web_api::models
