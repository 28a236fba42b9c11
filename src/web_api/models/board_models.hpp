// Raw board traffic: commands, answers or events as hexadecimal texts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.hpp"
#include "common/result.hpp"
#include "common/schema.hpp"
#include "web_api/models/body_refusal.hpp"

namespace kestrova_srv::web_api::models {

struct DataPackages {
  std::vector<std::string> packages;

  static DataPackages from_raw(std::span<const std::vector<std::uint8_t>> raw);
  // The bytes of every package in order; the first package that is not
  // hexadecimal text is the failure.
  common::Result<std::vector<std::vector<std::uint8_t>>, common::HexError> to_bytes() const;

  static common::Result<DataPackages, BodyRefusal> from_json(std::string_view body);
  nlohmann::ordered_json to_json() const;
  static common::NamedSchema schema();
  std::string debug() const;
  bool operator==(const DataPackages&) const = default;
};

}  // namespace kestrova_srv::web_api::models
