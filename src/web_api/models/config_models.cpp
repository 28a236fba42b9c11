/*
 * Decodes the packager configuration query through a three-field table. The same table feeds
 * OpenAPI parameters and debug text, so all three stay in step. `parse` turns the record into a
 * `PackagerConfig` by hex-decoding both stop words.
 */
#include "web_api/models/config_models.hpp"

#include "web_api/models/field_table.hpp"

namespace kestrova_srv::web_api::models {

using fields::field;

namespace {

// The members are plain strings rather than optionals, so the record has no way to mark any of
// these keys as absent.
constexpr auto kDataFormatFields = std::tuple{
    field("model", &DataFormatConfig::model, "Board model", openapi::text_schema),
    field("events", &DataFormatConfig::events, "Hex-encoded stop word for events.", openapi::text_schema),
    field("answers", &DataFormatConfig::answers, "Hex-encoded stop word for answers.", openapi::text_schema)};

}  // namespace

common::Result<DataFormatConfig, std::string> DataFormatConfig::from_query(std::string_view raw_query) {
  return fields::decode_query<DataFormatConfig>(raw_query, kDataFormatFields);
}

std::vector<nlohmann::ordered_json> DataFormatConfig::into_params(std::string_view location) {
  return fields::params(kDataFormatFields, location);
}

common::Result<workers::packager::PackagerConfig, common::HexError> DataFormatConfig::parse() const {
  auto event_stop_word = common::hex_decode(events);
  if (!event_stop_word) return common::Err{event_stop_word.error()};
  auto answer_stop_word = common::hex_decode(answers);
  if (!answer_stop_word) return common::Err{answer_stop_word.error()};
  // The model text goes through unchecked. The two decoded byte vectors are moved, not copied,
  // into the configuration.
  return workers::packager::PackagerConfig{model, std::move(*event_stop_word), std::move(*answer_stop_word)};
}

std::string DataFormatConfig::debug() const { return fields::debug("DataFormatConfig", *this, kDataFormatFields); }

}  // namespace kestrova_srv::web_api::models
