/*
 * Builds list entries from open links, turns them into externally tagged JSON and describes that
 * JSON as a oneOf schema with one alternative per entry kind. Serialisation and schema must use
 * the same property names: Serial/port, D2xx/serial_number, com_port, index, description, and
 * D3xx/serial_number, description.
 */
#include "connection/device_list_entry.hpp"

#include "common/schema.hpp"
#include "connection/connection.hpp"

namespace kestrova_srv::connection {

using nlohmann::ordered_json;

namespace {

// Wraps the variant's object schema in an outer object whose only property, which is required, is
// the variant name, matching the single-key objects that serialize produces.
ordered_json variant_schema(std::string_view name, std::string_view description, ordered_json required,
                            ordered_json properties) {
  using common::RequiredRule;
  ordered_json inner =
      common::object_schema(description, std::move(properties), RequiredRule::Given, std::move(required));
  return common::object_schema("", ordered_json{{name, std::move(inner)}}, RequiredRule::Given,
                               ordered_json::array({name}));
}

ordered_json text() { return ordered_json{{"type", "string"}}; }

}  // namespace

boost::asio::awaitable<std::optional<DeviceListEntry>> DeviceListEntry::from_connection(Connection connection) {
  // A serial link is tried first, then a D2XX link; any other kind of link yields no entry.
  if (const auto* serial = connection.serial()) co_return from_serial(*serial);
  if (const auto* d2xx = connection.d2xx()) co_return co_await from_d2xx(*d2xx);
  co_return std::nullopt;
}

DeviceListEntry DeviceListEntry::from_serial(const SerialConnection& serial) {
  return DeviceListEntry{Serial{serial.port()}};
}

boost::asio::awaitable<std::optional<DeviceListEntry>> DeviceListEntry::from_d2xx(D2xxConnection d2xx) {
  std::string serial_number = d2xx.serial_number();
  auto com_port = co_await d2xx.com_port();
  auto description = co_await d2xx.description();
  if (!description) co_return std::nullopt;
  // The index is always 0 here, unlike the listing, which fills in the device's position in the
  // sorted list.
  co_return DeviceListEntry{
      D2xx{std::move(serial_number), com_port ? *com_port : std::nullopt, 0, std::move(*description)}};
}

ordered_json DeviceListEntry::serialize() const {
  if (const auto* s = std::get_if<Serial>(&value)) return ordered_json{{"Serial", ordered_json{{"port", s->port}}}};
  if (const auto* d = std::get_if<D2xx>(&value)) {
    return ordered_json{
        {"D2xx", ordered_json{{"serial_number", d->serial_number},
                              {"com_port", d->com_port ? ordered_json(*d->com_port) : ordered_json(nullptr)},
                              {"index", d->index},
                              {"description", d->description}}}};
  }
  // Neither Serial nor D2xx matched, so D3xx is the only remaining alternative and std::get cannot
  // throw.
  const auto& d = std::get<D3xx>(value);
  return ordered_json{{"D3xx", ordered_json{{"serial_number", d.serial_number}, {"description", d.description}}}};
}

common::NamedSchema DeviceListEntry::schema() {
  // Nullable and left out of the D2xx required list, matching the null that serialize writes when
  // no COM port is known.
  ordered_json com_port{{"type", "integer"}, {"format", "int32"}, {"nullable", true}, {"minimum", 0}};
  ordered_json index{{"type", "integer"}, {"minimum", 0}};
  ordered_json alternatives = ordered_json::array(
      {variant_schema("Serial", "Represents a serial device.", {"port"}, {{"port", text()}}),
       variant_schema("D2xx", "Represents a D2XX device.", {"serial_number", "index", "description"},
                      {{"serial_number", text()}, {"com_port", com_port}, {"index", index}, {"description", text()}}),
       variant_schema("D3xx", "Represents a D3XX device.", {"serial_number", "description"},
                      {{"serial_number", text()}, {"description", text()}})});
  return {"DeviceListEntry", ordered_json{{"oneOf", std::move(alternatives)}}};
}

}  // namespace kestrova_srv::connection
