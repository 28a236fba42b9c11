#include "connection/serial_connection.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "connection/connection.hpp"
#include "connection/device_list_entry.hpp"
#include "runtime/blocking_pool.hpp"
#include "testsupport/async_test_util.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/temp_dir.hpp"

// The terminal calls that configure or flush one watched device, noted with
// whether they ran on a thread of the blocking pool.
namespace {

std::atomic<dev_t> watched_device = 0;
std::mutex watched_mutex;
std::vector<std::pair<std::string, bool>> watched_calls;

void note_terminal_call(int fd, const char* name) {
  struct stat st {};
  if (watched_device == 0 || fstat(fd, &st) != 0 || st.st_rdev != watched_device) return;
  bool on_pool = kestrova_srv::runtime::blocking_pool().get_executor().running_in_this_thread();
  std::lock_guard lock(watched_mutex);
  watched_calls.emplace_back(name, on_pool);
}

}  // namespace

extern "C" int tcsetattr(int fd, int actions, const termios* settings) noexcept {
  note_terminal_call(fd, "tcsetattr");
  static auto real = reinterpret_cast<int (*)(int, int, const termios*)>(dlsym(RTLD_NEXT, "tcsetattr"));
  return real(fd, actions, settings);
}

extern "C" int tcflush(int fd, int queue) noexcept {
  note_terminal_call(fd, "tcflush");
  static auto real = reinterpret_cast<int (*)(int, int)>(dlsym(RTLD_NEXT, "tcflush"));
  return real(fd, queue);
}

namespace kestrova_srv::connection {
namespace serial_connection_test {

namespace asio = boost::asio;
using kestrova_srv::testing::block_on;

// A pseudo-terminal: the connection opens the terminal side by name, the test
// plays the board on the controlling side.
class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int terminal = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&board_, &terminal, name, nullptr, nullptr), 0);
    close(terminal);
    path_ = name;
    // The board side in raw mode too, so bytes pass unchanged both ways.
    termios raw{};
    tcgetattr(board_, &raw);
    cfmakeraw(&raw);
    tcsetattr(board_, TCSANOW, &raw);
    fcntl(board_, F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    watched_device = 0;
    if (board_ >= 0) close(board_);
  }

  // Notes the terminal calls on the port from now on.
  void watch_port() {
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    std::lock_guard lock(watched_mutex);
    watched_calls.clear();
    watched_device = st.st_rdev;
  }
  static std::vector<std::pair<std::string, bool>> port_calls() {
    std::lock_guard lock(watched_mutex);
    return watched_calls;
  }

  SerialConnection open(std::uint32_t baud = 115200) {
    auto connection = block_on([&] { return SerialConnection::create(path_, baud); });
    EXPECT_TRUE(connection.ok());
    return std::move(*connection);
  }

  // The port's settings as another descriptor sees them (root may open an
  // exclusive terminal again).
  std::optional<termios> port_settings() {
    int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    termios settings{};
    tcgetattr(fd, &settings);
    close(fd);
    return settings;
  }

  // Waits until the board side has data, then reads it.
  std::string board_read() {
    pollfd p{board_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return {};
    char buf[4096];
    ssize_t n = read(board_, buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  void board_write(std::string_view data) { ASSERT_EQ(write(board_, data.data(), data.size()), (ssize_t)data.size()); }

  // The port reports Timeout until the bytes written by the board have crossed over.
  static Result<std::size_t> recv_when_ready(const SerialConnection& c, std::span<std::uint8_t> buf) {
    for (int attempt = 0;; ++attempt) {
      auto got = block_on([&] { return c.recv(buf); });
      if (got.ok() || attempt == 2500) return got;  // about as long as board_read waits
      usleep(2000);
    }
  }

  int board_ = -1;
  std::string path_;
};

TEST_F(SerialTest, OpensWithRequestedSettings) {
  logging::Capture capture;
  SerialConnection c = open(115200);
  EXPECT_EQ(c.info(), (SerialConnectionInfo{path_, 115200, false}));
  EXPECT_EQ(c.port(), path_);

  auto settings = port_settings();
  if (!settings) GTEST_SKIP() << "cannot reopen an exclusive terminal without privileges";
  EXPECT_EQ(cfgetospeed(&*settings), B115200);
  EXPECT_EQ(settings->c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings->c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(settings->c_lflag & (ICANON | ECHO), 0u);

  auto events = capture.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Attempting to connect serial device");
  ASSERT_EQ(events[0].spans.size(), 1u);
  EXPECT_EQ(events[0].spans[0].fields[0].value, '"' + path_ + '"');
  const logging::CapturedEvent& flow = events[1];
  EXPECT_EQ(flow.level, logging::Level::Debug);
  EXPECT_EQ(flow.message, "Setting flow control (RTS/CTS) to false");
  ASSERT_EQ(flow.spans.size(), 2u);
  EXPECT_EQ(flow.spans[0].name, "new");
  EXPECT_EQ(flow.spans[1].name, "set_flow_control_rts_cts");
  EXPECT_TRUE(capture.errors().empty());
}

TEST_F(SerialTest, RefusesWhatIsNotAnOpenableTerminal) {
  testsupport::TempDir dir;
  std::ofstream(dir / "file") << "x";
  struct Case {
    std::string port;
    std::uint32_t baud;
  };
  const Case cases[] = {
      {(dir / "missing").string(), 9600},  // no such port
      {(dir / "file").string(), 9600},     // a regular file
      {dir.path().string(), 9600},         // a directory
      {"/dev/null", 9600},                 // a device that is no terminal
      {"/dev/tty", 9600},                  // the process's own terminal
      {"/dev/ptmx", 9600},                 // opening it makes a new pseudo-terminal
      {"/dev/console", 9600},              // the system console
      {"/dev/tty0", 9600},                 // the current virtual console
      {"/dev/tty1", 9600},                 // a virtual console
      {path_, 0},                          // a terminal, but "hang up" as baud rate
  };
  for (const Case& c : cases) {
    logging::Capture capture;
    auto connection = block_on([&] { return SerialConnection::create(c.port, c.baud); });
    ASSERT_FALSE(connection.ok()) << c.port;
    EXPECT_EQ(connection.error(), ConnectionError::ConnectionFailed);
    auto events = capture.events();
    ASSERT_EQ(capture.errors(), std::vector<std::string>{"failed to connect"}) << c.port;
    const auto& error = events.back();
    ASSERT_EQ(error.spans.size(), 1u);
    EXPECT_EQ(error.spans[0].name, "new");
    ASSERT_EQ(error.spans[0].fields.size(), 2u);
    EXPECT_EQ(error.spans[0].fields[0].name, "port");
    EXPECT_EQ(error.spans[0].fields[0].value, '"' + c.port + '"');
    EXPECT_EQ(error.spans[0].fields[1].value, std::to_string(c.baud));
  }
}

// A child process in a session of its own whose controlling terminal is the
// given terminal, as a login shell's is, until it is let go.
class ControllingChild {
 public:
  explicit ControllingChild(int terminal) {
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {  // only async-signal-safe calls from here on
      char byte = 0;
      if (setsid() < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(1);
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      close(hold[1]);
      while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    hold_ = hold[1];
    char byte = 0;
    ready_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~ControllingChild() { let_go(); }
  ControllingChild(const ControllingChild&) = delete;
  ControllingChild& operator=(const ControllingChild&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  // Ends the child, and with its session the terminal's tie to it.
  void let_go() {
    if (hold_ >= 0) close(std::exchange(hold_, -1));
    if (pid_ > 0) waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc)) &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// A pseudo-terminal that is some session's controlling terminal (a logged-in
// user's) is refused with an ERROR that says why, and left as it was: its
// settings unchanged and not held for exclusive use, which would lock its
// owner out of opening it again. Once the session has let go of it, it is a
// port like any other.
TEST_F(SerialTest, RefusesTheControllingTerminalOfASession) {
  int terminal = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(terminal, &before), 0);  // a terminal's own settings: echo, canonical input
  ControllingChild child(terminal);
  ASSERT_TRUE(child.ready());

  logging::Capture capture;
  auto refused = block_on([&] { return SerialConnection::create(path_, 9600); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ConnectionError::ConnectionFailed);
  EXPECT_EQ(capture.errors(), std::vector<std::string>{"failed to connect"});
  const std::string why = fmt::format("Refused to open the serial port: it is the controlling terminal of a session "
                                      "(process {}, session {})",
                                      child.pid(), child.pid());
  const auto events = capture.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const logging::CapturedEvent& e) {
    return e.level == logging::Level::Error && e.message == why && e.spans.size() == 1 && e.spans[0].name == "new";
  })) << why;

  termios after{};
  ASSERT_EQ(tcgetattr(terminal, &after), 0);
  EXPECT_TRUE(same_settings(before, after));
  int exclusive = -1;
  ASSERT_EQ(ioctl(terminal, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);

  child.let_go();
  auto opened = block_on([&] { return SerialConnection::create(path_, 9600); });
  EXPECT_TRUE(opened.ok());
  close(terminal);
}

TEST_F(SerialTest, SettingsChangeThroughEveryCopy) {
  SerialConnection c = open(115200);
  SerialConnection copy = c;
  logging::Capture capture;

  ASSERT_TRUE(block_on([&] { return copy.set_baud_rate(9600); }).ok());
  EXPECT_EQ(c.info().baud_rate, 9600u);
  if (auto settings = port_settings()) {
    EXPECT_EQ(cfgetospeed(&*settings), B9600);
  }

  auto refused = block_on([&] { return c.set_baud_rate(0); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ConnectionError::ConfigurationFailed);
  EXPECT_EQ(copy.info().baud_rate, 9600u);
  EXPECT_EQ(capture.errors(), std::vector<std::string>{"failed to configure connection"});

  ASSERT_TRUE(block_on([&] { return c.set_flow_control_rts_cts(true); }).ok());
  EXPECT_TRUE(copy.flow_control_rtscts());
  EXPECT_TRUE(copy.info().rts_cts);
  if (auto settings = port_settings()) {
    EXPECT_NE(settings->c_cflag & CRTSCTS, 0u);
  }
  EXPECT_EQ(capture.events().back().message, "Setting flow control (RTS/CTS) to true");

  // A rate outside the classic table is set as such.
  ASSERT_TRUE(block_on([&] { return c.set_baud_rate(250000); }).ok());
  ASSERT_TRUE(block_on([&] { return c.set_baud_rate(9600); }).ok());

  ASSERT_TRUE(block_on([&] { return c.set_timeout(std::chrono::milliseconds(250)); }).ok());
  EXPECT_EQ(c.info(), (SerialConnectionInfo{path_, 9600, true}));
}

TEST_F(SerialTest, SendsAndReceives) {
  SerialConnection c = open();
  std::array<std::uint8_t, 4096> buffer{};

  auto nothing = block_on([&] { return c.recv(buffer); });
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), ConnectionError::Timeout);

  board_write("0123456789");
  auto got = recv_when_ready(c, buffer);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 10u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 10), "0123456789");

  const std::string command = "\xAD\x01\x02";
  auto sent = block_on([&] { return c.send(std::span(reinterpret_cast<const std::uint8_t*>(command.data()), 3)); });
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 3u);
  EXPECT_EQ(board_read(), command);
}

// A port that takes only part of a write reports the part; one that takes
// nothing reports Timeout at once instead of waiting.
TEST_F(SerialTest, PartialAndRefusedWrites) {
  SerialConnection c = open();
  std::vector<std::uint8_t> big(1 << 20, 0x55);
  auto sent = block_on([&] { return c.send(big); });
  ASSERT_TRUE(sent.ok());
  EXPECT_GT(*sent, 0u);
  EXPECT_LT(*sent, big.size());
  Result<std::size_t> more = sent;
  while (more.ok()) more = block_on([&] { return c.send(big); });  // fill what is left
  EXPECT_EQ(more.error(), ConnectionError::Timeout);
}

TEST_F(SerialTest, ClearInputDiscardsPendingBytes) {
  SerialConnection c = open();
  std::array<std::uint8_t, 64> buffer{};
  board_write("a");
  ASSERT_TRUE(recv_when_ready(c, buffer).ok());  // the line works
  board_write("stale");
  // Wait until the bytes have crossed to the terminal side, watching it
  // through a second descriptor that reads nothing.
  int watcher = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (watcher < 0) GTEST_SKIP() << "cannot reopen an exclusive terminal without privileges";
  pollfd p{watcher, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  close(watcher);
  ASSERT_TRUE(block_on([&] { return c.clear_buffers(); }).ok());
  auto got = block_on([&] { return c.recv(buffer); });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), ConnectionError::Timeout);
}

// The port stays open while any copy is held and closes with the last one,
// on the blocking pool: the board side then reads end-of-line (EIO) instead of
// would-block.
TEST_F(SerialTest, LastCopyClosesThePort) {
  std::optional<SerialConnection> original = open();
  std::optional<Connection> copy = Connection(*original);
  original.reset();
  const std::uint8_t byte = 0x42;
  auto sent = block_on([&] { return copy->send(std::span(&byte, 1)); });
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(board_read(), "\x42");

  char buf[8];
  EXPECT_EQ(read(board_, buf, sizeof(buf)), -1);
  EXPECT_EQ(errno, EAGAIN);
  copy.reset();
  EXPECT_TRUE(testsupport::eventually([&] { return read(board_, buf, sizeof(buf)) == -1 && errno == EIO; }));
}

// Releasing the last copy returns once the port is closed: it can be opened
// again at once (it is opened for exclusive use).
TEST_F(SerialTest, ReleaseOfLastCopyWaitsForTheClose) {
  SerialConnection c = open();
  block_on([&] { return Connection::release(Connection(std::move(c))); });
  auto again = block_on([&] { return SerialConnection::create(path_, 9600); });
  EXPECT_TRUE(again.ok());
}

// A wait for input: nothing yet, a byte, and a hung-up line once the board side
// has gone.
TEST_F(SerialTest, WaitForInputTellsIdleReadableAndGone) {
  SerialConnection c = open();
  EXPECT_EQ(c.wait_readable(std::chrono::milliseconds(1)), Readiness::Idle);
  board_write("x");
  EXPECT_EQ(c.wait_readable(std::chrono::seconds(5)), Readiness::Readable);
  close(std::exchange(board_, -1));
  EXPECT_EQ(c.wait_readable(std::chrono::seconds(5)), Readiness::Gone);
}

// Settings and buffer clearing wait on the device (on a USB adapter they are
// USB transfers): they run on the blocking pool, like opening.
TEST_F(SerialTest, DeviceCallsRunOnTheBlockingPool) {
  watch_port();
  SerialConnection c = open();
  ASSERT_TRUE(block_on([&] { return c.set_baud_rate(9600); }).ok());
  ASSERT_TRUE(block_on([&] { return c.set_flow_control_rts_cts(true); }).ok());
  ASSERT_TRUE(block_on([&] { return c.clear_buffers(); }).ok());
  auto calls = port_calls();
  std::vector<std::string> names;
  for (const auto& [name, on_pool] : calls) {
    names.push_back(name);
    EXPECT_TRUE(on_pool) << name;
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "tcflush"), 2);
  EXPECT_GE(std::count(names.begin(), names.end(), "tcsetattr"), 4);  // opening, flow off, baud, flow on
}

// A reader that loops on recv without pause must not starve a setter, even on
// one thread: the lock goes to waiters in turn.
TEST_F(SerialTest, SetterCompletesWhileReaderLoops) {
  SerialConnection c = open();
  asio::io_context ioc;
  std::atomic<bool> stop = false;
  int reads = 0;
  bool set = false;
  asio::co_spawn(
      asio::make_strand(ioc),
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 4096> buffer{};
        while (!stop) {
          auto got = co_await c.recv(buffer);
          ++reads;
          if (!got.ok()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
      },
      asio::detached);
  asio::co_spawn(
      asio::make_strand(ioc),
      [&]() -> asio::awaitable<void> {
        set = (co_await c.set_baud_rate(57600)).ok();
        stop = true;
      },
      asio::detached);
  ioc.run();
  EXPECT_TRUE(set);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(c.baud_rate(), 57600u);
}

TEST_F(SerialTest, DescribesItselfInTheDeviceList) {
  SerialConnection c = open();
  Connection connection(c);
  auto entry = block_on([&] { return DeviceListEntry::from_connection(connection); });
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->serialize().dump(), nlohmann::ordered_json({{"Serial", {{"port", path_}}}}).dump());
  auto info = block_on([&] { return ConnectionInfo::from(connection); });
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->serialize().dump(), "{\"port\":\"" + path_ + "\",\"baud_rate\":115200,\"rts_cts\":false}");
  EXPECT_EQ(connection.kind_name(), "Serial");
  EXPECT_TRUE(connection.debug().starts_with("Serial(SerialConnection { inner: "));
}

}  // namespace serial_connection_test
}  // namespace kestrova_srv::connection
