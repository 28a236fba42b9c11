#include "web_api/models/board_models.hpp"

#include "web_api/models/debug_form.hpp"
#include "web_api/models/json_body.hpp"
#include "web_api/models/json_text.hpp"
#include "web_api/models/openapi.hpp"

namespace kestrova_srv::web_api::models {

using nlohmann::ordered_json;

DataPackages DataPackages::from_raw(std::span<const std::vector<std::uint8_t>> raw) {
  DataPackages out;
  out.packages.reserve(raw.size());
  for (const auto& bytes : raw) out.packages.push_back(common::hex_encode(bytes));
  return out;
}

common::Result<std::vector<std::vector<std::uint8_t>>, common::HexError> DataPackages::to_bytes() const {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(packages.size());
  for (const std::string& package : packages) {
    auto bytes = common::hex_decode(package);
    if (!bytes) return common::Err{bytes.error()};
    out.push_back(std::move(*bytes));
  }
  return out;
}

common::Result<DataPackages, BodyRefusal> DataPackages::from_json(std::string_view body) {
  static constexpr BodyField kFields[] = {{"packages", BodyField::Kind::TextList}};
  auto values = read_json_body(body, BodyShape{"DataPackages", kFields});
  if (!values) return common::Err{std::move(values).error()};
  return DataPackages{std::get<std::vector<std::string>>(std::move((*values)[0]))};
}

ordered_json DataPackages::to_json() const {
  ordered_json list = ordered_json::array();
  for (const std::string& package : packages) list.push_back(json_text(package));
  return ordered_json{{"packages", std::move(list)}};
}

common::NamedSchema DataPackages::schema() {
  const openapi::FieldDoc fields[] = {
      {"packages", "Hex-encoded data packages", openapi::array_schema(openapi::text_schema()), true}};
  return {"DataPackages",
          openapi::object_schema("Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events.",
                                 fields)};
}

std::string DataPackages::debug() const { return DebugForm("DataPackages").field("packages", packages).str(); }

}  // namespace kestrova_srv::web_api::models
