// A board link over a USB serial converter driven through the D2XX driver
// operations, chosen by the device's serial number. Copies share the device and
// the remembered settings; the device closes when the last copy goes. Every
// driver call runs on the blocking pool, the closing included, and keeps the
// device open until it returns, even when every copy goes meanwhile.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "connection/connection_info.hpp"
#include "connection/d2xx_driver.hpp"
#include "connection/result.hpp"
#include "logging/logging.hpp"
#include "runtime/async_mutex.hpp"

namespace kestrova_srv::connection {

// An open device handle; closing it is the last thing its holder does, on the
// blocking pool.
class D2xxDevice {
 public:
  D2xxDevice(std::shared_ptr<d2xx::D2xxDriver> driver, d2xx::FT_HANDLE handle)
      : driver_(std::move(driver)), handle_(handle) {}
  D2xxDevice(const D2xxDevice&) = delete;
  D2xxDevice& operator=(const D2xxDevice&) = delete;
  ~D2xxDevice() {
    if (handle_ != nullptr) driver_->FT_Close(handle_);
  }

  d2xx::D2xxDriver& driver() const { return *driver_; }
  d2xx::FT_HANDLE handle() const { return handle_; }
  std::string debug() const;

 private:
  std::shared_ptr<d2xx::D2xxDriver> driver_;
  d2xx::FT_HANDLE handle_;
};

// The COM-port number of an open device: never known on this platform.
std::optional<std::uint32_t> d2xx_com_port(D2xxDevice& device);

class D2xxConnection {
 public:
  // Opens the device at 8N1, the given baud rate, 5 ms time-outs and no flow
  // control. ConnectionFailed when it cannot be opened (a serial number holding
  // a NUL byte included); ConfigurationFailed when a setting is refused.
  static boost::asio::awaitable<Result<D2xxConnection>> create(
      std::string serial, std::uint32_t baud_rate, logging::Span parent = {},
      std::shared_ptr<d2xx::D2xxDriver> driver = d2xx::default_driver());

  boost::asio::awaitable<Result<D2xxConnectionInfo>> info(logging::Span parent = {}) const;
  const std::string& serial_number() const { return serial_number_; }
  boost::asio::awaitable<Result<std::string>> description() const;
  boost::asio::awaitable<Result<std::optional<std::uint32_t>>> com_port() const;
  std::uint32_t baud_rate() const { return baud_rate_->load(std::memory_order_relaxed); }
  bool flow_control_rtscts() const { return rts_cts_enabled_->load(std::memory_order_relaxed); }

  boost::asio::awaitable<Status> set_baud_rate(std::uint32_t baud_rate, logging::Span parent = {}) const;
  // Whole milliseconds, fractions dropped; longer than the driver can take is refused.
  boost::asio::awaitable<Status> set_timeouts(std::chrono::nanoseconds read, std::chrono::nanoseconds write,
                                              logging::Span parent = {}) const;
  boost::asio::awaitable<Status> set_flow_control_rts_cts(bool enabled, logging::Span parent = {}) const;
  boost::asio::awaitable<Status> clear_input_buffer(logging::Span parent = {}) const;
  boost::asio::awaitable<Status> clear_output_buffer(logging::Span parent = {}) const;
  boost::asio::awaitable<Status> clear_buffers(logging::Span parent = {}) const;

  // One driver call each, bounded by the device's time-outs; Timeout for every
  // failure, except that a read reports Disconnected when the driver says the
  // device is gone. A buffer longer than the driver's 32-bit count is used in part.
  boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> buf) const;
  boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buf) const;

  // Lets go of this copy; when it was the last, returns once the device is
  // closed, so that it can be opened again at once.
  static boost::asio::awaitable<void> release(D2xxConnection connection);

  std::string debug() const;

 private:
  using Device = runtime::Guarded<D2xxDevice>;

  D2xxConnection(std::shared_ptr<Device> inner, std::string serial, std::uint32_t baud_rate);
  boost::asio::awaitable<Status> purge(std::uint32_t mask, logging::Span span) const;

  std::shared_ptr<Device> inner_;
  std::string serial_number_;
  std::shared_ptr<std::atomic<std::uint32_t>> baud_rate_;
  std::shared_ptr<std::atomic<bool>> rts_cts_enabled_;
};

}  // namespace kestrova_srv::connection
