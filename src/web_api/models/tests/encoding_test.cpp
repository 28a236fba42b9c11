/*
 * Pins the exact JSON that replies write: every field present, absent optionals as null, keys in a
 * fixed order, and ill-formed UTF-8 in names, paths and device texts replaced rather than causing
 * a failure.
 */
#include <gtest/gtest.h>

#include "web_api/models/acquisition_models.hpp"
#include "web_api/models/board_models.hpp"
#include "web_api/models/connection_replies.hpp"
#include "web_api/models/json_text.hpp"

namespace kestrova_srv::web_api::models {
namespace encoding_test {

using nlohmann::ordered_json;

TEST(EncodingTest, RepliesAreCompactWithEveryKey) {
  // One two-byte package and one empty package, which must print as lowercase hex and an empty
  // string.
  const std::vector<std::uint8_t> raw[] = {{0x0A, 0xFF}, {}};
  AllAcquisitionDetails all;
  // "b" is inserted before "a", yet the expected text lists "a" first, so details come out sorted
  // by name.
  all.details["b"] = AcquisitionDetails{};
  // UINT64_MAX as total_size checks that the largest value prints unsigned and in full.
  all.details["a"] = AcquisitionDetails{"/d/a", "model: x\n", 3, 1, UINT64_MAX};
  connection::ConnectionInfo udp{connection::UdpConnectionInfo{"127.0.0.1", 4660, "127.0.0.1", 4661}};

  struct Case {
    ordered_json json;
    const char* text;
  };
  const Case cases[] = {
      {OutputAcquisition{"run1"}.to_json(), R"({"name":"run1"})"},
      {OutputAcquisition{}.to_json(), R"({"name":null})"},
      {AcquisitionDetails{}.to_json(),
       R"({"path":null,"metadata":null,"len":null,"chunk_count":null,"total_size":null})"},
      {AllAcquisitionDetails{}.to_json(), "{}"},
      {all.to_json(),
       R"({"a":{"path":"/d/a","metadata":"model: x\n","len":3,"chunk_count":1,"total_size":18446744073709551615},)"
       R"("b":{"path":null,"metadata":null,"len":null,"chunk_count":null,"total_size":null}})"},
      {AcquisitionList{}.to_json(), R"({"acquisitions":[]})"},
      {AcquisitionList{{"r2", "r1"}}.to_json(), R"({"acquisitions":["r2","r1"]})"},
      {DataPackages::from_raw(raw).to_json(), R"({"packages":["0aff",""]})"},
      {DeviceList{}.to_json(), R"({"devices":[]})"},
      {DeviceList{{{connection::DeviceListEntry::Serial{"/dev/ttyUSB0"}}}}.to_json(),
       R"({"devices":[{"Serial":{"port":"/dev/ttyUSB0"}}]})"},
      {ConnectionInfoResponse{}.to_json(), R"({"connected":false,"connection_type":null,"connection_info":null})"},
      {ConnectionInfoResponse{true, "udp", udp}.to_json(),
       R"({"connected":true,"connection_type":"udp","connection_info":)"
       R"({"board_ip":"127.0.0.1","board_port":4660,"receiver_ip":"127.0.0.1","receiver_port":4661}})"},
  };
  // compact_json must match byte for byte, so any space or reordered key fails the case.
  for (const Case& c : cases) EXPECT_EQ(compact_json(c.json), c.text);
}

// Names and texts from the file system or devices need not be UTF-8; writing
// them must not fail, so ill-formed bytes become U+FFFD.
TEST(EncodingTest, IllFormedUtf8IsReplaced) {
  // Ill-formed bytes here sit in a map key, a path and the metadata text, all of which to_json
  // must repair.
  AllAcquisitionDetails all;
  all.details["n\xFF"] = AcquisitionDetails{"/d/n\xFF", "\xC3", std::nullopt, std::nullopt, std::nullopt};
  connection::ConnectionInfo serial{connection::SerialConnectionInfo{"/dev/tty\xFE", 9600, false}};

  struct Case {
    ordered_json json;
    const char* text;
  };
  const Case cases[] = {
      {AcquisitionList{{"a\xFF"
                        "b"}}
           .to_json(),
       "{\"acquisitions\":[\"a\xEF\xBF\xBD"
       "b\"]}"},
      {OutputAcquisition{"\xC0\xAF"}.to_json(), "{\"name\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {all.to_json(),
       "{\"n\xEF\xBF\xBD\":{\"path\":\"/d/n\xEF\xBF\xBD\",\"metadata\":\"\xEF\xBF\xBD\",\"len\":null,"
       "\"chunk_count\":null,\"total_size\":null}}"},
      {DeviceList{{{connection::DeviceListEntry::Serial{"\xFE"}}}}.to_json(),
       "{\"devices\":[{\"Serial\":{\"port\":\"\xEF\xBF\xBD\"}}]}"},
      {ConnectionInfoResponse{true, "serial", serial}.to_json(),
       "{\"connected\":true,\"connection_type\":\"serial\",\"connection_info\":"
       "{\"port\":\"/dev/tty\xEF\xBF\xBD\",\"baud_rate\":9600,\"rts_cts\":false}}"},
  };
  // Plain dump() uses nlohmann's strict handler, which throws on ill-formed UTF-8, so passing here
  // shows to_json already repaired every string.
  for (const Case& c : cases) EXPECT_EQ(c.json.dump(), c.text);

  // A value built elsewhere is written all the same.
  EXPECT_EQ(compact_json(ordered_json{{"k", "\xFF"}}), "{\"k\":\"\xEF\xBF\xBD\"}");
}

}  // namespace encoding_test
}  // namespace kestrova_srv::web_api::models
