// A board link through a D3XX device: bytes go out on pipe 0x02 and come back
// on pipe 0x82. Opening one is refused on this platform; the other operations
// are those of an open link. Every library call runs on the blocking pool, the
// closing when the last copy goes included.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "connection/connection_info.hpp"
#include "connection/d3xx_library.hpp"
#include "connection/result.hpp"
#include "logging/logging.hpp"
#include "runtime/async_mutex.hpp"

namespace kestrova_srv::connection {

class D3xxDevice {
 public:
  explicit D3xxDevice(d3xx::FT_HANDLE handle) : handle_(handle) {}
  D3xxDevice(const D3xxDevice&) = delete;
  D3xxDevice& operator=(const D3xxDevice&) = delete;
  ~D3xxDevice() {
    if (handle_ != nullptr) d3xx::FT_Close(handle_);
  }
  d3xx::FT_HANDLE handle() const { return handle_; }
  std::string debug() const;

 private:
  d3xx::FT_HANDLE handle_;
};

class D3xxConnection {
 public:
  // Always ConnectionFailed here, whatever the serial number and whether or not
  // the library is loaded; no device is touched.
  static boost::asio::awaitable<Result<D3xxConnection>> create(std::string serial, logging::Span parent = {});

  // One attempt, then retries after pauses of 30 ms, 60 ms, 90 ms ... until one
  // succeeds or the time-out (counted from the first failure) ends; then the
  // first attempt's error.
  static boost::asio::awaitable<Result<D3xxConnection>> new_with_timeout(std::string serial,
                                                                         std::chrono::nanoseconds timeout,
                                                                         logging::Span parent = {});

  // Wraps a device opened by other means; the connection closes it.
  static D3xxConnection adopt(d3xx::FT_HANDLE handle, std::string serial);

  const std::string& serial_number() const { return serial_number_; }
  boost::asio::awaitable<Result<std::string>> description() const;
  boost::asio::awaitable<Result<D3xxConnectionInfo>> info(logging::Span parent = {}) const;
  boost::asio::awaitable<Status> set_timeouts(std::chrono::nanoseconds read, std::chrono::nanoseconds write,
                                              logging::Span parent = {}) const;

  // One transfer each; a failed one aborts its pipe. Timeout for every failure,
  // except that a read reports Disconnected when the library says the device is gone.
  boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> data) const;
  boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) const;

  // Lets go of this copy; when it was the last, returns once the device is
  // closed, so that it can be opened again at once.
  static boost::asio::awaitable<void> release(D3xxConnection connection);

  std::string debug() const;

 private:
  using Device = runtime::Guarded<D3xxDevice>;

  D3xxConnection(std::shared_ptr<Device> inner, std::string serial)
      : inner_(std::move(inner)), serial_number_(std::move(serial)) {}

  std::shared_ptr<Device> inner_;
  std::string serial_number_;
};

}  // namespace kestrova_srv::connection
