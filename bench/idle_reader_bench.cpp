// The share of one core that the whole process uses while a device reader waits
// on a link that sends nothing. A spinning reader keeps a core busy (100 %); an
// idle one only wakes to look at its link and its keep-alive now and then.
// One figure per kind of device link: a serial line on a pseudo-terminal, a D2XX
// device on a scripted driver and a D3XX device on the stand-in library.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "board_reader/board_reader.hpp"
#include "board_reader/keep_alive.hpp"
#include "board_reader/tests/raw_pty.hpp"
#include "connection/connection.hpp"
#include "connection/slot/d3xx_library_slot.hpp"
#include "runtime/thread_registry.hpp"
#include "testsupport/async_test_util.hpp"
#include "testsupport/fake_d2xx_driver.hpp"

namespace {

namespace conn = kestrova_srv::connection;
namespace readers = kestrova_srv::board_reader;
using kestrova_srv::testing::block_on;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::milliseconds(100);
constexpr auto kMeasured = std::chrono::seconds(1);

std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A pseudo-terminal whose board side stays open and silent.
class SilentSerialBoard {
 public:
  SilentSerialBoard() : pty_(readers::testing::open_raw_pty()) {}
  SilentSerialBoard(const SilentSerialBoard&) = delete;
  SilentSerialBoard& operator=(const SilentSerialBoard&) = delete;
  ~SilentSerialBoard() {
    if (pty_.board >= 0) ::close(pty_.board);
  }
  const std::string& path() const { return pty_.path; }

 private:
  readers::testing::RawPty pty_;
};

// The percentage of one core used while the reader of `connection` idles.
double idle_share(conn::Connection connection) {
  kestrova_srv::runtime::ThreadRegistry threads;
  readers::KeepAlive keep_alive = readers::make_keep_alive();
  auto [tx, rx] = kestrova_srv::runtime::Channel<readers::RawItem>::make();
  auto outlet = std::make_shared<readers::LinkOutlet>(std::move(tx));
  auto reader = readers::run_reader_impl(std::move(connection), std::move(outlet), keep_alive, threads, {});
  std::this_thread::sleep_for(kSettle);
  const auto cpu_before = process_cpu_time();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(kMeasured);
  const auto cpu = process_cpu_time() - cpu_before;
  const auto wall = Clock::now() - wall_before;
  keep_alive.reset();
  (void)threads.join_all(std::chrono::seconds(10));
  return 100.0 * std::chrono::duration<double>(cpu).count() / std::chrono::duration<double>(wall).count();
}

std::optional<conn::Connection> serial_link(const SilentSerialBoard& board) {
  if (board.path().empty()) return std::nullopt;
  auto opened = block_on([&] { return conn::SerialConnection::create(board.path(), 115200); });
  if (!opened) return std::nullopt;
  return conn::Connection(std::move(*opened));
}

std::optional<conn::Connection> d2xx_link() {
  auto driver = std::make_shared<conn::testing::FakeD2xxDriver>();
  driver->devices = {{"FT01", "Board"}};
  auto opened = block_on([&] { return conn::D2xxConnection::create("FT01", 115200, {}, driver); });
  if (!opened) return std::nullopt;
  return conn::Connection(std::move(*opened));
}

std::optional<conn::Connection> d3xx_link() {
  if (!conn::d3xx_slot::load(KESTROVA_FAKE_FTD3XX)) return std::nullopt;
  return conn::Connection(conn::D3xxConnection::adopt(reinterpret_cast<void*>(0xD3), "D3"));
}

void report(const char* kind, std::optional<conn::Connection> link) {
  if (!link) {
    std::fprintf(stderr, "idle_reader_bench: no %s link here\n", kind);
    return;
  }
  std::printf("BENCH idle-reader-cpu-%s %.1f %%core\n", kind, idle_share(std::move(*link)));
  std::fflush(stdout);
}

}  // namespace

int main() {
  const SilentSerialBoard board;
  report("serial", serial_link(board));
  report("d2xx", d2xx_link());
  report("d3xx", d3xx_link());
  return 0;
}
