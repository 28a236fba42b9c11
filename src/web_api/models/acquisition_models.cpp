#include "web_api/models/acquisition_models.hpp"

#include "web_api/models/debug_form.hpp"
#include "web_api/models/json_body.hpp"
#include "web_api/models/json_text.hpp"
#include "web_api/models/openapi.hpp"
#include "web_api/models/query_decoder.hpp"

namespace kestrova_srv::web_api::models {

using nlohmann::ordered_json;
using openapi::FieldDoc;

namespace {

constexpr std::string_view kAcquisitionNameText = "Name of an acquisition";
constexpr std::string_view kOutputNameText = "Name of the acquisition. If `None`, then there is no target.";

FieldDoc required_text(std::string_view name, std::string_view description) {
  return FieldDoc{name, description, openapi::text_schema(), true};
}

FieldDoc output_name_doc() {
  return FieldDoc{"name", kOutputNameText, openapi::nullable(openapi::text_schema()), false};
}

// The five selection flags that both show queries carry, in field order.
std::vector<FieldDoc> selection_docs() {
  auto flag = [](std::string_view name, std::string_view description) {
    return FieldDoc{name, description, openapi::nullable(openapi::word_schema()), false};
  };
  return {flag("path", "Whether to include the acquisition path"),
          flag("metadata", "Whether to include the acquisition metadata"),
          flag("len", "Whether to include the acquisition length"),
          flag("chunk_count", "Whether to include the acquisition chunk count"),
          flag("total_size", "Whether to include the acquisition total size")};
}

template <class Selection>
QueryDecoder& selection_fields(QueryDecoder& decoder, Selection& s) {
  return decoder.number("path", s.path)
      .number("metadata", s.metadata)
      .number("len", s.len)
      .number("chunk_count", s.chunk_count)
      .number("total_size", s.total_size);
}

template <class Selection>
DebugForm& selection_fields(DebugForm& form, const Selection& s) {
  return form.field("path", s.path)
      .field("metadata", s.metadata)
      .field("len", s.len)
      .field("chunk_count", s.chunk_count)
      .field("total_size", s.total_size);
}

}  // namespace

// AcquisitionName

common::Result<AcquisitionName, std::string> AcquisitionName::from_query(std::string_view raw_query) {
  AcquisitionName query;
  KESTROVA_TRY(QueryDecoder().text("name", query.name).decode(raw_query));
  return query;
}

std::vector<ordered_json> AcquisitionName::into_params(std::string_view location) {
  const FieldDoc fields[] = {required_text("name", kAcquisitionNameText)};
  return openapi::params(fields, location);
}

std::string AcquisitionName::debug() const { return DebugForm("AcquisitionName").field("name", name).str(); }

// AcquisitionMetadata

common::Result<AcquisitionMetadata, BodyRefusal> AcquisitionMetadata::from_json(std::string_view body) {
  static constexpr BodyField kFields[] = {{"metadata", BodyField::Kind::Text}};
  auto values = read_json_body(body, BodyShape{"AcquisitionMetadata", kFields});
  if (!values) return common::Err{std::move(values).error()};
  return AcquisitionMetadata{std::get<std::string>(std::move((*values)[0]))};
}

common::NamedSchema AcquisitionMetadata::schema() {
  const FieldDoc fields[] = {
      required_text("metadata", "Metadata for an acquisition, expected to be YAML-encoded.")};
  return {"AcquisitionMetadata", openapi::object_schema("Schema for acquisition metadata.", fields)};
}

std::string AcquisitionMetadata::debug() const {
  return DebugForm("AcquisitionMetadata").field("metadata", metadata).str();
}

// OutputAcquisition

common::Result<OutputAcquisition, std::string> OutputAcquisition::from_query(std::string_view raw_query) {
  OutputAcquisition query;
  KESTROVA_TRY(QueryDecoder().text("name", query.name).decode(raw_query));
  return query;
}

std::vector<ordered_json> OutputAcquisition::into_params(std::string_view location) {
  const FieldDoc fields[] = {output_name_doc()};
  return openapi::params(fields, location);
}

std::string OutputAcquisition::debug() const { return DebugForm("OutputAcquisition").field("name", name).str(); }

ordered_json OutputAcquisition::to_json() const { return ordered_json{{"name", json_text_or_null(name)}}; }

common::NamedSchema OutputAcquisition::schema() {
  const FieldDoc fields[] = {output_name_doc()};
  return {"OutputAcquisition",
          openapi::object_schema("Schema/parameter model representing a target acquisition.", fields)};
}

// AcquisitionShowParams

common::Result<AcquisitionShowParams, std::string> AcquisitionShowParams::from_query(std::string_view raw_query) {
  AcquisitionShowParams query;
  QueryDecoder decoder;
  KESTROVA_TRY(selection_fields(decoder.text("name", query.name), query).decode(raw_query));
  return query;
}

std::vector<ordered_json> AcquisitionShowParams::into_params(std::string_view location) {
  std::vector<FieldDoc> fields = selection_docs();
  fields.insert(fields.begin(), required_text("name", kAcquisitionNameText));
  return openapi::params(fields, location);
}

std::string AcquisitionShowParams::debug() const {
  DebugForm form("AcquisitionShowParams");
  return selection_fields(form.field("name", name), *this).str();
}

// AcquisitionShowAllParams

common::Result<AcquisitionShowAllParams, std::string> AcquisitionShowAllParams::from_query(
    std::string_view raw_query) {
  AcquisitionShowAllParams query;
  QueryDecoder decoder;
  KESTROVA_TRY(selection_fields(decoder, query).decode(raw_query));
  return query;
}

std::vector<ordered_json> AcquisitionShowAllParams::into_params(std::string_view location) {
  return openapi::params(selection_docs(), location);
}

std::string AcquisitionShowAllParams::debug() const {
  DebugForm form("AcquisitionShowAllParams");
  return selection_fields(form, *this).str();
}

// EventLocator

common::Result<EventLocator, std::string> EventLocator::from_query(std::string_view raw_query) {
  EventLocator query;
  KESTROVA_TRY(QueryDecoder().text("acquisition", query.acquisition).number("index", query.index).decode(raw_query));
  return query;
}

std::vector<ordered_json> EventLocator::into_params(std::string_view location) {
  const FieldDoc fields[] = {
      required_text("acquisition", "Name of the acquisition."),
      FieldDoc{"index", "Index of the event within the acquisition.", openapi::word_schema(), true}};
  return openapi::params(fields, location);
}

std::string EventLocator::debug() const {
  return DebugForm("EventLocator").field("acquisition", acquisition).field("index", index).str();
}

// MiscDataLocator

common::Result<MiscDataLocator, std::string> MiscDataLocator::from_query(std::string_view raw_query) {
  MiscDataLocator query;
  KESTROVA_TRY(QueryDecoder().text("acquisition", query.acquisition).text("type", query.type_name).decode(raw_query));
  return query;
}

std::vector<ordered_json> MiscDataLocator::into_params(std::string_view location) {
  const FieldDoc fields[] = {required_text("acquisition", "Name of the acquisition."),
                             required_text("type", "Name of the misc data type")};
  return openapi::params(fields, location);
}

std::string MiscDataLocator::debug() const {
  return DebugForm("MiscDataLocator").field("acquisition", acquisition).field("type_name", type_name).str();
}

// AcquisitionMoveRequest

common::Result<AcquisitionMoveRequest, std::string> AcquisitionMoveRequest::from_query(std::string_view raw_query) {
  AcquisitionMoveRequest query;
  KESTROVA_TRY(
      QueryDecoder().text("source_name", query.source_name).text("dest_name", query.dest_name).decode(raw_query));
  return query;
}

std::vector<ordered_json> AcquisitionMoveRequest::into_params(std::string_view location) {
  const FieldDoc fields[] = {required_text("source_name", "Name of the source acquisition"),
                             required_text("dest_name", "Name of the destination acquisition")};
  return openapi::params(fields, location);
}

std::string AcquisitionMoveRequest::debug() const {
  return DebugForm("AcquisitionMoveRequest").field("source_name", source_name).field("dest_name", dest_name).str();
}

// AcquisitionDetails

ordered_json AcquisitionDetails::to_json() const {
  return ordered_json{{"path", json_text_or_null(path)},
                      {"metadata", json_text_or_null(metadata)},
                      {"len", json_number_or_null(len)},
                      {"chunk_count", json_number_or_null(chunk_count)},
                      {"total_size", json_number_or_null(total_size)}};
}

common::NamedSchema AcquisitionDetails::schema() {
  auto text = openapi::nullable(openapi::text_schema());
  auto word = openapi::nullable(openapi::word_schema());
  const FieldDoc fields[] = {{"path", "", text, false},
                             {"metadata", "", text, false},
                             {"len", "", word, false},
                             {"chunk_count", "", word, false},
                             {"total_size", "", word, false}};
  return {"AcquisitionDetails", openapi::object_schema("Schema for information regarding an acquisition.", fields)};
}

// AllAcquisitionDetails

ordered_json AllAcquisitionDetails::to_json() const {
  ordered_json out = ordered_json::object();
  for (const auto& [name, entry] : details) out[valid_utf8(name)] = entry.to_json();
  return out;
}

common::NamedSchema AllAcquisitionDetails::schema() {
  ordered_json map{{"type", "object"}, {"additionalProperties", common::schema_ref("AcquisitionDetails")}};
  return {"AllAcquisitionDetails",
          ordered_json{{"allOf", ordered_json::array({std::move(map), ordered_json{{"type", "object"}}})},
                       {"description", "Schema for information about all acquisitions."}}};
}

// AcquisitionList

ordered_json AcquisitionList::to_json() const {
  ordered_json names = ordered_json::array();
  for (const std::string& name : acquisitions) names.push_back(json_text(name));
  return ordered_json{{"acquisitions", std::move(names)}};
}

common::NamedSchema AcquisitionList::schema() {
  const FieldDoc fields[] = {{"acquisitions", "Names of available acquisitions in the root directory of the server.",
                              openapi::array_schema(openapi::text_schema()), true}};
  return {"AcquisitionList", openapi::object_schema("Schema for listing acquisition names.", fields)};
}

}  // namespace kestrova_srv::web_api::models
