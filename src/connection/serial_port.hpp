// A serial port over the terminal interface: raw mode, 8N1, exclusive use and
// non-blocking reads and writes. Opens only serial lines and pseudo-terminal
// slaves that nobody else uses as a terminal, since the port name comes from
// clients and opening any other device, another terminal included, can have
// side effects.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestrova_srv::connection {

// What a wait for input found: a byte to read, nothing within the limit, or a
// line that is gone (hung up: an unplugged adapter, a closed pseudo-terminal).
enum class Readiness { Readable, Idle, Gone };

// Why a port was not opened.
enum class PortRefusal : std::uint8_t {
  HangUpRate,
  NoSuchDevice,
  NotABoardLine,
  KernelConsole,
  ConsolesUnknown,
  ControllingTerminal,
  TerminalUseUnknown,
  OpenFailed,
  Replaced,
  NoExclusiveUse,
  NotConfigurable,
};

std::string_view display(PortRefusal refusal);

// A refusal with what the log line should name beside it.
struct PortRefused {
  PortRefusal why;
  pid_t process = 0;  // ControllingTerminal: a process it is the controlling terminal of
  pid_t session = 0;  // and that process's session, 0 when outside this PID namespace
  int os_error = 0;   // the failed call's errno, 0 for none

  std::string text() const;
};

class SerialPort {
 public:
  // Refused when the path is not a serial line or a pseudo-terminal slave, is
  // a console of the kernel or some process's controlling terminal, or cannot
  // be opened or configured; a refused terminal is left as it was. A baud rate
  // of 0 is refused: on a terminal it means "hang up".
  static common::Result<SerialPort, PortRefused> open(const std::string& path, std::uint32_t baud_rate);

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
