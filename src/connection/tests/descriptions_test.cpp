/*
 * Checks the serialized forms and schemas of connection descriptions and device list entries, and
 * the text helpers used on driver data. Connection infos dump as bare objects, while list entries
 * are wrapped in a key naming their kind. The schemas are compared as JSON text or by their
 * required and property members. The helpers turn durations into short debug strings, cut fixed
 * driver fields at the first NUL, and decode bytes as UTF-8, either lossily with replacements or
 * strictly with no value on failure.
 */
#include <gtest/gtest.h>

#include "connection/connection_info.hpp"
#include "connection/device_list_entry.hpp"
#include "connection/log.hpp"
#include "connection/text.hpp"

namespace kestrova_srv::connection {
namespace descriptions_test {

using nlohmann::ordered_json;

// A ConnectionInfo dump carries no variant tag, and its keys follow the fields' order, which
// ordered_json keeps.
TEST(DescriptionsTest, RecordsAreWrittenBareInFieldOrder) {
  struct Case {
    ConnectionInfo info;
    const char* json;
  };
  const Case cases[] = {
      {{UdpConnectionInfo{"::1", 5000, "::1", 6000}},
       R"({"board_ip":"::1","board_port":5000,"receiver_ip":"::1","receiver_port":6000})"},
      {{SerialConnectionInfo{"/dev/ttyUSB0", 9600, true}},
       R"({"port":"/dev/ttyUSB0","baud_rate":9600,"rts_cts":true})"},
      {{D2xxConnectionInfo{"FT01", 7, 115200, false}},
       R"({"serial_number":"FT01","com_port":7,"baud_rate":115200,"rts_cts":false})"},
      {{D3xxConnectionInfo{"D3", "Board"}}, R"({"serial_number":"D3","description":"Board"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.info.serialize().dump(), c.json);
}

// Unlike ConnectionInfo, each entry is wrapped in an object whose single key names the kind; a
// missing COM port dumps as null.
TEST(DescriptionsTest, DeviceListEntriesAreTaggedByKind) {
  struct Case {
    DeviceListEntry entry;
    const char* json;
  };
  const Case cases[] = {
      {{DeviceListEntry::Serial{"/dev/ttyACM0"}}, R"({"Serial":{"port":"/dev/ttyACM0"}})"},
      {{DeviceListEntry::D2xx{"FT01", std::nullopt, 3, "Board A"}},
       R"({"D2xx":{"serial_number":"FT01","com_port":null,"index":3,"description":"Board A"}})"},
      {{DeviceListEntry::D3xx{"D3", "Board"}}, R"({"D3xx":{"serial_number":"D3","description":"Board"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.entry.serialize().dump(), c.json);
}

TEST(DescriptionsTest, SchemasOfTheRecords) {
  auto info = ConnectionInfo::schema();
  EXPECT_EQ(info.name, "ConnectionInfo");
  // The info schema is a oneOf of references to the four variant schemas, in the same order as the
  // cases above, plus a description.
  EXPECT_EQ(info.schema.dump(), R"({"oneOf":[{"$ref":"#/components/schemas/UdpConnectionInfo"},)"
                                R"({"$ref":"#/components/schemas/SerialConnectionInfo"},)"
                                R"({"$ref":"#/components/schemas/D2xxConnectionInfo"},)"
                                R"({"$ref":"#/components/schemas/D3xxConnectionInfo"}],)"
                                R"("description":"Wrapper enum containing information about a connection."})");

  auto udp = UdpConnectionInfo::schema().schema;
  EXPECT_EQ(udp["required"], ordered_json({"board_ip", "board_port", "receiver_ip", "receiver_port"}));
  EXPECT_EQ(udp["properties"]["board_port"].dump(),
            R"({"type":"integer","format":"int32","description":"The port used for communication.","minimum":0})");
  EXPECT_TRUE(
      udp["description"].get<std::string>().starts_with("Holds information about a UDP connection.\n\n# Examples\n"));

  auto serial = SerialConnectionInfo::schema().schema;
  EXPECT_EQ(serial["properties"]["baud_rate"]["description"], "Baud rate of the connection.");
  EXPECT_EQ(serial["required"], ordered_json({"port", "baud_rate", "rts_cts"}));

  auto d2xx = D2xxConnectionInfo::schema();
  EXPECT_EQ(d2xx.name, "D2xxConnectionInfo");
  // com_port is left out of required and marked nullable, since a device may have no COM port.
  EXPECT_EQ(d2xx.schema["required"], ordered_json({"serial_number", "baud_rate", "rts_cts"}));
  EXPECT_EQ(d2xx.schema["properties"]["com_port"]["nullable"], true);
  EXPECT_EQ(d2xx.schema["properties"]["baud_rate"]["description"], "Baud rate of the connection");

  auto d3xx = D3xxConnectionInfo::schema();
  EXPECT_EQ(d3xx.schema.dump(), R"({"type":"object","required":["serial_number","description"],)"
                                R"("properties":{"serial_number":{"type":"string"},"description":{"type":"string"}}})");
}

TEST(DescriptionsTest, DeviceListEntrySchema) {
  auto entry = DeviceListEntry::schema();
  EXPECT_EQ(entry.name, "DeviceListEntry");
  // The entry schema has no description of its own; each alternative is an object whose single
  // required property is named after the kind.
  EXPECT_FALSE(entry.schema.contains("description"));
  const auto& alternatives = entry.schema["oneOf"];
  ASSERT_EQ(alternatives.size(), 3u);
  EXPECT_EQ(
      alternatives[0].dump(),
      R"({"type":"object","required":["Serial"],"properties":{"Serial":{"type":"object",)"
      R"("description":"Represents a serial device.","required":["port"],"properties":{"port":{"type":"string"}}}}})");
  const auto& d2xx = alternatives[1]["properties"]["D2xx"];
  EXPECT_EQ(d2xx["description"], "Represents a D2XX device.");
  // For a D2xx entry com_port is optional, so required lists only serial_number, index and
  // description.
  EXPECT_EQ(d2xx["required"], ordered_json({"serial_number", "index", "description"}));
  EXPECT_EQ(d2xx["properties"]["index"].dump(), R"({"type":"integer","minimum":0})");
  EXPECT_EQ(d2xx["properties"]["com_port"].dump(),
            R"({"type":"integer","format":"int32","nullable":true,"minimum":0})");
  EXPECT_EQ(alternatives[2]["properties"]["D3xx"]["required"], ordered_json({"serial_number", "description"}));
}

TEST(DescriptionsTest, DurationsInTheirDebugForm) {
  using namespace std::chrono;
  struct Case {
    nanoseconds duration;
    const char* text;
  };
  // Each duration is written in the largest unit that keeps the value at least 1, with a decimal
  // part where needed: 2900 µs is 2.9ms, 1500 ms is 1.5s, and 999 ns stays 999ns.
  const Case cases[] = {{nanoseconds(0), "0ns"},      {microseconds(2900), "2.9ms"}, {milliseconds(5), "5ms"},
                        {milliseconds(800), "800ms"}, {milliseconds(1500), "1.5s"},  {nanoseconds(1500), "1.5µs"},
                        {seconds(10), "10s"},         {nanoseconds(999), "999ns"}};
  for (const Case& c : cases) EXPECT_EQ(debug_duration(c.duration), c.text);
}

TEST(DescriptionsTest, DriverTexts) {
  const char field[8] = {'a', 'b', '\0', 'c', 'd', 'e', 'f', 'g'};
  // until_nul stops at the first NUL, or at the end of the array when there is none, as with full.
  EXPECT_EQ(until_nul(field), "ab");
  const char full[3] = {'x', 'y', 'z'};
  EXPECT_EQ(until_nul(full), "xyz");

  struct Case {
    std::string bytes;
    std::string lossy;
    bool valid;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"a\xFF"
       "b",
       "a" + r + "b", false},
      {"\xE2\x82", r, false},              // a cut sequence is one replacement
      {"\xED\xA0\x80", r + r + r, false},  // a surrogate is three
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
  };
  // lossy_utf8 replaces each bad sequence and keeps the rest, while strict_utf8 gives no value
  // once any byte is bad.
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    EXPECT_EQ(strict_utf8(c.bytes).has_value(), c.valid);
  }
}

}  // namespace descriptions_test
}  // namespace kestrova_srv::connection
