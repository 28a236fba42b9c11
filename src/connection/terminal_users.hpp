// Who else a terminal belongs to. A port name comes from clients, and a terminal
// that the kernel writes its console to, or that is some session's controlling
// terminal (a logged-in user's, a getty's), must not be taken over: raw mode
// would go to its owner, what its owner types would go to the board stream, and
// board commands onto its owner's screen.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace kestrova_srv::connection {

// Whether the device numbers are those of a console the kernel writes to (a
// serial line named by console=, for one); nothing when the kernel's list of
// consoles cannot be read.
std::optional<bool> is_kernel_console(unsigned major, unsigned minor);

// Whether a line of the kernel's console list ("ttyS0 -W- (EC p a) 4:64")
// names the device.
bool console_line_names(std::string_view line, unsigned major, unsigned minor);

// A process and its session (0 when the session lies outside this PID
// namespace), with its controlling terminal in the kernel's packed form (0 for
// none).
struct ProcessTerminal {
  pid_t process = 0;
  pid_t session = 0;
  unsigned terminal = 0;
};

// Whether the device is some process's controlling terminal.
struct TerminalUse {
  bool known = false;       // false: the processes could not be looked at
  ProcessTerminal holder{};  // a process it is the controlling terminal of; process 0 for none
};

// The terminal itself answers that (TIOCGSID) only to its own session or on
// its master side, so the processes' records tell it: every process of this
// process's PID namespace that it may see.
TerminalUse controlling_use(unsigned major, unsigned minor);

// What a process's stat record gives ("pid (comm) state ppid pgrp session tty_nr ...").
std::optional<ProcessTerminal> process_terminal(std::string_view stat_record);

// The kernel's packed form of a device number, as process records give it.
unsigned packed_device(unsigned major, unsigned minor);

}  // namespace kestrova_srv::connection
