/*
 * Runs the board link over a shared, guarded SerialPort: every copy shares the port and two
 * atomics holding the last accepted baud rate and flow-control flag. Settings and flushes go
 * through device_call, and a setting reaches its atomic only after the device took it, so info()
 * reports what the port last accepted.
 */
#include "connection/serial_connection.hpp"

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "connection/device_call.hpp"
#include "connection/log.hpp"
#include "runtime/run_blocking.hpp"

namespace kestrova_srv::connection {

namespace asio = boost::asio;

// Flow control starts remembered as off, the state that create then sets on the device.
SerialConnection::SerialConnection(std::shared_ptr<Port> inner, std::string port, std::uint32_t baud_rate)
    : inner_(std::move(inner)),
      port_(std::move(port)),
      baud_rate_(std::make_shared<std::atomic<std::uint32_t>>(baud_rate)),
      rts_cts_enabled_(std::make_shared<std::atomic<bool>>(false)) {}

asio::awaitable<Result<SerialConnection>> SerialConnection::create(std::string port, std::uint32_t baud_rate,
                                                                   logging::Span parent) {
  auto span =
      operation_span("new", {{"port", common::debug_quote(port)}, {"baud_rate", std::to_string(baud_rate)}}, parent);
  logging::emit(logging::Level::Info, kLogTarget, span, "Attempting to connect serial device");

  // Opening a USB serial adapter can take a while; keep it off the runtime's
  // threads. From then on the port closes (on the pool) when its last owner goes.
  using Opened = common::Result<std::shared_ptr<Port>, PortRefused>;
  auto opened = co_await runtime::run_blocking([&]() -> Opened {
    auto serial = SerialPort::open(port, baud_rate);
    if (!serial) return common::Err{serial.error()};
    return runtime::make_shared_closed_on_pool<Port>(std::move(*serial));
  });
  // The caller learns only ConnectionFailed; the specific PortRefusal and its errno survive in
  // this log line alone.
  if (!opened) {
    logging::emit(logging::Level::Error, kLogTarget, span, "Refused to open the serial port: " + opened.error().text());
    co_return logged<SerialConnection>(span, fail(ConnectionError::ConnectionFailed));
  }

  SerialConnection connection(std::move(*opened), std::move(port), baud_rate);
  auto off = co_await connection.set_flow_control_rts_cts(false, span);
  if (!off) {
    // Closing the port before the error returns lets a retry open it again at once, which the
    // exclusive use taken at open would otherwise refuse.
    co_await release_on_pool(std::move(connection.inner_));  // closed before this returns
    co_return logged<SerialConnection>(span, fail(off.error()));
  }
  co_return connection;
}

// Reads the atomics without the port lock, so a setting still in flight on the pool is not
// reflected yet.
SerialConnectionInfo SerialConnection::info() const {
  return SerialConnectionInfo{port_, baud_rate(), flow_control_rtscts()};
}

asio::awaitable<Status> SerialConnection::set_baud_rate(std::uint32_t baud_rate, logging::Span parent) const {
  auto span = operation_span("set_baud_rate", {{"baud_rate", std::to_string(baud_rate)}}, parent);
  logging::emit(logging::Level::Info, kLogTarget, span, "Setting baud rate");
  // The lambda stores through this local copy, so the coroutine frame keeps the atomic alive by
  // itself while the device call runs.
  auto remembered = baud_rate_;
  bool set = co_await device_call(inner_, [&](SerialPort& port) {
    if (!port.set_baud_rate(baud_rate)) return false;
    // Stored only after the device accepted the rate: a refused rate, 0 for one, leaves the
    // remembered value unchanged and yields ConfigurationFailed.
    remembered->store(baud_rate, std::memory_order_relaxed);
    return true;
  });
  if (!set) co_return logged<void>(span, fail(ConnectionError::ConfigurationFailed));
  co_return Status();
}

asio::awaitable<Status> SerialConnection::set_timeout(std::chrono::nanoseconds timeout, logging::Span parent) const {
  auto span = operation_span("set_timeout", {{"timeout", debug_duration(timeout)}}, parent);
  auto port = co_await Port::lock(inner_);
  co_return Status();
}

asio::awaitable<Status> SerialConnection::set_flow_control_rts_cts(bool enabled, logging::Span parent) const {
  auto span = operation_span("set_flow_control_rts_cts", {{"enabled", bool_text(enabled)}}, parent);
  logging::emit(logging::Level::Debug, kLogTarget, span, "Setting flow control (RTS/CTS) to " + bool_text(enabled));
  auto remembered = rts_cts_enabled_;
  bool set = co_await device_call(inner_, [&](SerialPort& port) {
    if (!port.set_flow_control_rts_cts(enabled)) return false;
    remembered->store(enabled, std::memory_order_relaxed);
    return true;
  });
  if (!set) co_return logged<void>(span, fail(ConnectionError::ConfigurationFailed));
  co_return Status();
}

asio::awaitable<Status> SerialConnection::clear_input_buffer(logging::Span parent) const {
  return discard(&SerialPort::discard_input, operation_span("clear_input_buffer", {}, parent));
}

asio::awaitable<Status> SerialConnection::clear_output_buffer(logging::Span parent) const {
  return discard(&SerialPort::discard_output, operation_span("clear_output_buffer", {}, parent));
}

asio::awaitable<Status> SerialConnection::discard(bool (SerialPort::*which)(), logging::Span span) const {
  bool discarded = co_await device_call(inner_, [&](SerialPort& port) { return (port.*which)(); });
  // A failed flush maps to Unknown, unlike the ConfigurationFailed of the settings calls.
  if (!discarded) co_return logged<void>(span, fail(ConnectionError::Unknown));
  co_return Status();
}

asio::awaitable<Status> SerialConnection::clear_buffers(logging::Span parent) const {
  // Two separate device calls, input first; when it fails, the output buffer is left untouched and
  // that error is returned.
  auto input = co_await clear_input_buffer(parent);
  if (!input) co_return input;
  co_return co_await clear_output_buffer(parent);
}

// One non-blocking attempt each: nothing to move off the calling thread.
asio::awaitable<Result<std::size_t>> SerialConnection::send(std::span<const std::uint8_t> data) const {
  auto port = co_await Port::lock(inner_);
  auto written = port->try_write(data);
  // The port is non-blocking, so a full output queue fails here with would-block and is reported
  // as Timeout like any other error.
  if (!written) co_return fail(ConnectionError::Timeout);
  // The count may be below data.size(); the rest is the caller's to send again.
  co_return *written;
}

asio::awaitable<Result<std::size_t>> SerialConnection::recv(std::span<std::uint8_t> buffer) const {
  auto port = co_await Port::lock(inner_);
  auto read = port->try_read(buffer);
  // With VMIN set to 1, an empty port reports would-block, which becomes Timeout; a count of 0
  // passes through as success.
  if (!read) co_return fail(ConnectionError::Timeout);
  co_return *read;
}

asio::awaitable<void> SerialConnection::release(SerialConnection connection) {
  // The parameter was taken by value, so moving its pointer out hands this copy's reference to
  // release_on_pool.
  co_await release_on_pool(std::move(connection.inner_));
}

// The descriptor never changes while the port is open, and this copy keeps it open.
Readiness SerialConnection::wait_readable(std::chrono::milliseconds limit) const {
  return inner_->unguarded().wait_readable(limit);
}

std::string SerialConnection::debug() const {
  return fmt::format("SerialConnection {{ inner: AsyncMutex({}), port: {}, baud_rate: {}, rts_cts_enabled: {} }}",
                     inner_->unguarded().debug(), common::debug_quote(port_), baud_rate(), flow_control_rtscts());
}

}  // namespace kestrova_srv::connection
