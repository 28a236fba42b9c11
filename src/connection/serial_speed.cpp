// Kept apart: the kernel's terminal structures clash with the C library's.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace kestrova_srv::connection {

bool set_terminal_speed(int fd, std::uint32_t baud_rate) {
  struct termios2 settings {};
  if (ioctl(fd, TCGETS2, &settings) != 0) return false;
  settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));  // input speed follows output
  settings.c_cflag |= BOTHER;
  settings.c_ospeed = baud_rate;
  settings.c_ispeed = baud_rate;
  return ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace kestrova_srv::connection
