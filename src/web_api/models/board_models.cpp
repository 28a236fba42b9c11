/*
 * Converts board packages between raw byte vectors and the hex-text record the routes exchange.
 * One field table drives body decoding, JSON output, schema and debug text. `from_raw` hex-encodes
 * each package in order, and `to_bytes` reverses it, stopping at the first text that fails to
 * decode.
 */
#include "web_api/models/board_models.hpp"

#include "web_api/models/field_table.hpp"

namespace kestrova_srv::web_api::models {

using nlohmann::ordered_json;

namespace {

// Every other member reads this one table, so changing the key "packages" or its description
// changes body decoding, output, schema and debug text together.
constexpr auto kPackagesFields = std::tuple{
    fields::field("packages", &DataPackages::packages, "Hex-encoded data packages", openapi::text_list_schema)};

}  // namespace

DataPackages DataPackages::from_raw(std::span<const std::vector<std::uint8_t>> raw) {
  DataPackages out;
  // Each input package gives exactly one text, so reserving `raw.size()` avoids regrowth. An empty
  // span gives an empty list.
  out.packages.reserve(raw.size());
  for (const auto& bytes : raw) out.packages.push_back(common::hex_encode(bytes));
  return out;
}

common::Result<std::vector<std::vector<std::uint8_t>>, common::HexError> DataPackages::to_bytes() const {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(packages.size());
  for (const std::string& package : packages) {
    auto bytes = common::hex_decode(package);
    // Packages already decoded are dropped, so the caller gets either every package's bytes or one
    // error. For example, ["0a0b", "zz", "01"] fails on "zz", and "01" is never read.
    if (!bytes) return common::Err{bytes.error()};
    out.push_back(std::move(*bytes));
  }
  return out;
}

common::Result<DataPackages, BodyRefusal> DataPackages::from_json(std::string_view body) {
  return fields::decode_body<DataPackages>(body, "DataPackages", kPackagesFields);
}

ordered_json DataPackages::to_json() const { return fields::to_json(*this, kPackagesFields); }

common::NamedSchema DataPackages::schema() {
  return {"DataPackages", fields::object_schema(
                              "Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events.",
                              kPackagesFields)};
}

std::string DataPackages::debug() const { return fields::debug("DataPackages", *this, kPackagesFields); }

}  // namespace kestrova_srv::web_api::models
