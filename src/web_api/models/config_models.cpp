#include "web_api/models/config_models.hpp"

#include "web_api/models/debug_form.hpp"
#include "web_api/models/openapi.hpp"
#include "web_api/models/query_decoder.hpp"

namespace kestrova_srv::web_api::models {

common::Result<DataFormatConfig, std::string> DataFormatConfig::from_query(std::string_view raw_query) {
  DataFormatConfig config;
  KESTROVA_TRY(QueryDecoder()
                 .text("model", config.model)
                 .text("events", config.events)
                 .text("answers", config.answers)
                 .decode(raw_query));
  return config;
}

std::vector<nlohmann::ordered_json> DataFormatConfig::into_params(std::string_view location) {
  const openapi::FieldDoc fields[] = {
      {"model", "Board model", openapi::text_schema(), true},
      {"events", "Hex-encoded stop word for events.", openapi::text_schema(), true},
      {"answers", "Hex-encoded stop word for answers.", openapi::text_schema(), true}};
  return openapi::params(fields, location);
}

common::Result<workers::packager::PackagerConfig, common::HexError> DataFormatConfig::parse() const {
  auto event_stop_word = common::hex_decode(events);
  if (!event_stop_word) return common::Err{event_stop_word.error()};
  auto answer_stop_word = common::hex_decode(answers);
  if (!answer_stop_word) return common::Err{answer_stop_word.error()};
  return workers::packager::PackagerConfig{model, std::move(*event_stop_word), std::move(*answer_stop_word)};
}

std::string DataFormatConfig::debug() const {
  return DebugForm("DataFormatConfig").field("model", model).field("events", events).field("answers", answers).str();
}

}  // namespace kestrova_srv::web_api::models
