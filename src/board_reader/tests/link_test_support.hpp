// What the connection worker's tests share: a board on loopback UDP, a serial
// board on a pseudo-terminal, the log lines of the worker's target, and waits
// with generous limits.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "board_reader/log.hpp"
#include "board_reader/raw_stream.hpp"
#include "board_reader/tests/raw_pty.hpp"
#include "runtime/channel.hpp"
#include "runtime/raw_stream.hpp"
#include "testsupport/eventually_async.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/run_threads.hpp"

namespace kestrova_srv::board_reader::testing {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// A loopback address ("127.0.0.1" or "::1") and a thread count: what the UDP
// tests of readers and workers run with.
using LoopbackCase = std::tuple<const char*, int>;

inline auto loopback_cases() {
  return ::testing::Combine(::testing::Values("127.0.0.1", "::1"), ::testing::ValuesIn(testsupport::kThreadCounts));
}

// "v4_1_threads", "v6_4_threads".
inline std::string loopback_case_name(const ::testing::TestParamInfo<LoopbackCase>& info) {
  return std::string(std::get<0>(info.param)[0] == ':' ? "v6_" : "v4_") + std::to_string(std::get<1>(info.param)) +
         "_threads";
}

// Every wait of these tests has testsupport's one deadline.
using testsupport::eventually_async;
using testsupport::kDeadline;

// A datagram as the board sends it: a 16-byte header, then `payload` bytes
// counting up from `first`.
inline Bytes datagram(std::size_t size, std::uint8_t first = 0) {
  Bytes bytes(size, 0xEE);
  for (std::size_t i = 16; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + (i - 16));
  return bytes;
}

inline Bytes payload_of(const Bytes& datagram) { return Bytes(datagram.begin() + 16, datagram.end()); }

// A board on a loopback address: a plain socket that sends datagrams and
// reads what the link writes to it.
class FakeBoard {
 public:
  // On `port` of the loopback address; any free port for 0.
  explicit FakeBoard(std::string_view loopback, std::uint16_t port = 0) {
    address_ = asio::ip::make_address(std::string(loopback));
    fd_ = ::socket(address_.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    udp::endpoint any(address_, port);
    if (fd_ >= 0 && ::bind(fd_, any.data(), static_cast<socklen_t>(any.size())) != 0) close_fd();
  }
  FakeBoard(const FakeBoard&) = delete;
  FakeBoard& operator=(const FakeBoard&) = delete;
  ~FakeBoard() { close_fd(); }

  // The board stops listening: datagrams to its port are refused from now on.
  void close() { close_fd(); }

  bool ok() const { return fd_ >= 0; }
  asio::ip::address address() const { return address_; }
  udp::endpoint endpoint() const {
    udp::endpoint local;
    socklen_t size = static_cast<socklen_t>(local.capacity());
    ::getsockname(fd_, local.data(), &size);
    local.resize(size);
    return local;
  }

  void send(const udp::endpoint& to, std::span<const std::uint8_t> bytes) const {
    ssize_t sent = ::sendto(fd_, bytes.data(), bytes.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
    EXPECT_EQ(sent, static_cast<ssize_t>(bytes.size()));
  }

  // The next datagram the board gets, if one comes in time.
  std::optional<Bytes> receive() const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1) return std::nullopt;
    Bytes buffer(65536);
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  asio::ip::address address_;
  int fd_ = -1;
};

// A board that sends steadily: a datagram of `size` bytes every `period` from
// its own thread, until destroyed or `kDeadline` has passed.
class StreamingBoard {
 public:
  StreamingBoard(const FakeBoard& board, udp::endpoint to, std::chrono::microseconds period, std::size_t size = 64)
      : thread_([this, &board, to, period, size] {
          const Bytes bytes = datagram(size);
          const auto end = std::chrono::steady_clock::now() + kDeadline;
          for (auto next = std::chrono::steady_clock::now(); !stop_ && next < end; next += period) {
            std::this_thread::sleep_until(next);
            board.send(to, bytes);
            sent_.fetch_add(1);
          }
        }) {}
  StreamingBoard(const StreamingBoard&) = delete;
  StreamingBoard& operator=(const StreamingBoard&) = delete;
  ~StreamingBoard() {
    stop_ = true;
    thread_.join();
  }

  std::size_t sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> sent_ = 0;
  std::thread thread_;
};

// A serial board on a raw pseudo-terminal: the test plays the board on the
// controlling side.
class SerialBoard {
 public:
  SerialBoard() {
    RawPty pty = open_raw_pty();
    board_ = pty.board;
    path_ = std::move(pty.path);
  }
  SerialBoard(const SerialBoard&) = delete;
  SerialBoard& operator=(const SerialBoard&) = delete;
  ~SerialBoard() { unplug(); }

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

  void write(std::string_view bytes) const {
    EXPECT_EQ(::write(board_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What the link wrote, once something came.
  std::string read() const {
    pollfd ready{board_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1) return {};
    char buffer[4096];
    ssize_t n = ::read(board_, buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // The terminal side hangs up.
  void unplug() {
    if (board_ >= 0) ::close(board_);
    board_ = -1;
  }

 private:
  int board_ = -1;
  std::string path_;
};

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The next chunk of the board's bytes on the raw stream, past the marks of
// links' ends, if one comes in time.
inline asio::awaitable<std::optional<Bytes>> next_chunk(runtime::Receiver<RawItem> rx) {
  for (;;) {
    auto item = co_await rx.async_receive_for(kDeadline, asio::use_awaitable);
    if (!item) co_return std::nullopt;
    if (!item->is_mark()) co_return item->bytes();
  }
}

// As above, for a plain thread.
inline std::optional<Bytes> wait_chunk(const runtime::Receiver<RawItem>& rx) {
  for (;;) {
    auto item = rx.recv_for(kDeadline);
    if (!item) return std::nullopt;
    if (!item->is_mark()) return item->bytes();
  }
}

// The messages of the worker's own events, in order.
inline std::vector<std::string> worker_lines(const logging::Capture& capture) {
  std::vector<std::string> lines;
  for (const auto& event : capture.events())
    if (event.target == kLogTarget) lines.push_back(event.message);
  return lines;
}

inline bool logged(const logging::Capture& capture, std::string_view message) {
  for (const auto& line : worker_lines(capture))
    if (line == message) return true;
  return false;
}

}  // namespace kestrova_srv::board_reader::testing
