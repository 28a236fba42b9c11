#include "web_api/models/connection_models.hpp"

#include "web_api/models/debug_form.hpp"
#include "web_api/models/openapi.hpp"
#include "web_api/models/query_decoder.hpp"

namespace kestrova_srv::web_api::models {

using nlohmann::ordered_json;
using openapi::FieldDoc;

namespace {

constexpr std::string_view kSerialNumberText =
    "The serial number. If specified, this will close and reopen the connection.";
constexpr std::string_view kBaudRateText = "The baud rate. If provided, this will adjust the baud rate.";
constexpr std::string_view kRtsCtsText =
    "Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\nRTS/CTS flow control.\n\n"
    "It is an unsigned 8-bit number rather than a boolean, since a query parameter cannot carry a truth value.";
constexpr std::string_view kTimeoutsText = "Timeout for I/O operations. If provided, this will adjust the timeout.";

FieldDoc optional_field(std::string_view name, std::string_view description, ordered_json schema) {
  return FieldDoc{name, description, openapi::nullable(std::move(schema)), false};
}

FieldDoc serial_number_doc() { return optional_field("serial_number", kSerialNumberText, openapi::text_schema()); }
FieldDoc baud_rate_doc() { return optional_field("baud_rate", kBaudRateText, openapi::int32_schema()); }
FieldDoc rts_cts_doc() { return optional_field("rts_cts", kRtsCtsText, openapi::int32_schema()); }
FieldDoc timeouts_doc() { return optional_field("timeouts", kTimeoutsText, openapi::all_of_ref("D2xxTimeouts")); }

std::vector<FieldDoc> d2xx_docs() { return {serial_number_doc(), baud_rate_doc(), rts_cts_doc(), timeouts_doc()}; }
std::vector<FieldDoc> d3xx_docs() { return {serial_number_doc(), timeouts_doc()}; }

}  // namespace

// UdpConnectionAddress

common::Result<UdpConnectionAddress::Endpoints, AddressParseError> UdpConnectionAddress::parse() const {
  auto board_address = parse_socket_address(board);
  if (!board_address) return common::Err{board_address.error()};
  // Port 0 asks the kernel for any port: right for a receiver, but no board can
  // be reached there, and the link it would open has no peer to report.
  if (board_address->port == 0) return common::Err{AddressParseError{}};
  auto receiver_address = parse_socket_address(receiver);
  if (!receiver_address) return common::Err{receiver_address.error()};
  return Endpoints{{board_address->address, board_address->port},
                   {receiver_address->address, receiver_address->port}};
}

common::Result<UdpConnectionAddress, std::string> UdpConnectionAddress::from_query(std::string_view raw_query) {
  UdpConnectionAddress query;
  KESTROVA_TRY(QueryDecoder().text("board", query.board).text("receiver", query.receiver).decode(raw_query));
  return query;
}

std::vector<ordered_json> UdpConnectionAddress::into_params(std::string_view location) {
  const FieldDoc fields[] = {
      {"board",
       "Socket address which the board receives data on.\n\nMust be formatted as `\"{HOST}:{PORT}\"`.",
       openapi::text_schema(), true},
      {"receiver",
       "Socket address which the board sends data to.\n\nMust be formatted as `\"{HOST}:{PORT}\"`.",
       openapi::text_schema(), true}};
  return openapi::params(fields, location);
}

std::string UdpConnectionAddress::debug() const {
  return DebugForm("UdpConnectionAddress").field("board", board).field("receiver", receiver).str();
}

// SerialConfiguration

common::Result<SerialConfiguration, std::string> SerialConfiguration::from_query(std::string_view raw_query) {
  SerialConfiguration query;
  KESTROVA_TRY(QueryDecoder()
                 .text("port", query.port)
                 .number("baud_rate", query.baud_rate)
                 .number("rts_cts", query.rts_cts)
                 .number("timeout_ms", query.timeout_ms)
                 .decode(raw_query));
  return query;
}

std::vector<ordered_json> SerialConfiguration::into_params(std::string_view location) {
  const FieldDoc fields[] = {
      optional_field("port", "The serial port. If specified, this will close and reopen the connection.",
                     openapi::text_schema()),
      baud_rate_doc(), rts_cts_doc(),
      optional_field("timeout_ms",
                     "Timeout in milliseconds for I/O operations. If provided, this will adjust\nthe timeout.",
                     openapi::word_schema())};
  return openapi::params(fields, location);
}

std::string SerialConfiguration::debug() const {
  return DebugForm("SerialConfiguration")
      .field("port", port)
      .field("baud_rate", baud_rate)
      .field("rts_cts", rts_cts)
      .field("timeout_ms", timeout_ms)
      .str();
}

// D2xxTimeouts

common::NamedSchema D2xxTimeouts::schema() {
  const FieldDoc fields[] = {
      {"read_timeout_ms", "The read timeout in milliseconds.", openapi::word_schema(), true},
      {"write_timeout_ms", "The write timeout in milliseconds.", openapi::word_schema(), true}};
  return {"D2xxTimeouts", openapi::object_schema("Schema/parameter model for timeouts for a D2XX connection.", fields)};
}

std::string D2xxTimeouts::debug() const {
  return DebugForm("D2xxTimeouts")
      .field("read_timeout_ms", read_timeout_ms)
      .field("write_timeout_ms", write_timeout_ms)
      .str();
}

std::string debug_value(const D2xxTimeouts& timeouts) { return timeouts.debug(); }

// D2xxConfiguration

common::Result<D2xxConfiguration, std::string> D2xxConfiguration::from_query(std::string_view raw_query) {
  D2xxConfiguration query;
  KESTROVA_TRY(QueryDecoder()
                 .text("serial_number", query.serial_number)
                 .number("baud_rate", query.baud_rate)
                 .number("rts_cts", query.rts_cts)
                 .record("timeouts", "D2xxTimeouts")
                 .decode(raw_query));
  return query;
}

std::vector<ordered_json> D2xxConfiguration::into_params(std::string_view location) {
  return openapi::params(d2xx_docs(), location);
}

common::NamedSchema D2xxConfiguration::schema() {
  return {"D2xxConfiguration",
          openapi::object_schema("Parameter model for configuring D2XX connections.", d2xx_docs())};
}

std::string D2xxConfiguration::debug() const {
  return DebugForm("D2xxConfiguration")
      .field("serial_number", serial_number)
      .field("baud_rate", baud_rate)
      .field("rts_cts", rts_cts)
      .field("timeouts", timeouts)
      .str();
}

// D3xxConfiguration

common::Result<D3xxConfiguration, std::string> D3xxConfiguration::from_query(std::string_view raw_query) {
  D3xxConfiguration query;
  KESTROVA_TRY(QueryDecoder()
                 .text("serial_number", query.serial_number)
                 .record("timeouts", "D2xxTimeouts")
                 .decode(raw_query));
  return query;
}

std::vector<ordered_json> D3xxConfiguration::into_params(std::string_view location) {
  return openapi::params(d3xx_docs(), location);
}

common::NamedSchema D3xxConfiguration::schema() {
  return {"D3xxConfiguration",
          openapi::object_schema("Parameter model for configuring D3XX connections.", d3xx_docs())};
}

std::string D3xxConfiguration::debug() const {
  return DebugForm("D3xxConfiguration").field("serial_number", serial_number).field("timeouts", timeouts).str();
}

}  // namespace kestrova_srv::web_api::models
