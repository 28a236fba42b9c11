/*
 * D3XX USB links cannot be opened on this platform: create logs an error and always fails with
 * ConnectionFailed. new_with_timeout makes one attempt, then retries with growing pauses against a
 * deadline, and if the deadline wins it returns the first attempt's error. A connection built by
 * adopt around an existing handle sends each driver call through device_call on the device it
 * shares with its copies. recv tells disconnection apart from time-outs, and release hands the
 * shared device to release_on_pool.
 */
#include "connection/d3xx_connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "common/debug_text.hpp"
#include "connection/device_call.hpp"
#include "connection/driver_units.hpp"
#include "connection/log.hpp"
#include "connection/text.hpp"
#include "runtime/run_blocking.hpp"

namespace kestrova_srv::connection {

namespace asio = boost::asio;
using namespace d3xx;

namespace {

// Base pause: attempt n waits n × 30 ms, so the first three retries start about 30, 90 and 180 ms
// after the loop begins.
constexpr auto kRetryPause = std::chrono::milliseconds(30);

// Never returns a failure. It loops until create succeeds, and otherwise ends only when the race
// with the deadline in new_with_timeout cancels it.
asio::awaitable<Result<D3xxConnection>> retry_until_open(std::string serial, logging::Span span) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::uint32_t attempt = 1;; ++attempt) {
    pause.expires_after(kRetryPause * attempt);
    co_await pause.async_wait(asio::use_awaitable);
    auto connection = co_await D3xxConnection::create(serial, span);
    if (connection) co_return connection;
  }
}

// The position of the open device in the device list, then its details.
std::optional<std::string> read_description(FT_HANDLE handle) {
  auto nodes = read_device_list();
  if (!nodes) return std::nullopt;
  // A null ftHandle marks a device that no one has open; requiring non-null stops a null handle
  // from matching such an entry.
  auto node = std::find_if(nodes->begin(), nodes->end(), [&](const FT_DEVICE_LIST_INFO_NODE& n) {
    return n.ftHandle != nullptr && n.ftHandle == handle;
  });
  if (node == nodes->end()) return std::nullopt;
  std::uint32_t flags = 0, type = 0, id = 0, location = 0;
  // The detail call fills fixed 16- and 32-byte text buffers; until_nul takes the description up
  // to its first NUL.
  char serial[16] = {}, description[32] = {};
  FT_HANDLE found = nullptr;
  auto index = static_cast<std::uint32_t>(node - nodes->begin());
  if (FT_GetDeviceInfoDetail(index, &flags, &type, &id, &location, serial, description, &found) != FT_OK)
    return std::nullopt;
  // A description that is not valid UTF-8 becomes an empty string rather than a failure; only a
  // missing list, a missing entry or a failed detail call give nullopt.
  return strict_utf8(until_nul(description)).value_or("");
}

}  // namespace

std::string D3xxDevice::debug() const { return fmt::format("D3xxDevice({})", handle_); }

asio::awaitable<Result<D3xxConnection>> D3xxConnection::create(std::string serial, logging::Span parent) {
  auto span = operation_span("new", {{"_serial", serial}}, parent);
  logging::emit(logging::Level::Error, kLogTarget, span, "D3XX connections are only supported on Windows");
  co_return logged<D3xxConnection>(span, fail(ConnectionError::ConnectionFailed));
}

asio::awaitable<Result<D3xxConnection>> D3xxConnection::new_with_timeout(std::string serial,
                                                                         std::chrono::nanoseconds timeout,
                                                                         logging::Span parent) {
  using namespace asio::experimental::awaitable_operators;
  auto span = operation_span("new_with_timeout", {{"serial", serial}, {"timeout", debug_duration(timeout)}}, parent);
  // One attempt without a timer first, so a device that opens at once needs no deadline.
  auto first = co_await create(serial, span);
  if (first) co_return first;

  asio::steady_timer deadline(co_await asio::this_coro::executor);
  // A negative timeout is treated as zero, so the deadline is already due and, in practice, only
  // the first attempt counts.
  deadline.expires_after(std::max(timeout, std::chrono::nanoseconds::zero()));
  // The || operator runs both and cancels whichever has not finished; index 0 means the retry loop
  // finished first with a connection.
  auto outcome = co_await (retry_until_open(serial, span) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  // When the deadline wins, the error from the first attempt is returned, not one from a retry.
  co_return logged<D3xxConnection>(span, fail(first.error()));
}

// Wraps a handle that is already open; the serial is kept as given, not read back from the device.
D3xxConnection D3xxConnection::adopt(FT_HANDLE handle, std::string serial) {
  return D3xxConnection(runtime::make_shared_closed_on_pool<Device>(handle), std::move(serial));
}

asio::awaitable<Result<std::string>> D3xxConnection::description() const {
  auto text = co_await device_call(inner_, [](D3xxDevice& device) { return read_description(device.handle()); });
  // Every way of failing to find the description is reported as Unknown.
  if (!text) co_return fail(ConnectionError::Unknown);
  co_return std::move(*text);
}

asio::awaitable<Result<D3xxConnectionInfo>> D3xxConnection::info(logging::Span parent) const {
  auto span = operation_span("info", {}, parent);
  std::string serial = serial_number_;
  auto text = co_await description();
  if (!text) co_return logged<D3xxConnectionInfo>(span, fail(text.error()));
  co_return D3xxConnectionInfo{std::move(serial), std::move(*text)};
}

asio::awaitable<Status> D3xxConnection::set_timeouts(std::chrono::nanoseconds read, std::chrono::nanoseconds write,
                                                     logging::Span parent) const {
  auto span =
      operation_span("set_timeouts", {{"read", debug_duration(read)}, {"write", debug_duration(write)}}, parent);
  auto read_ms = whole_ms(read), write_ms = whole_ms(write);
  // A duration that whole_ms refuses fails before the device is touched, so neither pipe changes.
  if (!read_ms || !write_ms) co_return logged<void>(span, fail(ConnectionError::ConfigurationFailed));
  bool set = co_await device_call(inner_, [&](D3xxDevice& device) {
    // The write pipe is set first; && stops after a failed write pipe, leaving the read pipe's
    // time-out as it was.
    return FT_SetPipeTimeout(device.handle(), kWritePipe, *write_ms) == FT_OK &&
           FT_SetPipeTimeout(device.handle(), kReadPipe, *read_ms) == FT_OK;
  });
  if (!set) co_return logged<void>(span, fail(ConnectionError::ConfigurationFailed));
  co_return Status();
}

asio::awaitable<Result<std::size_t>> D3xxConnection::send(std::span<const std::uint8_t> data) const {
  std::uint32_t written = 0;
  bool sent = co_await device_call(inner_, [&](D3xxDevice& device) {
    // The library takes a writable pointer but only reads the bytes.
    auto* bytes = const_cast<std::uint8_t*>(data.data());
    if (FT_WritePipeEx(device.handle(), kWritePipe, bytes, clamp_count(data.size()), &written, nullptr) == FT_OK)
      return true;
    // A failed write is aborted on its pipe and reported as Timeout; any partial written count is
    // not returned.
    FT_AbortPipe(device.handle(), kWritePipe);
    return false;
  });
  if (!sent) co_return fail(ConnectionError::Timeout);
  co_return std::size_t{written};
}

asio::awaitable<Result<std::size_t>> D3xxConnection::recv(std::span<std::uint8_t> buffer) const {
  std::uint32_t read = 0;
  FT_STATUS status = co_await device_call(inner_, [&](D3xxDevice& device) {
    FT_STATUS read_status =
        FT_ReadPipe(device.handle(), kReadPipe, buffer.data(), clamp_count(buffer.size()), &read, nullptr);
    // A failed read is likewise aborted on its pipe before its status is examined below.
    if (read_status != FT_OK) FT_AbortPipe(device.handle(), kReadPipe);
    return read_status;
  });
  // A reader must not retry a device that is gone for ever.
  if (status == FT_DEVICE_NOT_FOUND || status == FT_INVALID_HANDLE) co_return fail(ConnectionError::Disconnected);
  // Every other failure becomes Timeout, which a reader may retry.
  if (status != FT_OK) co_return fail(ConnectionError::Timeout);
  co_return std::size_t{read};
}

asio::awaitable<void> D3xxConnection::release(D3xxConnection connection) {
  // Moves this copy's share of the device into release_on_pool, leaving the connection passed in
  // without a device.
  co_await release_on_pool(std::move(connection.inner_));
}

std::string D3xxConnection::debug() const {
  // Reads the device for the text through unguarded(), not through device_call.
  return fmt::format("D3xxConnection {{ inner: AsyncMutex({}), serial_number: {} }}", inner_->unguarded().debug(),
                     common::debug_quote(serial_number_));
}

}  // namespace kestrova_srv::connection
