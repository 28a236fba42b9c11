// A pseudo-terminal in raw mode, so bytes pass unchanged: a serial link opens
// the terminal side by name, whoever plays the board keeps the controlling side.
#pragma once

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace kestrova_srv::board_reader::testing {

struct RawPty {
  int board = -1;    // the controlling side, owned by the caller
  std::string path;  // the terminal side's name; empty when no pseudo-terminal could be had
};

inline RawPty open_raw_pty() {
  RawPty pty;
  int terminal = -1;
  char name[256] = {};
  if (::openpty(&pty.board, &terminal, name, nullptr, nullptr) != 0) return {};
  ::close(terminal);
  pty.path = name;
  termios raw{};
  ::tcgetattr(pty.board, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(pty.board, TCSANOW, &raw);
  return pty;
}

}  // namespace kestrova_srv::board_reader::testing
