// A serial port over the terminal interface: raw mode, 8N1, exclusive use and
// non-blocking reads and writes. Opens only serial lines and pseudo-terminal
// slaves, since the port name comes from clients and opening any other device,
// another terminal included, can have side effects.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kestrova_srv::connection {

// What a wait for input found: a byte to read, nothing within the limit, or a
// line that is gone (hung up: an unplugged adapter, a closed pseudo-terminal).
enum class Readiness { Readable, Idle, Gone };

class SerialPort {
 public:
  // Nothing when the path is not a serial line or a pseudo-terminal slave, or
  // it cannot be opened or configured. A baud rate of 0 is refused: on a
  // terminal it means "hang up".
  static std::optional<SerialPort> open(const std::string& path, std::uint32_t baud_rate);

  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  bool set_baud_rate(std::uint32_t baud_rate);
  bool set_flow_control_rts_cts(bool enabled);
  bool discard_input();
  bool discard_output();

  // One non-blocking attempt each; nothing when it failed, would-block included.
  std::optional<std::size_t> try_read(std::span<std::uint8_t> buffer);
  std::optional<std::size_t> try_write(std::span<const std::uint8_t> data);

  // Blocks the calling thread for at most `limit` until input waits.
  Readiness wait_readable(std::chrono::milliseconds limit) const;

  int fd() const { return fd_; }
  std::string debug() const;

 private:
  SerialPort(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Whether the device numbers belong to a serial line or a pseudo-terminal slave.
bool is_board_line(unsigned major, unsigned minor);

// Sets any baud rate, not only the classic table's (the kernel's "other" rate).
bool set_terminal_speed(int fd, std::uint32_t baud_rate);

}  // namespace kestrova_srv::connection
