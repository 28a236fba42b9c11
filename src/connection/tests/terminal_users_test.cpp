/*
 * Table tests for three parsers: console_line_names matches a console-list line against a major
 * and minor, process_terminal reads pid, session and terminal out of a process record, and
 * packed_device folds a major and minor into one number. Each row is reported with its input text,
 * so a failing row shows which input broke it.
 */
#include "connection/terminal_users.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kestrova_srv::connection {
namespace terminal_users_test {

// The kernel's console list names each console's device last.
TEST(TerminalUsersTest, ConsoleLinesNameTheirDevice) {
  struct Case {
    const char* line;
    unsigned major, minor;
    bool names;
  };
  // A line matches only when its last field is exactly major:minor as asked. A trailing newline is
  // accepted. Swapped numbers, a missing field, an empty major and trailing junk are not.
  const Case cases[] = {
      {"ttyS0                -W- (EC  p a)    4:64", 4, 64, true},
      {"ttyS0                -W- (EC  p a)    4:64\n", 4, 64, true},
      {"ttyS0                -W- (EC  p a)    4:64", 4, 65, false},
      {"ttyS0                -W- (EC  p a)    4:64", 64, 4, false},
      {"tty0                 -WU (E  p  )    4:1", 4, 1, true},
      {"ttyUSB0              -W- (EC   a)  188:0", 188, 0, true},
      {"netcon0              -W- (E     )", 4, 64, false},  // no terminal behind it
      {"", 4, 64, false},
      {"ttyS0 -W- (EC p a) 4:64x", 4, 64, false},
      {"ttyS0 -W- (EC p a) :64", 4, 64, false},
  };
  for (const Case& c : cases) EXPECT_EQ(console_line_names(c.line, c.major, c.minor), c.names) << c.line;
}

// A process record gives its pid, session and terminal, whatever its command
// name holds; the terminal as the kernel packs it.
TEST(TerminalUsersTest, ProcessRecordsGiveSessionAndTerminal) {
  struct Case {
    const char* record;
    std::optional<ProcessTerminal> expected;
  };
  // The command name ends at the last ')', so "77 (a) b) (c)" still yields pid 77. After it, the
  // fourth field is the session and the fifth the terminal. A negative terminal field keeps its
  // 32-bit pattern, e.g. -2147448832 becomes 0x80008800.
  const Case cases[] = {
      {"812 (bash) S 800 812 812 34816 900 4194560 1 2", ProcessTerminal{812, 812, 34816}},
      {"77 (a) b) (c) S 1 77 70 34817 -1 0", ProcessTerminal{77, 70, 34817}},
      {"5 (kworker/0:1 idle) I 2 0 0 0 -1", ProcessTerminal{5, 0, 0}},
      {"9 (x) S 1 9 9 -2147448832 9", ProcessTerminal{9, 9, 0x80008800u}},  // a pty of minor 2^19
      {"9 (x) S 1 9", std::nullopt},                                         // cut short
      {"(x) S 1 9 9 0", std::nullopt},
      {"nine (x) S 1 9 9 0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = process_terminal(c.record);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.record;
    if (!got) continue;
    EXPECT_EQ(got->process, c.expected->process) << c.record;
    EXPECT_EQ(got->session, c.expected->session) << c.record;
    EXPECT_EQ(got->terminal, c.expected->terminal) << c.record;
  }
}

TEST(TerminalUsersTest, DeviceNumbersPackAsTheKernelDoes) {
  // The expected values show the layout: the minor's low 8 bits go in bits 0-7, the major starts
  // at bit 8, and the minor's other bits start at bit 20. So (136, 0x12345) gives 0x45 | 0x8800 |
  // 0x12300000 = 0x12308845.
  EXPECT_EQ(packed_device(136, 0), 34816u);
  EXPECT_EQ(packed_device(136, 1), 34817u);
  EXPECT_EQ(packed_device(4, 64), 0x440u);
  EXPECT_EQ(packed_device(136, 0x80000), 0x80008800u);
  EXPECT_EQ(packed_device(136, 0x12345), 0x12308845u);
}

}  // namespace terminal_users_test
}  // namespace kestrova_srv::connection
