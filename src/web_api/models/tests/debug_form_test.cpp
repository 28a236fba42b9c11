/*
 * Pins the exact text each model's debug() gives, as the log shows it: the record name, then each
 * field as name and value inside braces.
 */
#include <gtest/gtest.h>

#include "web_api/models/acquisition_models.hpp"
#include "web_api/models/board_models.hpp"
#include "web_api/models/config_models.hpp"
#include "web_api/models/connection_models.hpp"

namespace kestrova_srv::web_api::models {
namespace debug_form_test {

TEST(DebugFormTest, RecordsAsTheLogShowsThem) {
  // A form built by debug() and the exact text it must equal.
  struct Case {
    std::string form;
    const char* text;
  };
  // Optional fields show None or Some(value), texts are quoted with quotes and line breaks
  // escaped, lists print in brackets and a nested record in its own braces. An empty but present
  // text prints as Some(""), distinct from None, and the largest 64-bit value prints in full.
  const Case cases[] = {
      {AcquisitionShowParams{"r", std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt}.debug(),
       R"(AcquisitionShowParams { name: "r", path: None, metadata: None, len: Some(1), chunk_count: None, total_size: None })"},
      {AcquisitionShowAllParams{0, std::nullopt, std::nullopt, std::nullopt, UINT64_MAX}.debug(),
       "AcquisitionShowAllParams { path: Some(0), metadata: None, len: None, chunk_count: None, "
       "total_size: Some(18446744073709551615) }"},
      {AcquisitionName{"run \"1\""}.debug(), R"(AcquisitionName { name: "run \"1\"" })"},
      {OutputAcquisition{}.debug(), "OutputAcquisition { name: None }"},
      {OutputAcquisition{""}.debug(), R"(OutputAcquisition { name: Some("") })"},
      {EventLocator{"r", 7}.debug(), R"(EventLocator { acquisition: "r", index: 7 })"},
      {MiscDataLocator{"r", "pedestals_calibration"}.debug(),
       R"(MiscDataLocator { acquisition: "r", type_name: "pedestals_calibration" })"},
      {AcquisitionMoveRequest{"a", "b"}.debug(), R"(AcquisitionMoveRequest { source_name: "a", dest_name: "b" })"},
      {AcquisitionMetadata{"a: 1\n"}.debug(), R"(AcquisitionMetadata { metadata: "a: 1\n" })"},
      {DataPackages{}.debug(), "DataPackages { packages: [] }"},
      {DataPackages{{"0a", "ff"}}.debug(), R"(DataPackages { packages: ["0a", "ff"] })"},
      {DataFormatConfig{"m", "", "face"}.debug(), R"(DataFormatConfig { model: "m", events: "", answers: "face" })"},
      {UdpConnectionAddress{"1.2.3.4:5", "[::1]:6"}.debug(),
       R"(UdpConnectionAddress { board: "1.2.3.4:5", receiver: "[::1]:6" })"},
      {SerialConfiguration{"/dev/ttyUSB0", 9600, 1, std::nullopt}.debug(),
       R"(SerialConfiguration { port: Some("/dev/ttyUSB0"), baud_rate: Some(9600), rts_cts: Some(1), timeout_ms: None })"},
      {D2xxConfiguration{"FT", std::nullopt, 255, D2xxTimeouts{1, 2}}.debug(),
       "D2xxConfiguration { serial_number: Some(\"FT\"), baud_rate: None, rts_cts: Some(255), "
       "timeouts: Some(D2xxTimeouts { read_timeout_ms: 1, write_timeout_ms: 2 }) }"},
      {D3xxConfiguration{}.debug(), "D3xxConfiguration { serial_number: None, timeouts: None }"},
  };
  // EXPECT keeps going after a mismatch, so one wrong form does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(c.form, c.text);
}

}  // namespace debug_form_test
}  // namespace kestrova_srv::web_api::models
