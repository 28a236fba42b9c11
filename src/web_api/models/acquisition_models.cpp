/*
 * Describes each acquisition model's wire form once, as a tuple of field descriptors pairing a key
 * with a member pointer, a description and a schema. Each method hands its tuple to one generic
 * helper in fields: decode_query, decode_body, params, to_json, object_schema or debug. Editing a
 * tuple therefore changes its type's parsing, output, schema and debug text together.
 * AllAcquisitionDetails is built by hand instead, as a JSON object keyed by acquisition name.
 */
#include "web_api/models/acquisition_models.hpp"

#include "web_api/models/field_table.hpp"
#include "web_api/models/json_text.hpp"
#include "web_api/models/openapi.hpp"

namespace kestrova_srv::web_api::models {

using fields::field;
using nlohmann::ordered_json;

namespace {

// Shared by AcquisitionName and AcquisitionShowParams, so their name fields carry the same
// description.
constexpr std::string_view kAcquisitionNameText = "Name of an acquisition";

// Templated on the model type so the descriptor's member pointer is typed for it; only
// OutputAcquisition instantiates it here.
template <class R>
constexpr auto output_name_field() {
  return field("name", &R::name, "Name of the acquisition. If `None`, then there is no target.", openapi::text_schema);
}

// The five selection flags that both show queries carry, in field order.
template <class Selection>
constexpr auto selection_fields() {
  // Returned as a tuple so kShowFields can splice it after its own name field with tuple_cat,
  // while kShowAllFields takes it as is. Both types thus share keys, descriptions and schemas.
  return std::tuple{
      field("path", &Selection::path, "Whether to include the acquisition path", openapi::word_schema),
      field("metadata", &Selection::metadata, "Whether to include the acquisition metadata", openapi::word_schema),
      field("len", &Selection::len, "Whether to include the acquisition length", openapi::word_schema),
      field("chunk_count", &Selection::chunk_count, "Whether to include the acquisition chunk count",
            openapi::word_schema),
      field("total_size", &Selection::total_size, "Whether to include the acquisition total size",
            openapi::word_schema)};
}

// A single descriptor, read by AcquisitionName's from_query, into_params and debug.
constexpr auto kNameFields =
    std::tuple{field("name", &AcquisitionName::name, kAcquisitionNameText, openapi::text_schema)};

// Used by decode_body, object_schema and debug; no query or params helper takes it.
constexpr auto kMetadataFields =
    std::tuple{field("metadata", &AcquisitionMetadata::metadata,
                     "Metadata for an acquisition, expected to be YAML-encoded.", openapi::text_schema)};

// OutputAcquisition is described by name alone, and that one field serves both its query form and
// its JSON output.
constexpr auto kOutputFields = std::tuple{output_name_field<OutputAcquisition>()};

// Name first, then the five flags, in one flat tuple of six descriptors.
constexpr auto kShowFields =
    std::tuple_cat(std::tuple{field("name", &AcquisitionShowParams::name, kAcquisitionNameText, openapi::text_schema)},
                   selection_fields<AcquisitionShowParams>());

// The five flags alone, without a name field, for AcquisitionShowAllParams.
constexpr auto kShowAllFields = selection_fields<AcquisitionShowAllParams>();

constexpr auto kEventFields = std::tuple{
    field("acquisition", &EventLocator::acquisition, "Name of the acquisition.", openapi::text_schema),
    field("index", &EventLocator::index, "Index of the event within the acquisition.", openapi::word_schema)};

// The only descriptor in this file adjusted after it is made, through keyed with "type".
constexpr auto kMiscDataFields = std::tuple{
    field("acquisition", &MiscDataLocator::acquisition, "Name of the acquisition.", openapi::text_schema),
    field("type_name", &MiscDataLocator::type_name, "Name of the misc data type", openapi::text_schema).keyed("type")};

// Descriptions are empty throughout, since only to_json and the AcquisitionDetails schema use
// these descriptors.
constexpr auto kDetailsFields =
    std::tuple{field("path", &AcquisitionDetails::path, "", openapi::text_schema),
               field("metadata", &AcquisitionDetails::metadata, "", openapi::text_schema),
               field("len", &AcquisitionDetails::len, "", openapi::word_schema),
               field("chunk_count", &AcquisitionDetails::chunk_count, "", openapi::word_schema),
               field("total_size", &AcquisitionDetails::total_size, "", openapi::word_schema)};

// The one list-valued field here, hence text_list_schema rather than text_schema.
constexpr auto kListFields = std::tuple{field("acquisitions", &AcquisitionList::acquisitions,
                                              "Names of available acquisitions in the root directory of the server.",
                                              openapi::text_list_schema)};

// AcquisitionMoveRequest is decoded from the query, like the locators, not from a body.
constexpr auto kMoveFields = std::tuple{
    field("source_name", &AcquisitionMoveRequest::source_name, "Name of the source acquisition", openapi::text_schema),
    field("dest_name", &AcquisitionMoveRequest::dest_name, "Name of the destination acquisition",
          openapi::text_schema)};

}  // namespace

// AcquisitionName

common::Result<AcquisitionName, std::string> AcquisitionName::from_query(std::string_view raw_query) {
  // Errors come back as a string, unlike from_json below, which returns a BodyRefusal.
  return fields::decode_query<AcquisitionName>(raw_query, kNameFields);
}

// location is handed to params unchanged; the tuple decides which parameters appear.
std::vector<ordered_json> AcquisitionName::into_params(std::string_view location) {
  return fields::params(kNameFields, location);
}

// The label is a literal spelled again for each type, so renaming a type does not change it.
std::string AcquisitionName::debug() const { return fields::debug("AcquisitionName", *this, kNameFields); }

// AcquisitionMetadata

common::Result<AcquisitionMetadata, BodyRefusal> AcquisitionMetadata::from_json(std::string_view body) {
  // The name passed to decode_body is the same text as the schema's name below.
  return fields::decode_body<AcquisitionMetadata>(body, "AcquisitionMetadata", kMetadataFields);
}

common::NamedSchema AcquisitionMetadata::schema() {
  return {"AcquisitionMetadata", fields::object_schema("Schema for acquisition metadata.", kMetadataFields)};
}

std::string AcquisitionMetadata::debug() const { return fields::debug("AcquisitionMetadata", *this, kMetadataFields); }

// OutputAcquisition

common::Result<OutputAcquisition, std::string> OutputAcquisition::from_query(std::string_view raw_query) {
  // Decodes the same single name descriptor that to_json writes, so a value read from a query is
  // written back under the same key.
  return fields::decode_query<OutputAcquisition>(raw_query, kOutputFields);
}

std::vector<ordered_json> OutputAcquisition::into_params(std::string_view location) {
  return fields::params(kOutputFields, location);
}

std::string OutputAcquisition::debug() const { return fields::debug("OutputAcquisition", *this, kOutputFields); }

ordered_json OutputAcquisition::to_json() const { return fields::to_json(*this, kOutputFields); }

// Its description names it both a schema and a parameter model, matching its use by into_params
// and schema alike.
common::NamedSchema OutputAcquisition::schema() {
  return {"OutputAcquisition",
          fields::object_schema("Schema/parameter model representing a target acquisition.", kOutputFields)};
}

// AcquisitionShowParams

common::Result<AcquisitionShowParams, std::string> AcquisitionShowParams::from_query(std::string_view raw_query) {
  return fields::decode_query<AcquisitionShowParams>(raw_query, kShowFields);
}

std::vector<ordered_json> AcquisitionShowParams::into_params(std::string_view location) {
  return fields::params(kShowFields, location);
}

std::string AcquisitionShowParams::debug() const { return fields::debug("AcquisitionShowParams", *this, kShowFields); }

// AcquisitionShowAllParams

common::Result<AcquisitionShowAllParams, std::string> AcquisitionShowAllParams::from_query(std::string_view raw_query) {
  return fields::decode_query<AcquisitionShowAllParams>(raw_query, kShowAllFields);
}

std::vector<ordered_json> AcquisitionShowAllParams::into_params(std::string_view location) {
  return fields::params(kShowAllFields, location);
}

std::string AcquisitionShowAllParams::debug() const {
  return fields::debug("AcquisitionShowAllParams", *this, kShowAllFields);
}

// EventLocator

common::Result<EventLocator, std::string> EventLocator::from_query(std::string_view raw_query) {
  // Both acquisition and index come from the query; index uses word_schema, like the flags and
  // counts.
  return fields::decode_query<EventLocator>(raw_query, kEventFields);
}

std::vector<ordered_json> EventLocator::into_params(std::string_view location) {
  return fields::params(kEventFields, location);
}

std::string EventLocator::debug() const { return fields::debug("EventLocator", *this, kEventFields); }

// MiscDataLocator

common::Result<MiscDataLocator, std::string> MiscDataLocator::from_query(std::string_view raw_query) {
  // type_name is decoded through the keyed descriptor, so it is looked up under whatever key keyed
  // set.
  return fields::decode_query<MiscDataLocator>(raw_query, kMiscDataFields);
}

std::vector<ordered_json> MiscDataLocator::into_params(std::string_view location) {
  return fields::params(kMiscDataFields, location);
}

std::string MiscDataLocator::debug() const { return fields::debug("MiscDataLocator", *this, kMiscDataFields); }

// AcquisitionMoveRequest

common::Result<AcquisitionMoveRequest, std::string> AcquisitionMoveRequest::from_query(std::string_view raw_query) {
  return fields::decode_query<AcquisitionMoveRequest>(raw_query, kMoveFields);
}

std::vector<ordered_json> AcquisitionMoveRequest::into_params(std::string_view location) {
  return fields::params(kMoveFields, location);
}

std::string AcquisitionMoveRequest::debug() const {
  return fields::debug("AcquisitionMoveRequest", *this, kMoveFields);
}

// AcquisitionDetails

ordered_json AcquisitionDetails::to_json() const { return fields::to_json(*this, kDetailsFields); }

// The name "AcquisitionDetails" is what AllAcquisitionDetails::schema refers to through
// schema_ref, so the two must change together.
common::NamedSchema AcquisitionDetails::schema() {
  return {"AcquisitionDetails",
          fields::object_schema("Schema for information regarding an acquisition.", kDetailsFields)};
}

// AllAcquisitionDetails

ordered_json AllAcquisitionDetails::to_json() const {
  // Starting from an empty object makes an empty details map serialise as {} rather than null.
  ordered_json out = ordered_json::object();
  // ordered_json keeps insertion order, so keys come out in the iteration order of details.
  for (const auto& [name, entry] : details) out[valid_utf8(name)] = entry.to_json();
  return out;
}

common::NamedSchema AllAcquisitionDetails::schema() {
  // Every property, whatever its key, must be an AcquisitionDetails object.
  ordered_json map{{"type", "object"}, {"additionalProperties", common::schema_ref("AcquisitionDetails")}};
  // The map schema is combined through allOf with a bare object schema, and the description sits
  // on the outer object.
  return {"AllAcquisitionDetails",
          ordered_json{{"allOf", ordered_json::array({std::move(map), ordered_json{{"type", "object"}}})},
                       {"description", "Schema for information about all acquisitions."}}};
}

// AcquisitionList

ordered_json AcquisitionList::to_json() const { return fields::to_json(*this, kListFields); }

common::NamedSchema AcquisitionList::schema() {
  return {"AcquisitionList", fields::object_schema("Schema for listing acquisition names.", kListFields)};
}

}  // namespace kestrova_srv::web_api::models
