/*
 * Builds field tables for four link-configuration queries and for the D2XX timeouts record. Each
 * type uses its table for query decoding, OpenAPI parameters, schema and debug text. Fields shared
 * by several records come from templates, so their keys and descriptions are identical wherever
 * they appear. `UdpConnectionAddress::parse` is the only step that turns address text into UDP
 * endpoints, and it refuses a board port of 0.
 */
#include "web_api/models/connection_models.hpp"

#include "web_api/models/field_table.hpp"

namespace kestrova_srv::web_api::models {

using fields::field;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kSerialNumberText =
    "The serial number. If specified, this will close and reopen the connection.";
constexpr std::string_view kBaudRateText = "The baud rate. If provided, this will adjust the baud rate.";
constexpr std::string_view kRtsCtsText =
    "Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\nRTS/CTS flow control.\n\n"
    "It is an unsigned 8-bit number rather than a boolean, since a query parameter cannot carry a truth value.";
constexpr std::string_view kTimeoutsText = "Timeout for I/O operations. If provided, this will adjust the timeout.";

// Timeouts are described by a reference to the named `D2xxTimeouts` schema, so D2XX and D3XX share
// one definition. The name is the same `kSchemaName` constant that `D2xxTimeouts::schema`
// registers, so the reference cannot drift from it.
ordered_json timeouts_ref() { return openapi::all_of_ref(D2xxTimeouts::kSchemaName); }

// The fields that several link configurations share, for the record `R`.
template <class R>
constexpr auto serial_number_field() {
  // The record type is a template parameter because each record needs its own member pointer. The
  // key and description stay shared across records.
  return field("serial_number", &R::serial_number, kSerialNumberText, openapi::text_schema);
}
template <class R>
constexpr auto baud_rate_field() {
  return field("baud_rate", &R::baud_rate, kBaudRateText, openapi::int32_schema);
}
template <class R>
constexpr auto rts_cts_field() {
  return field("rts_cts", &R::rts_cts, kRtsCtsText, openapi::int32_schema);
}
template <class R>
constexpr auto timeouts_field() {
  return field("timeouts", &R::timeouts, kTimeoutsText, timeouts_ref);
}

// Both addresses are stored as text in the record. Only `parse` checks them and turns them into
// endpoints.
constexpr auto kUdpFields =
    std::tuple{field("board", &UdpConnectionAddress::board,
                     "Socket address which the board receives data on.\n\nMust be formatted as `\"{HOST}:{PORT}\"`.",
                     openapi::text_schema),
               field("receiver", &UdpConnectionAddress::receiver,
                     "Socket address which the board sends data to.\n\nMust be formatted as `\"{HOST}:{PORT}\"`.",
                     openapi::text_schema)};

// A serial link names its device by `port` and takes a single `timeout_ms`. It uses neither the
// shared serial-number field nor the timeouts field, but it does share `baud_rate` and `rts_cts`
// with D2XX.
constexpr auto kSerialFields =
    std::tuple{field("port", &SerialConfiguration::port,
                     "The serial port. If specified, this will close and reopen the connection.", openapi::text_schema),
               baud_rate_field<SerialConfiguration>(), rts_cts_field<SerialConfiguration>(),
               field("timeout_ms", &SerialConfiguration::timeout_ms,
                     "Timeout in milliseconds for I/O operations. If provided, this will adjust\nthe timeout.",
                     openapi::word_schema)};

// Only `D2xxTimeouts::schema` and `debug` use this table. The record has no query decoder of its
// own.
constexpr auto kTimeoutsFields = std::tuple{
    field("read_timeout_ms", &D2xxTimeouts::read_timeout_ms, "The read timeout in milliseconds.", openapi::word_schema),
    field("write_timeout_ms", &D2xxTimeouts::write_timeout_ms, "The write timeout in milliseconds.",
          openapi::word_schema)};

constexpr auto kD2xxFields = std::tuple{serial_number_field<D2xxConfiguration>(), baud_rate_field<D2xxConfiguration>(),
                                        rts_cts_field<D2xxConfiguration>(), timeouts_field<D2xxConfiguration>()};

// A D3XX link accepts only the device serial number and the timeouts, with no baud rate or
// flow-control keys.
constexpr auto kD3xxFields = std::tuple{serial_number_field<D3xxConfiguration>(), timeouts_field<D3xxConfiguration>()};

}  // namespace

// UdpConnectionAddress

common::Result<UdpConnectionAddress::Endpoints, AddressParseError> UdpConnectionAddress::parse() const {
  auto board_address = parse_socket_address(board);
  if (!board_address) return common::Err{board_address.error()};
  // Port 0 asks the kernel for any port: right for a receiver, but no board can
  // be reached there, and the link it would open has no peer to report.
  if (board_address->port == 0) return common::Err{AddressParseError{}};
  // The receiver gets no port check, so a receiver with port 0 passes and the port choice is left
  // to the system.
  auto receiver_address = parse_socket_address(receiver);
  if (!receiver_address) return common::Err{receiver_address.error()};
  // The parsed address and port of each side become one endpoint each, returned in the order
  // (board, receiver).
  return Endpoints{{board_address->address, board_address->port}, {receiver_address->address, receiver_address->port}};
}

common::Result<UdpConnectionAddress, std::string> UdpConnectionAddress::from_query(std::string_view raw_query) {
  return fields::decode_query<UdpConnectionAddress>(raw_query, kUdpFields);
}

std::vector<ordered_json> UdpConnectionAddress::into_params(std::string_view location) {
  return fields::params(kUdpFields, location);
}

std::string UdpConnectionAddress::debug() const { return fields::debug("UdpConnectionAddress", *this, kUdpFields); }

// SerialConfiguration

common::Result<SerialConfiguration, std::string> SerialConfiguration::from_query(std::string_view raw_query) {
  return fields::decode_query<SerialConfiguration>(raw_query, kSerialFields);
}

std::vector<ordered_json> SerialConfiguration::into_params(std::string_view location) {
  return fields::params(kSerialFields, location);
}

std::string SerialConfiguration::debug() const { return fields::debug("SerialConfiguration", *this, kSerialFields); }

// D2xxTimeouts

common::NamedSchema D2xxTimeouts::schema() {
  // `kSchemaName` is a `string_view`, so it is copied into a `std::string` for `NamedSchema`.
  // `timeouts_ref` refers to the same constant.
  return {std::string(kSchemaName),
          fields::object_schema("Schema/parameter model for timeouts for a D2XX connection.", kTimeoutsFields)};
}

std::string D2xxTimeouts::debug() const { return fields::debug(kSchemaName, *this, kTimeoutsFields); }

// The optional overload of `debug_value` in `debug_form.hpp` calls `debug_value(*value)`. This
// overload lets it render a present `timeouts` field as `Some(D2xxTimeouts { ... })`.
std::string debug_value(const D2xxTimeouts& timeouts) { return timeouts.debug(); }

// D2xxConfiguration

common::Result<D2xxConfiguration, std::string> D2xxConfiguration::from_query(std::string_view raw_query) {
  return fields::decode_query<D2xxConfiguration>(raw_query, kD2xxFields);
}

std::vector<ordered_json> D2xxConfiguration::into_params(std::string_view location) {
  return fields::params(kD2xxFields, location);
}

common::NamedSchema D2xxConfiguration::schema() {
  return {"D2xxConfiguration", fields::object_schema("Parameter model for configuring D2XX connections.", kD2xxFields)};
}

std::string D2xxConfiguration::debug() const { return fields::debug("D2xxConfiguration", *this, kD2xxFields); }

// D3xxConfiguration

common::Result<D3xxConfiguration, std::string> D3xxConfiguration::from_query(std::string_view raw_query) {
  return fields::decode_query<D3xxConfiguration>(raw_query, kD3xxFields);
}

std::vector<ordered_json> D3xxConfiguration::into_params(std::string_view location) {
  return fields::params(kD3xxFields, location);
}

common::NamedSchema D3xxConfiguration::schema() {
  return {"D3xxConfiguration", fields::object_schema("Parameter model for configuring D3XX connections.", kD3xxFields)};
}

std::string D3xxConfiguration::debug() const { return fields::debug("D3xxConfiguration", *this, kD3xxFields); }

}  // namespace kestrova_srv::web_api::models
