/*
 * Checks the OpenAPI fragments that the model types produce: into_params turns a model's fields
 * into parameter objects for a given location, and schema() returns a NamedSchema that pairs a
 * component name with its JSON schema. Expected texts are compared through ordered_json::dump, so
 * key order, spelling and description wording all count, not only content. Several checks compare
 * one type's output with another's to pin down which models share field definitions, for example
 * the show-all parameters being the show parameters without the name.
 */
#include <gtest/gtest.h>

#include "web_api/models/acquisition_models.hpp"
#include "web_api/models/board_models.hpp"
#include "web_api/models/config_models.hpp"
#include "web_api/models/connection_models.hpp"
#include "web_api/models/connection_replies.hpp"

namespace kestrova_srv::web_api::models {
namespace openapi_test {

using nlohmann::ordered_json;

// Collects the name of each parameter in order, so a test can check a model's field order without
// comparing whole objects; each entry is expected to carry a string name.
std::vector<std::string> names(const std::vector<ordered_json>& params) {
  std::vector<std::string> out;
  for (const auto& p : params) out.push_back(p["name"]);
  return out;
}

// Optional fields come out with required false and nullable true in their schema, while required
// ones carry only a type; unsigned counts add minimum 0.
TEST(OpenApiTest, QueryParameters) {
  auto show = AcquisitionShowParams::into_params("query");
  EXPECT_EQ(names(show), (std::vector<std::string>{"name", "path", "metadata", "len", "chunk_count", "total_size"}));
  // The location passed to into_params is copied into each object's in key, and the keys always
  // come in the order name, in, description, required, schema.
  EXPECT_EQ(show[0].dump(), R"({"name":"name","in":"query","description":"Name of an acquisition","required":true,)"
                            R"("schema":{"type":"string"}})");
  EXPECT_EQ(show[4].dump(),
            R"({"name":"chunk_count","in":"query","description":"Whether to include the acquisition chunk count",)"
            R"("required":false,"schema":{"type":"integer","minimum":0,"nullable":true}})");
  auto show_all = AcquisitionShowAllParams::into_params("query");
  // The show-all parameters are exactly the show parameters after the first, so removing or
  // reordering a shared field breaks both checks at once.
  EXPECT_EQ(std::vector<ordered_json>(show.begin() + 1, show.end()), show_all);

  // AcquisitionName's single parameter must equal the show parameters' first entry, description
  // included.
  EXPECT_EQ(AcquisitionName::into_params("query"), std::vector<ordered_json>{show[0]});
  // An optional string becomes a nullable string schema whose parameter is not required.
  EXPECT_EQ(OutputAcquisition::into_params("query")[0]["schema"].dump(), R"({"type":"string","nullable":true})");
  EXPECT_EQ(OutputAcquisition::into_params("query")[0]["description"],
            "Name of the acquisition. If `None`, then there is no target.");
  EXPECT_EQ(EventLocator::into_params("query")[1].dump(),
            R"({"name":"index","in":"query","description":"Index of the event within the acquisition.",)"
            R"("required":true,"schema":{"type":"integer","minimum":0}})");
  EXPECT_EQ(names(MiscDataLocator::into_params("query")), (std::vector<std::string>{"acquisition", "type"}));
  EXPECT_EQ(names(AcquisitionMoveRequest::into_params("query")),
            (std::vector<std::string>{"source_name", "dest_name"}));
  // The location is not fixed to query: passing path puts path into the in key.
  EXPECT_EQ(MiscDataLocator::into_params("path")[0]["in"], "path");

  EXPECT_EQ(names(DataFormatConfig::into_params("query")), (std::vector<std::string>{"model", "events", "answers"}));
  // Descriptions keep a paragraph break as two newlines inside the text.
  EXPECT_EQ(UdpConnectionAddress::into_params("query")[0]["description"],
            "Socket address which the board receives data on.\n\nMust be formatted as `\"{HOST}:{PORT}\"`.");

  auto serial = SerialConfiguration::into_params("query");
  EXPECT_EQ(names(serial), (std::vector<std::string>{"port", "baud_rate", "rts_cts", "timeout_ms"}));
  // baud_rate carries format int32, which timeout_ms lacks; the decoding tests cap baud_rate at
  // the 32-bit maximum to match.
  EXPECT_EQ(serial[1]["schema"].dump(), R"({"type":"integer","format":"int32","minimum":0,"nullable":true})");
  EXPECT_EQ(serial[3]["schema"].dump(), R"({"type":"integer","minimum":0,"nullable":true})");
  EXPECT_EQ(serial[3]["description"],
            "Timeout in milliseconds for I/O operations. If provided, this will adjust\nthe timeout.");
  // Only the start of the rts_cts description is fixed, so the text after the blank line may
  // change without breaking this check.
  EXPECT_TRUE(serial[2]["description"].get<std::string>().starts_with(
      "Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\nRTS/CTS flow control.\n\n"));
  // Every serial parameter, port included, is marked as not required here.
  for (const auto& p : serial) EXPECT_EQ(p["required"], false);

  auto d2xx = D2xxConfiguration::into_params("query");
  EXPECT_EQ(names(d2xx), (std::vector<std::string>{"serial_number", "baud_rate", "rts_cts", "timeouts"}));
  // A nested record becomes a $ref wrapped in allOf, so nullable can stand beside it in the same
  // schema object.
  EXPECT_EQ(d2xx[3].dump(),
            R"({"name":"timeouts","in":"query","description":"Timeout for I/O operations. If provided, this will )"
            R"(adjust the timeout.","required":false,"schema":{"allOf":[{"$ref":"#/components/schemas/D2xxTimeouts"}],)"
            R"("nullable":true}})");
  // D3xxConfiguration's parameters are exactly the D2xx serial_number and timeouts entries, so the
  // two types share those field definitions.
  EXPECT_EQ(D3xxConfiguration::into_params("query"), (std::vector<ordered_json>{d2xx[0], d2xx[3]}));
}

// Each case pairs the component name a schema registers under with its exact serialised text; that
// name is what $ref strings such as #/components/schemas/D2xxTimeouts point at.
TEST(OpenApiTest, Schemas) {
  struct Case {
    common::NamedSchema named;
    const char* name;
    const char* schema;
  };
  // A required list names only non-optional fields and is left out entirely when there are none,
  // as AcquisitionDetails and OutputAcquisition show.
  const Case cases[] = {
      {AcquisitionMetadata::schema(), "AcquisitionMetadata",
       R"({"type":"object","description":"Schema for acquisition metadata.","required":["metadata"],)"
       R"("properties":{"metadata":{"type":"string","description":"Metadata for an acquisition, expected to be YAML-encoded."}}})"},
      {OutputAcquisition::schema(), "OutputAcquisition",
       R"({"type":"object","description":"Schema/parameter model representing a target acquisition.",)"
       R"("properties":{"name":{"type":"string","nullable":true,)"
       R"("description":"Name of the acquisition. If `None`, then there is no target."}}})"},
      {AcquisitionDetails::schema(), "AcquisitionDetails",
       R"({"type":"object","description":"Schema for information regarding an acquisition.","properties":{)"
       R"("path":{"type":"string","nullable":true},"metadata":{"type":"string","nullable":true},)"
       R"("len":{"type":"integer","minimum":0,"nullable":true},"chunk_count":{"type":"integer","minimum":0,"nullable":true},)"
       R"("total_size":{"type":"integer","minimum":0,"nullable":true}}})"},
      {AllAcquisitionDetails::schema(), "AllAcquisitionDetails",
       R"({"allOf":[{"type":"object","additionalProperties":{"$ref":"#/components/schemas/AcquisitionDetails"}},)"
       R"({"type":"object"}],"description":"Schema for information about all acquisitions."})"},
      {AcquisitionList::schema(), "AcquisitionList",
       R"({"type":"object","description":"Schema for listing acquisition names.","required":["acquisitions"],)"
       R"("properties":{"acquisitions":{"type":"array","items":{"type":"string"},)"
       R"("description":"Names of available acquisitions in the root directory of the server."}}})"},
      {DataPackages::schema(), "DataPackages",
       R"({"type":"object","description":"Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events.",)"
       R"("required":["packages"],"properties":{"packages":{"type":"array","items":{"type":"string"},)"
       R"("description":"Hex-encoded data packages"}}})"},
      {D2xxTimeouts::schema(), "D2xxTimeouts",
       R"({"type":"object","description":"Schema/parameter model for timeouts for a D2XX connection.",)"
       R"("required":["read_timeout_ms","write_timeout_ms"],"properties":{)"
       R"("read_timeout_ms":{"type":"integer","minimum":0,"description":"The read timeout in milliseconds."},)"
       R"("write_timeout_ms":{"type":"integer","minimum":0,"description":"The write timeout in milliseconds."}}})"},
      {DeviceList::schema(), "DeviceList",
       R"({"type":"object","description":"Schema for listing available devices.","required":["devices"],)"
       R"("properties":{"devices":{"type":"array","items":{"$ref":"#/components/schemas/DeviceListEntry"},)"
       R"("description":"Vector of available devices."}}})"},
      {ConnectionInfoResponse::schema(), "ConnectionInfoResponse",
       R"({"type":"object","description":"Schema representing information about the current connection.",)"
       R"("required":["connected"],"properties":{)"
       R"("connected":{"type":"boolean","description":"Indicates whether or not there is an open connection."},)"
       R"("connection_type":{"type":"string","nullable":true,"description":"Indicates the type of connection, )"
       R"(if one exists.\n\nValues are `\"udp\"`, `\"serial\"`, and `\"d2xx\"`."},)"
       R"("connection_info":{"allOf":[{"$ref":"#/components/schemas/ConnectionInfo"}],"nullable":true}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.named.name, c.name);
    // The case name is streamed into the failure message so a mismatch says which schema broke.
    EXPECT_EQ(c.named.schema.dump(), c.schema) << c.name;
  }

  // D2xxConfiguration has only optional fields, so its schema has no required key at all rather
  // than an empty list.
  auto d2xx = D2xxConfiguration::schema();
  EXPECT_EQ(d2xx.name, "D2xxConfiguration");
  EXPECT_EQ(d2xx.schema["description"], "Parameter model for configuring D2XX connections.");
  EXPECT_FALSE(d2xx.schema.contains("required"));
  EXPECT_EQ(d2xx.schema["properties"]["timeouts"].dump(),
            R"({"allOf":[{"$ref":"#/components/schemas/D2xxTimeouts"}],"nullable":true})");
  EXPECT_EQ(d2xx.schema["properties"]["baud_rate"]["description"],
            "The baud rate. If provided, this will adjust the baud rate.");
  auto d3xx = D3xxConfiguration::schema();
  EXPECT_EQ(d3xx.name, "D3xxConfiguration");
  // D3xx's schema holds two properties, and its serial_number must be identical to the D2xx one.
  EXPECT_EQ(d3xx.schema["properties"].size(), 2u);
  EXPECT_EQ(d3xx.schema["properties"]["serial_number"], d2xx.schema["properties"]["serial_number"]);
}

}  // namespace openapi_test
}  // namespace kestrova_srv::web_api::models
