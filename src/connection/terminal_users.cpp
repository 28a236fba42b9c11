#include "connection/terminal_users.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace kestrova_srv::connection {

namespace {

// "major:minor", the last field of a console line.
bool names_device(std::string_view numbers, unsigned major, unsigned minor) {
  const auto colon = numbers.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned listed_major = 0, listed_minor = 0;
  const auto first = std::from_chars(numbers.data(), numbers.data() + colon, listed_major);
  const auto second = std::from_chars(numbers.data() + colon + 1, numbers.data() + numbers.size(), listed_minor);
  if (first.ec != std::errc() || first.ptr != numbers.data() + colon) return false;
  if (second.ec != std::errc() || second.ptr != numbers.data() + numbers.size()) return false;
  return listed_major == major && listed_minor == minor;
}

std::optional<bool> in_proc_consoles(unsigned major, unsigned minor) {
  std::ifstream consoles("/proc/consoles");
  if (!consoles) return std::nullopt;
  std::string line;
  while (std::getline(consoles, line)) {
    if (console_line_names(line, major, minor)) return true;
  }
  return false;
}

// Without procfs: the names of the active consoles, against the device's own
// name in sysfs.
std::optional<bool> in_sysfs_consoles(unsigned major, unsigned minor) {
  std::ifstream active("/sys/class/tty/console/active");
  if (!active) return std::nullopt;
  char target[512];
  const std::string link = fmt::format("/sys/dev/char/{}:{}", major, minor);
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  if (n < 0) return false;  // no terminal the kernel knows of, so none of its consoles
  const std::string_view path(target, static_cast<std::size_t>(n));
  const std::string_view name = path.substr(path.rfind('/') + 1);
  std::string console;
  while (active >> console) {
    if (console == name) return true;
  }
  return false;
}

bool is_process_id(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// The leading part of a process's stat record: enough for its terminal, even
// behind the longest command name.
std::optional<ProcessTerminal> read_process_terminal(int proc_fd, const char* pid) {
  char path[32];
  const auto written = fmt::format_to_n(path, sizeof(path) - 1, "{}/stat", pid);
  *written.out = '\0';
  const int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;  // gone meanwhile, or hidden from us
  char record[512];
  const ssize_t n = read(fd, record, sizeof(record));
  close(fd);
  if (n <= 0) return std::nullopt;
  return process_terminal(std::string_view(record, static_cast<std::size_t>(n)));
}

}  // namespace

bool console_line_names(std::string_view line, unsigned major, unsigned minor) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.remove_suffix(1);
  const auto space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  return names_device(line.substr(space + 1), major, minor);
}

std::optional<bool> is_kernel_console(unsigned major, unsigned minor) {
  if (auto listed = in_proc_consoles(major, minor)) return listed;
  return in_sysfs_consoles(major, minor);
}

unsigned packed_device(unsigned major, unsigned minor) {
  return (minor & 0xffu) | ((major & 0xfffu) << 8) | ((minor & ~0xffu) << 12);
}

// The command name may hold blanks and parentheses, so the fields after it
// are counted from its last ')'.
std::optional<ProcessTerminal> process_terminal(std::string_view stat_record) {
  const auto name_start = stat_record.find(" (");
  const auto name_end = stat_record.rfind(')');
  if (name_start == std::string_view::npos || name_end == std::string_view::npos || name_end < name_start)
    return std::nullopt;
  long long process = 0;
  const auto pid = std::from_chars(stat_record.data(), stat_record.data() + name_start, process);
  if (pid.ec != std::errc() || pid.ptr != stat_record.data() + name_start || process <= 0) return std::nullopt;
  std::istringstream fields(std::string(stat_record.substr(name_end + 1)));
  std::string state;
  long long parent = 0, group = 0, session = 0, terminal = 0;
  if (!(fields >> state >> parent >> group >> session >> terminal)) return std::nullopt;
  // The kernel prints the packed number as a signed int.
  return ProcessTerminal{static_cast<pid_t>(process), static_cast<pid_t>(session),
                         static_cast<std::uint32_t>(terminal)};
}

TerminalUse controlling_use(unsigned major, unsigned minor) {
  const unsigned wanted = packed_device(major, minor);
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return {};
  bool seen_any = false;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(proc.get());
    if (entry == nullptr) break;
    if (!is_process_id(entry->d_name)) continue;
    const auto process = read_process_terminal(dirfd(proc.get()), entry->d_name);
    if (!process) continue;
    seen_any = true;
    if (process->terminal == wanted) return TerminalUse{true, *process};
  }
  // This process at least must have been seen: otherwise nothing was.
  if (errno != 0 || !seen_any) return {};
  return TerminalUse{true, {}};
}

}  // namespace kestrova_srv::connection
