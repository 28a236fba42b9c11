// A board link over a serial port. Copies share the port and the remembered
// settings; the port closes when the last copy goes. Opening, settings, buffer
// clearing and closing run on the blocking pool (on a USB adapter they are USB
// transfers); the single non-blocking reads and writes run on the caller's.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "connection/connection_info.hpp"
#include "connection/result.hpp"
#include "connection/serial_port.hpp"
#include "logging/logging.hpp"
#include "runtime/async_mutex.hpp"

namespace kestrova_srv::connection {

class SerialConnection {
 public:
  // Opens the port at 8N1 without flow control. ConnectionFailed when the port
  // cannot be opened; the error of switching flow control off otherwise.
  static boost::asio::awaitable<Result<SerialConnection>> create(std::string port, std::uint32_t baud_rate,
                                                                 logging::Span parent = {});

  // The remembered settings; takes no lock.
  SerialConnectionInfo info() const;
  const std::string& port() const { return port_; }
  std::uint32_t baud_rate() const { return baud_rate_->load(std::memory_order_relaxed); }
  bool flow_control_rtscts() const { return rts_cts_enabled_->load(std::memory_order_relaxed); }

  boost::asio::awaitable<Status> set_baud_rate(std::uint32_t baud_rate, logging::Span parent = {}) const;
  // Reads and writes never wait, so there is nothing for a time-out to bound.
  boost::asio::awaitable<Status> set_timeout(std::chrono::nanoseconds timeout, logging::Span parent = {}) const;
  boost::asio::awaitable<Status> set_flow_control_rts_cts(bool enabled, logging::Span parent = {}) const;
  boost::asio::awaitable<Status> clear_input_buffer(logging::Span parent = {}) const;
  boost::asio::awaitable<Status> clear_output_buffer(logging::Span parent = {}) const;
  boost::asio::awaitable<Status> clear_buffers(logging::Span parent = {}) const;

  // One non-blocking attempt each; Timeout for every failure, would-block included.
  boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> data) const;
  boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) const;

  // Blocks the calling thread until a byte waits to be read, `limit` passes or
  // the port is gone. It takes no lock, so writes go on meanwhile: for a
  // reader's own thread, never for the runtime's.
  Readiness wait_readable(std::chrono::milliseconds limit) const;

  // Lets go of this copy; when it was the last, returns once the port is
  // closed, so that it can be opened again at once.
  static boost::asio::awaitable<void> release(SerialConnection connection);

  std::string debug() const;

 private:
  using Port = runtime::Guarded<SerialPort>;

  SerialConnection(std::shared_ptr<Port> inner, std::string port, std::uint32_t baud_rate);
  boost::asio::awaitable<Status> discard(bool (SerialPort::*which)(), logging::Span span) const;

  std::shared_ptr<Port> inner_;
  std::string port_;
  std::shared_ptr<std::atomic<std::uint32_t>> baud_rate_;
  std::shared_ptr<std::atomic<bool>> rts_cts_enabled_;
};

}  // namespace kestrova_srv::connection
