/*
 * Turns an open Connection into a record of its kind and renders each record two ways: as JSON for
 * replies and as a named JSON schema of that JSON. Each record's serialize writes its fields in a
 * fixed order that matches the order listed in its schema. The schemas are built from small
 * property helpers and object_schema. ConnectionInfo holds one of the four records in a variant;
 * its serialize defers to the held record, and its schema is a oneOf of references to the four
 * named schemas. from() asks the connection which kind it holds; UDP and serial are answered at
 * once, while D2XX and D3XX are awaited from the device.
 */
#include "connection/connection_info.hpp"

#include "common/schema.hpp"
#include "connection/connection.hpp"

namespace kestrova_srv::connection {

using common::NamedSchema;
using common::object_schema;
using common::schema_ref;
using nlohmann::ordered_json;

// Every field but an optional one is required, listed beside the fields.
constexpr auto kListed = common::RequiredRule::Given;

namespace {

// Only a non-empty description is added, so the D3XX properties, which pass "", carry none.
ordered_json string_property(std::string_view description) {
  ordered_json p{{"type", "string"}};
  if (!description.empty()) p["description"] = description;
  return p;
}

// An unsigned count written as an int32 integer with minimum 0; nullable marks com_port, which
// serializes as null when absent.
ordered_json u32_property(std::string_view description, bool nullable = false) {
  ordered_json p{{"type", "integer"}, {"format", "int32"}};
  if (!description.empty()) p["description"] = description;
  if (nullable) p["nullable"] = true;
  p["minimum"] = 0;
  return p;
}

// Unlike the other helpers, this always writes the description, even when it is empty.
ordered_json bool_property(std::string_view description) {
  return ordered_json{{"type", "boolean"}, {"description", description}};
}

// The summary, a blank line, an "# Examples" heading and the example fenced; e.g. ("A.", "x")
// gives "A.\n\n# Examples\n\n```\nx\n```".
std::string described(std::string_view summary, std::string_view example) {
  return std::string(summary) + "\n\n# Examples\n\n```\n" + std::string(example) + "\n```";
}

// The address alone: a link-local IPv6 address without its "%zone" suffix.
std::string ip_text(boost::asio::ip::address address) {
  // IPv4 text is passed through unchanged.
  if (!address.is_v6()) return address.to_string();
  auto v6 = address.to_v6();
  // With scope id 0, to_string leaves out the "%zone" part, so fe80::1%eth0 comes out as
  // "fe80::1".
  v6.scope_id(0);
  return v6.to_string();
}

}  // namespace

// The board is the peer endpoint and the receiver is the local one; a failure to read either
// endpoint is reported as Disconnected.
Result<UdpConnectionInfo> UdpConnectionInfo::create(const UdpLinkSocket& socket) {
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return fail(ConnectionError::Disconnected);
  auto peer = socket.remote_endpoint(ec);
  if (ec) return fail(ConnectionError::Disconnected);
  return UdpConnectionInfo{ip_text(peer.address()), peer.port(), ip_text(local.address()), local.port()};
}

// The key order is kept by ordered_json and matches the schema listing.
ordered_json UdpConnectionInfo::serialize() const {
  return ordered_json{{"board_ip", board_ip},
                      {"board_port", board_port},
                      {"receiver_ip", receiver_ip},
                      {"receiver_port", receiver_port}};
}

NamedSchema UdpConnectionInfo::schema() {
  return {"UdpConnectionInfo",
          object_schema(described("Holds information about a UDP connection.",
                                  "let info = UdpConnectionInfo::create(socket);\nprint(info.serialize());"),
                        {{"board_ip", string_property("The IP address of the board.")},
                         {"board_port", u32_property("The port used for communication.")},
                         {"receiver_ip", string_property("The IP address which the board sends data to.")},
                         {"receiver_port", u32_property("The port which the board sends data to.")}},
                        kListed, {"board_ip", "board_port", "receiver_ip", "receiver_port"})};
}

ordered_json SerialConnectionInfo::serialize() const {
  return ordered_json{{"port", port}, {"baud_rate", baud_rate}, {"rts_cts", rts_cts}};
}

NamedSchema SerialConnectionInfo::schema() {
  return {"SerialConnectionInfo",
          object_schema(described("Holds information about a serial connection.",
                                  "let info = serial_connection.info();\nprint(info.serialize());"),
                        {{"port", string_property("The serial port.")},
                         {"baud_rate", u32_property("Baud rate of the connection.")},
                         {"rts_cts", bool_property("Whether flow control is set to RTS/CTS.")}},
                        kListed, {"port", "baud_rate", "rts_cts"})};
}

ordered_json D2xxConnectionInfo::serialize() const {
  // An absent com_port is written as null rather than left out, so the key is always present.
  return ordered_json{{"serial_number", serial_number},
                      {"com_port", com_port ? ordered_json(*com_port) : ordered_json(nullptr)},
                      {"baud_rate", baud_rate},
                      {"rts_cts", rts_cts}};
}

// com_port is marked nullable and is left out of the required list, unlike the other three fields.
NamedSchema D2xxConnectionInfo::schema() {
  return {"D2xxConnectionInfo",
          object_schema(described("Holds information about a D2XX connection.",
                                  "let info = co_await d2xx_connection.info();\nprint(info.serialize());"),
                        {{"serial_number", string_property("Serial number of the device.")},
                         {"com_port", u32_property("Corresponding COM port if available.", true)},
                         {"baud_rate", u32_property("Baud rate of the connection")},
                         {"rts_cts", bool_property("Whether flow control is set to RTS/CTS.")}},
                        kListed, {"serial_number", "baud_rate", "rts_cts"})};
}

ordered_json D3xxConnectionInfo::serialize() const {
  return ordered_json{{"serial_number", serial_number}, {"description", description}};
}

NamedSchema D3xxConnectionInfo::schema() {
  return {"D3xxConnectionInfo",
          object_schema("", {{"serial_number", string_property("")}, {"description", string_property("")}}, kListed,
                        {"serial_number", "description"})};
}

ordered_json ConnectionInfo::serialize() const {
  // The output carries only the record's own fields, so a reader can tell the kinds apart only by
  // which fields are present.
  return std::visit([](const auto& record) { return record.serialize(); }, value);
}

NamedSchema ConnectionInfo::schema() {
  // These names must match those returned by each record's schema() for the references to resolve.
  ordered_json alternatives = ordered_json::array({schema_ref("UdpConnectionInfo"), schema_ref("SerialConnectionInfo"),
                                                   schema_ref("D2xxConnectionInfo"), schema_ref("D3xxConnectionInfo")});
  return {"ConnectionInfo", ordered_json{{"oneOf", std::move(alternatives)},
                                         {"description", "Wrapper enum containing information about a connection."}}};
}

boost::asio::awaitable<Result<ConnectionInfo>> ConnectionInfo::from(Connection connection) {
  // A failure from create is forwarded as it came, which is Disconnected.
  if (auto* socket = connection.udp()) {
    auto info = UdpConnectionInfo::create(**socket);
    if (!info) co_return fail(info.error());
    co_return ConnectionInfo{std::move(*info)};
  }
  if (auto* serial = connection.serial()) co_return ConnectionInfo{serial->info()};
  if (auto* d2xx = connection.d2xx()) {
    auto info = co_await d2xx->info();
    if (!info) co_return fail(info.error());
    co_return ConnectionInfo{std::move(*info)};
  }
  // The variant has four alternatives and three have been ruled out, so d3xx() is non-null here.
  auto info = co_await connection.d3xx()->info();
  if (!info) co_return fail(info.error());
  co_return ConnectionInfo{std::move(*info)};
}

}  // namespace kestrova_srv::connection
