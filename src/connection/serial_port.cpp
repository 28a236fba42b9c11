#include "connection/serial_port.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/debug_text.hpp"
#include "connection/terminal_users.hpp"

namespace kestrova_srv::connection {

namespace {

// "N" or "A-B" of the kernel's driver table.
bool minor_in_range(const std::string& range, unsigned minor) {
  unsigned low = 0, high = 0;
  char dash = 0;
  std::istringstream in(range);
  if (!(in >> low)) return false;
  if (in >> dash) {
    if (dash != '-' || !(in >> high)) return false;
  } else {
    high = low;
  }
  return minor >= low && minor <= high;
}

// Serial lines and pseudo-terminal slaves are what a board can hang off. The
// other terminals must never be opened for a client: the process's own
// terminal, the console, the pseudo-terminal multiplexer (opening it makes a
// new pseudo-terminal) and the virtual consoles.
bool is_board_line_kind(std::string_view kind) { return kind == "serial" || kind == "pty:slave"; }

// The kernel's list of terminal drivers: name, node, major, minor range, kind.
std::optional<bool> board_line_in_tty_drivers(unsigned major, unsigned minor) {
  std::ifstream drivers("/proc/tty/drivers");
  if (!drivers) return std::nullopt;
  std::string line;
  while (std::getline(drivers, line)) {
    std::istringstream fields(line);
    std::string name, node, range, kind;
    unsigned driver_major = 0;
    if (!(fields >> name >> node >> driver_major >> range >> kind)) continue;
    if (driver_major == major && minor_in_range(range, minor)) return is_board_line_kind(kind);
  }
  return false;
}

// Without the driver list: a terminal backed by a device (a UART, a USB
// adapter) or a pseudo-terminal slave of the Unix98 majors.
bool board_line_in_sysfs(unsigned major, unsigned minor) {
  constexpr unsigned kFirstPtySlaveMajor = 136, kPtySlaveMajors = 8;
  if (major >= kFirstPtySlaveMajor && major < kFirstPtySlaveMajor + kPtySlaveMajors) return true;
  std::string dev = fmt::format("/sys/dev/char/{}:{}", major, minor);
  char target[512];
  ssize_t n = readlink((dev + "/subsystem").c_str(), target, sizeof(target) - 1);
  if (n < 0 || !std::string_view(target, static_cast<std::size_t>(n)).ends_with("/tty")) return false;
  struct stat device {};
  return stat((dev + "/device").c_str(), &device) == 0;
}

// The classic speed codes: a port set with one of them reports it back as such.
std::optional<speed_t> classic_speed(std::uint32_t baud_rate) {
  static constexpr std::pair<std::uint32_t, speed_t> kSpeeds[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (auto [rate, code] : kSpeeds) {
    if (rate == baud_rate) return code;
  }
  return std::nullopt;
}

bool apply_speed(int fd, std::uint32_t baud_rate) {
  auto code = classic_speed(baud_rate);
  if (!code) return set_terminal_speed(fd, baud_rate);
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  if (cfsetospeed(&settings, *code) != 0 || cfsetispeed(&settings, *code) != 0) return false;
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

bool configure_raw(int fd, std::uint32_t baud_rate) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  settings.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With at least one byte wanted, a non-blocking read of an empty port
  // reports would-block instead of an empty read.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &settings) != 0) return false;
  return apply_speed(fd, baud_rate);
}

common::Err<PortRefused> refused(PortRefusal why, int os_error = 0) {
  return common::Err{PortRefused{why, 0, 0, os_error}};
}

// Whether another user of the terminal forbids it; asked before anything
// changes the terminal, so that a refused one is left in its mode.
common::Status<PortRefused> nobody_elses(dev_t device) {
  const auto console = is_kernel_console(major(device), minor(device));
  if (!console) return refused(PortRefusal::ConsolesUnknown);
  if (*console) return refused(PortRefusal::KernelConsole);
  const TerminalUse use = controlling_use(major(device), minor(device));
  if (!use.known) return refused(PortRefusal::TerminalUseUnknown);
  if (use.holder.process != 0)
    return common::Err{PortRefused{PortRefusal::ControllingTerminal, use.holder.process, use.holder.session}};
  return {};
}

}  // namespace

bool is_board_line(unsigned major, unsigned minor) {
  if (auto listed = board_line_in_tty_drivers(major, minor)) return *listed;
  return board_line_in_sysfs(major, minor);
}

std::string_view display(PortRefusal refusal) {
  switch (refusal) {
    case PortRefusal::HangUpRate:
      return "a baud rate of 0 hangs the line up";
    case PortRefusal::NoSuchDevice:
      return "there is no character device of that name";
    case PortRefusal::NotABoardLine:
      return "it is neither a serial line nor a pseudo-terminal";
    case PortRefusal::KernelConsole:
      return "it is a console of the kernel";
    case PortRefusal::ConsolesUnknown:
      return "the kernel's consoles cannot be read";
    case PortRefusal::ControllingTerminal:
      return "it is the controlling terminal of a session";
    case PortRefusal::TerminalUseUnknown:
      return "the processes' controlling terminals cannot be read";
    case PortRefusal::OpenFailed:
      return "it cannot be opened";
    case PortRefusal::Replaced:
      return "the device node changed while it was opened";
    case PortRefusal::NoExclusiveUse:
      return "it cannot be held for exclusive use";
    case PortRefusal::NotConfigurable:
      return "it cannot be set to raw mode at the baud rate";
  }
  return "unknown refusal";
}

std::string PortRefused::text() const {
  std::string text(display(why));
  if (process != 0) text += fmt::format(" (process {}, session {})", process, session);
  if (os_error != 0) text += ": " + std::error_code(os_error, std::system_category()).message();
  return text;
}

common::Result<SerialPort, PortRefused> SerialPort::open(const std::string& path, std::uint32_t baud_rate) {
  if (baud_rate == 0) return refused(PortRefusal::HangUpRate);
  struct stat before {};
  if (path.find('\0') != std::string::npos || stat(path.c_str(), &before) != 0 || !S_ISCHR(before.st_mode))
    return refused(PortRefusal::NoSuchDevice);
  if (!is_board_line(major(before.st_rdev), minor(before.st_rdev))) return refused(PortRefusal::NotABoardLine);
  // Not even opened when it is someone else's.
  if (auto free = nobody_elses(before.st_rdev); !free) return common::Err{free.error()};

  // Never our controlling terminal, whatever this process has.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refused(PortRefusal::OpenFailed, errno);
  SerialPort port(fd, path);
  // The node may have been replaced between the checks and the open.
  struct stat after {};
  if (fstat(fd, &after) != 0 || !S_ISCHR(after.st_mode) || after.st_rdev != before.st_rdev)
    return refused(PortRefusal::Replaced);
  if (!isatty(fd)) return refused(PortRefusal::NotABoardLine);
  if (ioctl(fd, TIOCEXCL) != 0) return refused(PortRefusal::NoExclusiveUse, errno);
  if (!configure_raw(fd, baud_rate)) return refused(PortRefusal::NotConfigurable, errno);
  return port;
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SerialPort::~SerialPort() {
  if (fd_ >= 0) ::close(fd_);
}

bool SerialPort::set_baud_rate(std::uint32_t baud_rate) {
  if (baud_rate == 0) return false;
  return apply_speed(fd_, baud_rate);
}

bool SerialPort::set_flow_control_rts_cts(bool enabled) {
  termios settings{};
  if (tcgetattr(fd_, &settings) != 0) return false;
  if (enabled)
    settings.c_cflag |= CRTSCTS;
  else
    settings.c_cflag &= ~CRTSCTS;
  return tcsetattr(fd_, TCSANOW, &settings) == 0;
}

bool SerialPort::discard_input() { return tcflush(fd_, TCIFLUSH) == 0; }

bool SerialPort::discard_output() { return tcflush(fd_, TCOFLUSH) == 0; }

std::optional<std::size_t> SerialPort::try_read(std::span<std::uint8_t> buffer) {
  ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::optional<std::size_t> SerialPort::try_write(std::span<const std::uint8_t> data) {
  ssize_t n = ::write(fd_, data.data(), data.size());
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

Readiness SerialPort::wait_readable(std::chrono::milliseconds limit) const {
  pollfd watched{fd_, POLLIN, 0};
  int ready = ::poll(&watched, 1, static_cast<int>(limit.count()));
  if (ready <= 0) return Readiness::Idle;  // nothing yet, or a signal came first
  if ((watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Readiness::Gone;
  return Readiness::Readable;
}

std::string SerialPort::debug() const {
  return fmt::format("SerialPort {{ fd: {}, path: {} }}", fd_, common::debug_quote(path_));
}

}  // namespace kestrova_srv::connection
