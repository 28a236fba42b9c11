/*
 * Wraps a D2XX device opened by serial number. Every copy of D2xxConnection shares one device
 * object, and each driver call on it goes through device_call. create opens the device, sets 8
 * data bits, no parity and one stop bit, then sets the baud rate, the timeouts and flow control
 * off; if any step fails, it closes the device on the pool before returning the error. The baud
 * rate and RTS/CTS flag live in shared atomics that change only after the driver accepts a
 * setting, so info and debug in every copy report the last accepted values. Driver failures map to
 * ConfigurationFailed for settings, Unknown for purges and queries, and Timeout for I/O, except
 * that a device that is gone reads as Disconnected.
 */
#include "connection/d2xx_connection.hpp"

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "connection/device_call.hpp"
#include "connection/driver_units.hpp"
#include "connection/log.hpp"
#include "connection/text.hpp"
#include "runtime/run_blocking.hpp"

namespace kestrova_srv::connection {

namespace asio = boost::asio;
using namespace d2xx;

namespace {

// Both the read and the write timeout are given to FT_SetTimeouts while opening, so a read on a
// quiet device comes back after about 5 ms.
constexpr auto kOpeningTimeout = std::chrono::milliseconds(5);

}  // namespace

std::string D2xxDevice::debug() const { return fmt::format("D2xxDevice({})", handle_); }

std::optional<std::uint32_t> d2xx_com_port(D2xxDevice&) { return std::nullopt; }

// The atomics are held through shared_ptr so that every copy sees the same values; rts_cts starts
// false, which matches the last step of create.
D2xxConnection::D2xxConnection(std::shared_ptr<Device> inner, std::string serial, std::uint32_t baud_rate)
    : inner_(std::move(inner)),
      serial_number_(std::move(serial)),
      baud_rate_(std::make_shared<std::atomic<std::uint32_t>>(baud_rate)),
      rts_cts_enabled_(std::make_shared<std::atomic<bool>>(false)) {}

asio::awaitable<Result<D2xxConnection>> D2xxConnection::create(std::string serial, std::uint32_t baud_rate,
                                                               logging::Span parent,
                                                               std::shared_ptr<D2xxDriver> driver) {
  auto span = operation_span("new", {{"serial", serial}, {"baud_rate", std::to_string(baud_rate)}}, parent);
  logging::emit(logging::Level::Info, kLogTarget, span, "Attempting to connect D2XX device");
  // Each failure is logged on this span before it is returned.
  auto failed = [&](ConnectionError error) { return logged<D2xxConnection>(span, fail(error)); };

  // The driver takes NUL-terminated text: a NUL inside would name another device.
  if (serial.find('\0') != std::string::npos) co_return failed(ConnectionError::ConnectionFailed);

  // From its opening on, the device closes (on the pool) whenever its last owner goes.
  auto device = co_await runtime::run_blocking([&]() -> std::shared_ptr<Device> {
    FT_HANDLE handle = nullptr;
    // If opening fails, nothing is wrapped, and this becomes ConnectionFailed below.
    if (driver->FT_OpenEx(serial.c_str(), FT_OPEN_BY_SERIAL_NUMBER, &handle) != FT_OK) return nullptr;
    return runtime::make_shared_closed_on_pool<Device>(driver, handle);
  });
  if (!device) co_return failed(ConnectionError::ConnectionFailed);
  // unguarded is used here because the device was just made and has no other owner yet.
  bool characterised = co_await runtime::run_blocking([&] {
    const D2xxDevice& opened = device->unguarded();
    return opened.driver().FT_SetDataCharacteristics(opened.handle(), FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE) ==
           FT_OK;
  });
  if (!characterised) {
    // Closed before this returns, so that the device can be opened afresh at once.
    co_await release_on_pool(std::move(device));
    co_return failed(ConnectionError::ConfigurationFailed);
  }

  // The constructor already stores baud_rate; set_baud_rate stores it again once the driver
  // accepts it.
  D2xxConnection connection(std::move(device), std::move(serial), baud_rate);
  auto configured = co_await connection.set_baud_rate(baud_rate, span);
  // Each step runs only if the previous one succeeded, so the caller receives the first error.
  if (configured) configured = co_await connection.set_timeouts(kOpeningTimeout, kOpeningTimeout, span);
  if (configured) configured = co_await connection.set_flow_control_rts_cts(false, span);
  if (!configured) {
    // The device is closed before the error returns, as above, so that it can be reopened at once.
    co_await release_on_pool(std::move(connection.inner_));
    co_return failed(configured.error());
  }
  co_return connection;
}

asio::awaitable<Result<D2xxConnectionInfo>> D2xxConnection::info(logging::Span parent) const {
  auto span = operation_span("info", {}, parent);
  // If the port lookup fails, info still succeeds and gives a null com_port.
  auto port = co_await com_port();
  co_return D2xxConnectionInfo{serial_number_, port ? *port : std::nullopt, baud_rate(), flow_control_rtscts()};
}

asio::awaitable<Result<std::string>> D2xxConnection::description() const {
  // The buffers are zeroed, so until_nul finds an end even if the driver writes short text.
  char serial[64] = {}, text[64] = {};
  FT_STATUS status = co_await device_call(inner_, [&](D2xxDevice& device) {
    std::uint32_t type = 0, id = 0;
    return device.driver().FT_GetDeviceInfo(device.handle(), &type, &id, serial, text, nullptr);
  });
  if (status != FT_OK) co_return fail(ConnectionError::Unknown);
  co_return lossy_utf8(until_nul(text));
}

asio::awaitable<Result<std::optional<std::uint32_t>>> D2xxConnection::com_port() const {
  co_return fail(ConnectionError::Unknown);
}

asio::awaitable<Status> D2xxConnection::set_baud_rate(std::uint32_t baud_rate, logging::Span parent) const {
  auto span = operation_span("set_baud_rate", {{"baud_rate", std::to_string(baud_rate)}}, parent);
  logging::emit(logging::Level::Info, kLogTarget, span, "Setting baud rate");
  // The store happens only once the driver has accepted the rate, so a rejected rate leaves the
  // previously reported one in place.
  auto remembered = baud_rate_;
  bool set = co_await device_call(inner_, [&](D2xxDevice& device) {
    if (device.driver().FT_SetBaudRate(device.handle(), baud_rate) != FT_OK) return false;
    remembered->store(baud_rate, std::memory_order_relaxed);
    return true;
  });
  if (!set) co_return logged<void>(span, fail(ConnectionError::ConfigurationFailed));
  co_return Status();
}

asio::awaitable<Status> D2xxConnection::set_timeouts(std::chrono::nanoseconds read, std::chrono::nanoseconds write,
                                                     logging::Span parent) const {
  auto span =
      operation_span("set_timeouts", {{"read", debug_duration(read)}, {"write", debug_duration(write)}}, parent);
  // If whole_ms gives no value for either duration, the call fails before the device is touched.
  auto read_ms = whole_ms(read), write_ms = whole_ms(write);
  if (!read_ms || !write_ms) co_return logged<void>(span, fail(ConnectionError::ConfigurationFailed));
  FT_STATUS status = co_await device_call(
      inner_, [&](D2xxDevice& device) { return device.driver().FT_SetTimeouts(device.handle(), *read_ms, *write_ms); });
  if (status != FT_OK) co_return logged<void>(span, fail(ConnectionError::ConfigurationFailed));
  co_return Status();
}

asio::awaitable<Status> D2xxConnection::set_flow_control_rts_cts(bool enabled, logging::Span parent) const {
  auto span = operation_span("set_flow_control_rts_cts", {{"enabled", bool_text(enabled)}}, parent);
  logging::emit(logging::Level::Debug, kLogTarget, span, "Setting flow control (RTS/CTS) to " + bool_text(enabled));
  auto remembered = rts_cts_enabled_;
  // The two zeros after mode are the XON and XOFF characters, which are not used in these modes.
  std::uint16_t mode = enabled ? FT_FLOW_RTS_CTS : FT_FLOW_NONE;
  bool set = co_await device_call(inner_, [&](D2xxDevice& device) {
    if (device.driver().FT_SetFlowControl(device.handle(), mode, 0, 0) != FT_OK) return false;
    remembered->store(enabled, std::memory_order_relaxed);
    return true;
  });
  if (!set) co_return logged<void>(span, fail(ConnectionError::ConfigurationFailed));
  co_return Status();
}

asio::awaitable<Status> D2xxConnection::clear_input_buffer(logging::Span parent) const {
  return purge(FT_PURGE_RX, operation_span("clear_input_buffer", {}, parent));
}

asio::awaitable<Status> D2xxConnection::clear_output_buffer(logging::Span parent) const {
  return purge(FT_PURGE_TX, operation_span("clear_output_buffer", {}, parent));
}

// mask selects which buffer the driver purges (receive or transmit); any failing status becomes
// Unknown.
asio::awaitable<Status> D2xxConnection::purge(std::uint32_t mask, logging::Span span) const {
  FT_STATUS status =
      co_await device_call(inner_, [&](D2xxDevice& device) { return device.driver().FT_Purge(device.handle(), mask); });
  if (status != FT_OK) co_return logged<void>(span, fail(ConnectionError::Unknown));
  co_return Status();
}

asio::awaitable<Status> D2xxConnection::clear_buffers(logging::Span parent) const {
  // The input buffer is cleared first; if that fails, the output buffer is left as it was and that
  // error is returned.
  auto input = co_await clear_input_buffer(parent);
  if (!input) co_return input;
  co_return co_await clear_output_buffer(parent);
}

asio::awaitable<Result<std::size_t>> D2xxConnection::send(std::span<const std::uint8_t> buf) const {
  std::uint32_t written = 0;
  FT_STATUS status = co_await device_call(inner_, [&](D2xxDevice& device) {
    // clamp_count bounds the size to the driver's count type, so fewer bytes than buf holds may go
    // out; the return value is the count actually written.
    return device.driver().FT_Write(device.handle(), buf.data(), clamp_count(buf.size()), &written);
  });
  // Every failing status is reported as Timeout.
  if (status != FT_OK) co_return fail(ConnectionError::Timeout);
  co_return std::size_t{written};
}

asio::awaitable<Result<std::size_t>> D2xxConnection::recv(std::span<std::uint8_t> buf) const {
  std::uint32_t read = 0;
  FT_STATUS status = co_await device_call(inner_, [&](D2xxDevice& device) {
    return device.driver().FT_Read(device.handle(), buf.data(), clamp_count(buf.size()), &read);
  });
  // A reader must not retry a device that is gone for ever.
  if (status == FT_DEVICE_NOT_FOUND || status == FT_INVALID_HANDLE) co_return fail(ConnectionError::Disconnected);
  // Any other failing status is reported as Timeout, which a reader may retry.
  if (status != FT_OK) co_return fail(ConnectionError::Timeout);
  // This can be zero when the read timeout passed with nothing to read.
  co_return std::size_t{read};
}

asio::awaitable<void> D2xxConnection::release(D2xxConnection connection) {
  // Returns once the device is closed, if this was its last owner.
  co_await release_on_pool(std::move(connection.inner_));
}

std::string D2xxConnection::debug() const {
  // The handle is read through unguarded, without waiting for the device to be free.
  return fmt::format(
      "D2xxConnection {{ inner: AsyncMutex({}), serial_number: {}, baud_rate: {}, rts_cts_enabled: {} }}",
      inner_->unguarded().debug(), common::debug_quote(serial_number_), baud_rate(), flow_control_rtscts());
}

}  // namespace kestrova_srv::connection
