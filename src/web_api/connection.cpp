/*
 * Serves the connection routes. Each handler that may open a link first asks the connection worker
 * to connect when the query names a device. It then fetches whatever link the worker holds and
 * applies the requested settings to it, turning every failure into a RequestError. A connection
 * worker that cannot be reached is answered through worker_link_failed, while a command the worker
 * refuses gets the route's own kind. link_after chains the optional connect with the lookup, so a
 * failed connect ends the request before any setting is tried. apply_settings then changes baud
 * rate, timeouts and flow control in that order, and add_routes registers each handler with its
 * documentation record.
 */
#include "web_api/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "connection/connection.hpp"
#include "connection/listing.hpp"
#include "runtime/run_blocking.hpp"
#include "web_api/models/connection_models.hpp"
#include "web_api/models/connection_replies.hpp"
#include "web_api/worker_link.hpp"

namespace kestrova_srv::web_api::connection_routes {

namespace asio = boost::asio;
namespace conn = ::kestrova_srv::connection;
using http::Method;
using std::chrono::milliseconds;

namespace {

// Log target given to worker_link_failed and to every route record below.
constexpr std::string_view kTarget = "kestrova_srv::web_api::connection";

// The rate a device is opened at when the query names none.
constexpr std::uint32_t kDefaultBaudRate = 115200;

// Wraps a kind as the failing side of an Outcome, so a handler can end with co_return fail(...)
// whatever its success type.
common::Err<RequestError> fail(RequestError error) { return common::Err{error}; }

// The open link, none, or the broken worker link already turned into its reply.
using CurrentLink = Outcome<std::optional<conn::Connection>>;

// The outer result fails only when the worker cannot be reached. An empty optional inside a good
// result means no link is open, and each caller decides whether that is NoConnection or
// InvalidConnectionType.
asio::awaitable<CurrentLink> current_connection(const ServerState& state, const logging::Span& span) {
  // The worker hands back a connection object, which is moved into the result, so each call sees
  // the link as it is at that moment.
  auto current = co_await state.workers().connection_worker().connection();
  if (!current) co_return fail(worker_link_failed(kTarget, span, current.error()));
  co_return std::move(*current);
}

using ConnectReply = workers::connection::LinkResult<workers::connection::Outcome>;

// A connect command's reply: Ok, ConnectionFailed for the worker's own error, Unknown for no reply.
Outcome<Null> connect_outcome(const ConnectReply& reply, const logging::Span& span) {
  // The outer layer is the worker link, the inner one the worker's own connect outcome. They are
  // checked in that order, so an unreachable worker is never reported as ConnectionFailed (400).
  if (!reply) return fail(worker_link_failed(kTarget, span, reply.error()));
  if (!*reply) return fail(RequestError::ConnectionFailed);
  return Null{};
}

// The link the worker holds once the connect the query asked for (if any) went
// through; a failed connect ends the request before the link is looked at.
asio::awaitable<CurrentLink> link_after(const ServerState& state, const std::optional<ConnectReply>& connected,
                                        const logging::Span& span) {
  // No connect was asked for: the link already open, or none, is used as it stands.
  if (connected) {
    auto outcome = connect_outcome(*connected, span);
    // Only the error is carried on; the Null of a good connect is dropped.
    if (!outcome) co_return fail(outcome.error());
  }
  // The lookup runs after the connect, so the handler sees the link that connect just opened
  // rather than the one before it.
  co_return co_await current_connection(state, span);
}

// Only 1 turns RTS/CTS flow control on; 0 and every other value turn it off.
bool rts_cts_enabled(std::uint8_t value) { return value == 1; }

// ---- PUT /connection/udp ----------------------------------------------------

asio::awaitable<Outcome<Null>> connect_udp(ServerState state, Query<models::UdpConnectionAddress> payload,
                                           logging::Span span) {
  // An address pair that does not parse is refused with InvalidArguments (400) before the worker
  // is contacted.
  auto endpoints = payload->parse();
  if (!endpoints) co_return fail(RequestError::InvalidArguments);
  // The pair is the board's endpoint, then the receiver's, in the order connect_udp takes them.
  auto [board, receiver] = *endpoints;
  auto reply = co_await state.workers().connection_worker().connect_udp(board, receiver);
  // A UDP link has nothing to configure afterwards, so the connect's own outcome is the whole
  // reply.
  co_return connect_outcome(reply, span);
}

// ---- PUT /connection/d3xx ---------------------------------------------------

asio::awaitable<Outcome<Null>> connect_d3xx(ServerState state, Query<models::D3xxConfiguration> payload,
                                            logging::Span span) {
  // Stays empty without a serial number, so link_after only looks up the open link and the
  // timeouts apply to it.
  std::optional<ConnectReply> connected;
  if (payload->serial_number)
    connected = co_await state.workers().connection_worker().connect_d3xx(*payload->serial_number);
  auto current = co_await link_after(state, connected, span);
  if (!current) co_return fail(current.error());
  // Reconfiguring without a serial number needs a link that is already open.
  if (!*current) co_return fail(RequestError::NoConnection);
  const conn::D3xxConnection* d3xx = (*current)->d3xx();
  // An open link of another kind is refused, not reconfigured.
  if (d3xx == nullptr) co_return fail(RequestError::InvalidConnectionType);
  if (const auto& timeouts = payload->timeouts) {
    // Timeouts are the only D3XX setting. With none given, the request succeeds having changed
    // nothing beyond the optional connect.
    auto set = co_await d3xx->set_timeouts(milliseconds(timeouts->read_timeout_ms),
                                           milliseconds(timeouts->write_timeout_ms), span);
    if (!set) co_return fail(RequestError::ConnectionConfigurationFailed);
  }
  co_return Null{};
}

// ---- PUT /connection/serial, PUT /connection/d2xx -----------------------------

// The changes a query asks of an open serial or D2XX link, in the order they are
// applied. The baud rate is absent when the device was just opened at it.
struct DeviceSettings {
  // Absent also when the query gave no rate, in which case the rate is left as it is.
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::pair<milliseconds, milliseconds>> timeouts;  // read, write (a serial line has one)
  // The raw query value, turned into on or off by rts_cts_enabled only when it is applied.
  std::optional<std::uint8_t> rts_cts;
};

// A serial line takes one timeout, so only the first (read) value of the pair reaches it; a D2XX
// device takes both.
template <class Device>
asio::awaitable<conn::Status> set_device_timeouts(const Device& device, std::pair<milliseconds, milliseconds> timeouts,
                                                  const logging::Span& span) {
  // Chosen at compile time, so each Device type only needs the timeout method its own branch
  // calls.
  if constexpr (std::is_same_v<Device, conn::SerialConnection>)
    co_return co_await device.set_timeout(timeouts.first, span);
  else
    co_return co_await device.set_timeouts(timeouts.first, timeouts.second, span);
}

// The first setting the device refuses ends the request; those before it stay.
template <class Device>
asio::awaitable<Outcome<Null>> apply_settings(const Device& device, DeviceSettings settings,
                                              const logging::Span& span) {
  // Each setting is tried only if present. A refusal returns at once, leaving the later settings
  // untouched and the earlier ones in effect.
  if (settings.baud_rate) {
    auto set = co_await device.set_baud_rate(*settings.baud_rate, span);
    if (!set) co_return fail(RequestError::ConnectionConfigurationFailed);
  }
  if (settings.timeouts) {
    auto set = co_await set_device_timeouts(device, *settings.timeouts, span);
    if (!set) co_return fail(RequestError::ConnectionConfigurationFailed);
  }
  if (settings.rts_cts) {
    auto set = co_await device.set_flow_control_rts_cts(rts_cts_enabled(*settings.rts_cts), span);
    if (!set) co_return fail(RequestError::ConnectionConfigurationFailed);
  }
  co_return Null{};
}

// With a port, the device is opened at the query's baud rate or else at 115200. Without a port,
// the settings go to the serial link already open.
asio::awaitable<Outcome<Null>> configure_serial(ServerState state, Query<models::SerialConfiguration> payload,
                                                logging::Span span) {
  const models::SerialConfiguration& query = *payload;
  std::optional<ConnectReply> connected;
  if (query.port) {
    connected = co_await state.workers().connection_worker().connect_serial(*query.port,
                                                                            query.baud_rate.value_or(kDefaultBaudRate));
  }
  auto current = co_await link_after(state, connected, span);
  if (!current) co_return fail(current.error());
  // No link at all is the wrong kind of link here too.
  const conn::SerialConnection* serial = *current ? (*current)->serial() : nullptr;
  if (serial == nullptr) co_return fail(RequestError::InvalidConnectionType);
  DeviceSettings settings;
  // When the port was just opened, the rate already went into the connect and is not set again.
  // Without a port, the query's rate, if any, is applied to the open link.
  if (!query.port) settings.baud_rate = query.baud_rate;
  // The one timeout fills both halves of the pair; set_device_timeouts uses only the first for a
  // serial line.
  if (query.timeout_ms) settings.timeouts = {milliseconds(*query.timeout_ms), milliseconds(*query.timeout_ms)};
  settings.rts_cts = query.rts_cts;
  co_return co_await apply_settings(*serial, std::move(settings), span);
}

// Follows configure_serial step by step, except that a missing link is answered NoConnection, not
// InvalidConnectionType (both 409).
asio::awaitable<Outcome<Null>> configure_d2xx(ServerState state, Query<models::D2xxConfiguration> payload,
                                              logging::Span span) {
  const models::D2xxConfiguration& query = *payload;
  std::optional<ConnectReply> connected;
  if (query.serial_number) {
    connected = co_await state.workers().connection_worker().connect_d2xx(*query.serial_number,
                                                                          query.baud_rate.value_or(kDefaultBaudRate));
  }
  auto current = co_await link_after(state, connected, span);
  if (!current) co_return fail(current.error());
  if (!*current) co_return fail(RequestError::NoConnection);
  const conn::D2xxConnection* d2xx = (*current)->d2xx();
  if (d2xx == nullptr) co_return fail(RequestError::InvalidConnectionType);
  DeviceSettings settings;
  // As for serial: a freshly opened device keeps the rate it was opened at, e.g. 115200 when the
  // query named none.
  if (!query.serial_number) settings.baud_rate = query.baud_rate;
  if (const auto& timeouts = query.timeouts)
    settings.timeouts = {milliseconds(timeouts->read_timeout_ms), milliseconds(timeouts->write_timeout_ms)};
  settings.rts_cts = query.rts_cts;
  co_return co_await apply_settings(*d2xx, std::move(settings), span);
}

// ---- PUT /connection/disconnect ---------------------------------------------

asio::awaitable<Outcome<Null>> disconnect(ServerState state, logging::Span span) {
  // The outer result is the worker link, the inner one the worker's own disconnect. A refusal
  // becomes DisconnectFailed (500).
  auto reply = co_await state.workers().connection_worker().disconnect();
  if (!reply) co_return fail(worker_link_failed(kTarget, span, reply.error()));
  if (!*reply) co_return fail(RequestError::DisconnectFailed);
  co_return Null{};
}

// ---- PUT /connection/clear --------------------------------------------------

// The pending bytes of a serial or D2XX device; a UDP or D3XX link has none to drop.
asio::awaitable<conn::Status> clear_device_buffers(const conn::Connection& connection, const logging::Span& span) {
  // A serial link is tried before D2XX. For any other kind of link, a default-made Status is
  // returned without touching the device.
  if (const auto* serial = connection.serial()) co_return co_await serial->clear_buffers(span);
  if (const auto* d2xx = connection.d2xx()) co_return co_await d2xx->clear_buffers(span);
  co_return conn::Status{};
}

// Every step runs, in order, only when the one before it succeeded; a packager
// never configured is told only after the table and the queued bytes were cleared.
asio::awaitable<Outcome<Null>> clear_buffers(ServerState state, logging::Span span) {
  auto current = co_await current_connection(state, span);
  if (!current) co_return fail(current.error());
  if (!*current) co_return fail(RequestError::NoConnection);
  auto cleared = co_await clear_device_buffers(**current, span);
  // A device that fails to clear has no kind of its own, so the reply is Unknown (500).
  if (!cleared) co_return fail(RequestError::Unknown);
  // The answer worker is reset in place without being awaited, before the package worker. Its
  // result, if any, is not looked at.
  state.workers().answer_worker().reset();
  auto reset = co_await state.workers().package_worker().reset();
  if (!reset) co_return fail(worker_link_failed(kTarget, span, reset.error()));
  // The package worker's own refusal is answered WorkersNotStarted (412); a lost link to it goes
  // through worker_link_failed instead.
  if (!*reset) co_return fail(RequestError::WorkersNotStarted);
  co_return Null{};
}

// ---- GET /connection/info ---------------------------------------------------

asio::awaitable<Outcome<models::ConnectionInfoResponse>> connection_info(ServerState state, logging::Span span) {
  auto current = co_await current_connection(state, span);
  if (!current) co_return fail(current.error());
  // The possibly empty link is handed to create whole. Only a failure of create becomes Unknown;
  // no link at all is not an error here.
  auto described = co_await models::ConnectionInfoResponse::create(std::move(*current));
  if (!described) co_return fail(RequestError::Unknown);
  co_return std::move(*described);
}

// ---- GET /connection/list ---------------------------------------------------

// The system's devices first, then the open link's own device, even when the
// listing holds it already.
asio::awaitable<Outcome<models::DeviceList>> list_connections(ServerState state, logging::Span span) {
  // The D2XX listing opens every device: never on an io thread.
  auto enumerate = [] { return conn::list_devices(); };
  auto listed = co_await runtime::run_blocking(std::move(enumerate));
  // A listing that fails ends the request before the worker is asked for its link.
  if (!listed) co_return fail(RequestError::Unknown);
  models::DeviceList list{std::move(*listed)};
  auto current = co_await current_connection(state, span);
  if (!current) co_return fail(current.error());
  // With no open link the system listing alone is returned.
  if (*current) {
    auto own = co_await conn::DeviceListEntry::from_connection(std::move(**current));
    // An entry that cannot be made from the link is left out silently, and the listing is still
    // returned.
    if (own) list.devices.push_back(std::move(*own));
  }
  co_return list;
}

// ---- Operation records --------------------------------------------------------

constexpr std::string_view kReconfigureMissing = "Attempted to reconfigure a non-existent connection";

// Summary, a blank line, then two notes. Example: device_key "port" gives "...as long\nas the
// \"port\" field is not provided." followed by the note that connecting first disconnects.
std::string device_route_description(std::string_view summary, std::string_view device_key) {
  return std::string(summary) + "\n\nThis method can also be used to configure an open connection, as long\nas the \"" +
         std::string(device_key) +
         "\" field is not provided.\n\n"
         "If connecting, this method will disconnect any open connection before\n"
         "attempting to connect.\n";
}

// The 409 entry covers reconfiguring with no link, which these handlers answer NoConnection or
// InvalidConnectionType, both mapped to 409 in errors.cpp.
OperationDoc device_route_doc(std::string_view summary, std::string_view device_key) {
  return {.summary = std::string(summary),
          .description = device_route_description(summary, device_key),
          .responses = {{200, "Successfully connected"},
                        {400, "Connection could not be established"},
                        {409, std::string(kReconfigureMissing)}}};
}

}  // namespace

// Each record pairs method, path, log target, name, the handler parameters recorded in the span,
// the error_event flag and the documentation with the handler's address; each add is chained onto
// the one before.
void add_routes(RouteTable<ServerState>& table) {
  table
      .add({.method = Method::Put,
            .path = "/connection/udp",
            .target = kTarget,
            .name = "connect_udp",
            .span = span_of({"state", "payload"}),
            .error_event = true,
            .doc = {.summary = "Connect to a board over UDP.",
                    .description = "Connect to a board over UDP.\n\n"
                                   "This will disconnect any open connection before attempting to connect.",
                    .responses = {{200, "Successfully connected"},
                                  {400, "Connection could not be established due to invalid addresses"}}}},
           &connect_udp)
      .add({.method = Method::Put,
            .path = "/connection/serial",
            .target = kTarget,
            .name = "configure_serial",
            .span = span_of({"state", "payload"}),
            .error_event = true,
            .doc = device_route_doc("Connect to a board over a serial port.", "port")},
           &configure_serial)
      .add({.method = Method::Put,
            .path = "/connection/d2xx",
            .target = kTarget,
            .name = "configure_d2xx",
            .span = span_of({"state", "payload"}),
            .error_event = true,
            .doc = device_route_doc("Connect to a board through D2XX.", "serial_number")},
           &configure_d2xx)
      .add({.method = Method::Put,
            .path = "/connection/d3xx",
            .target = kTarget,
            .name = "connect_d3xx",
            .span = span_of({"state", "payload"}),
            .error_event = true,
            .doc = device_route_doc("Connect to a board through D3XX.", "serial_number")},
           &connect_d3xx)
      .add({.method = Method::Put,
            .path = "/connection/disconnect",
            .target = kTarget,
            .name = "disconnect",
            .span = span_of({"state"}),
            .error_event = true,
            .doc = {.summary = "Disconnect any open connection.",
                    .description = "Disconnect any open connection.",
                    .responses = {{200, "Successfully disconnected"}, {500, "Server failed to disconnect"}}}},
           &disconnect)
      .add({.method = Method::Put,
            .path = "/connection/clear",
            .target = kTarget,
            .name = "clear_buffers",
            .span = span_of({"state"}),
            .error_event = true,
            .doc = {.summary = "Clear input and output buffers for the current connection.",
                    .description = "Clear input and output buffers for the current connection.",
                    .responses = {{200, "Successfully cleared buffers"},
                                  {409, "There is no connection"},
                                  {500, "Server failed to clear buffers"}}}},
           &clear_buffers)
      .add({.method = Method::Get,
            .path = "/connection/info",
            .target = kTarget,
            .name = "connection_info",
            .span = span_of({"state"}),
            .error_event = true,
            .doc = {.summary = "Get information about the current connection.",
                    .description = "Get information about the current connection.",
                    .responses = {{200, "Successfully fetched connection details", "ConnectionInfoResponse"},
                                  {500, "Server failed to fetch connection details"}}}},
           &connection_info)
      .add({.method = Method::Get,
            .path = "/connection/list",
            .target = kTarget,
            .name = "list_connections",
            .span = span_of({"state"}),
            .error_event = true,
            .doc = {.summary = "List all devices connected to the system.",
                    .description = "List all devices connected to the system.\n\n"
                                   "Includes the currently device, if connected.",
                    .responses = {{200, "Successfully listed devices", "DeviceList"},
                                  {500, "Server failed to list devices"}}}},
           &list_connections);
}

}  // namespace kestrova_srv::web_api::connection_routes
