#include "board_reader/board_reader.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "board_reader/tests/link_test_support.hpp"
#include "connection/connection.hpp"
#include "connection/slot/d3xx_library_slot.hpp"
#include "connection/udp_link.hpp"
#include "runtime/raw_stream.hpp"
#include "runtime/task_handle.hpp"
#include "testsupport/async_test_util.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/fake_d2xx_driver.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/run_threads.hpp"

namespace kestrova_srv::board_reader {
namespace board_reader_test {

using namespace testing;
using kestrova_srv::connection::D2xxConnection;
using kestrova_srv::connection::D3xxConnection;
using kestrova_srv::connection::endpoint_text;
using kestrova_srv::connection::os_error_debug;
using kestrova_srv::connection::SerialConnection;
using kestrova_srv::connection::testing::FakeD2xxDriver;
using kestrova_srv::testing::block_on;
using testsupport::eventually;

constexpr std::string_view kDisconnectRequest = "Received disconnect request; aborting...";
constexpr std::string_view kOutputDropped = "Output channel dropped; aborting...";

// The reader of one link, with the ends the worker would hold: the keep-alive
// and the raw stream's receiver.
struct ReaderRig {
  runtime::ThreadRegistry threads;
  KeepAlive keep_alive = make_keep_alive();
  runtime::Receiver<RawItem> raw;
  ReaderHandle reader;

  void start(Connection connection, std::chrono::steady_clock::duration udp_gather_pause = kUdpGatherPause) {
    auto [tx, rx] = runtime::Channel<RawItem>::make();
    raw = std::move(rx);
    reader = run_reader_impl(std::move(connection), std::make_shared<LinkOutlet>(std::move(tx)), keep_alive, threads,
                             logging::Span(), udp_gather_pause);
  }
  bool ends() const {
    return eventually([&] { return reader.done(); });
  }
  ~ReaderRig() { EXPECT_TRUE(threads.join_all(kDeadline).detached.empty()); }
};

// --- UDP ---------------------------------------------------------------------

// Parameters: the loopback address, the number of threads.
class UdpReaderTest : public ::testing::TestWithParam<LoopbackCase> {
 protected:
  void SetUp() override {
    if (!board_.ok()) GTEST_SKIP() << "no loopback for " << std::get<0>(GetParam());
    auto bound = kestrova_srv::connection::UdpLinkSocket::bind(udp::endpoint(board_.address(), 0));
    ASSERT_TRUE(bound.ok());
    socket_ = std::move(*bound);
    ASSERT_FALSE(socket_->connect(board_.endpoint()));
  }
  void run() { testsupport::run_threads(ioc_, std::get<1>(GetParam())); }

  FakeBoard board_{std::get<0>(GetParam())};
  asio::io_context ioc_;
  kestrova_srv::connection::UdpSocket socket_;
};

// With its keep-alive gone before it starts, a UDP reader still waits for the
// next datagram, forwards it, and only then ends.
TEST_P(UdpReaderTest, KeepAliveGoneEndsAfterTheNextDatagram) {
  logging::Capture capture;
  ReaderRig rig;
  rig.keep_alive.reset();
  rig.start(Connection(socket_));
  board_.send(socket_->local_endpoint(), datagram(20, 7));
  run();
  EXPECT_EQ(wait_chunk(rig.raw), (Bytes{7, 8, 9, 10}));
  ASSERT_TRUE(rig.ends());
  EXPECT_EQ(worker_lines(capture),
            (std::vector<std::string>{"Running connection reader", std::string(kDisconnectRequest)}));
  EXPECT_TRUE(rig.reader.done());
}

// With nobody receiving the raw stream, the next datagram ends the reader.
TEST_P(UdpReaderTest, ReceiverGoneEndsAtTheNextDatagram) {
  logging::Capture capture;
  ReaderRig rig;
  rig.start(Connection(socket_));
  rig.raw.reset();
  board_.send(socket_->local_endpoint(), datagram(17));
  run();
  ASSERT_TRUE(rig.ends());
  EXPECT_EQ(worker_lines(capture),
            (std::vector<std::string>{"Running connection reader", std::string(kOutputDropped)}));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_EQ(events[1].spans.size(), 1u);
  EXPECT_EQ(events[1].spans[0].name, "run_reader_impl");
  EXPECT_EQ(events[1].spans[0].fields.size(), 3u);
}

// A cancelled reader ends at its pending receive without a word and lets go of
// the socket: its port can be bound again.
TEST_P(UdpReaderTest, CancelledReaderEndsQuietly) {
  logging::Capture capture;
  ReaderRig rig;
  rig.start(Connection(socket_));
  const udp::endpoint receiver = socket_->local_endpoint();
  socket_.reset();
  std::optional<bool> ended;
  auto cancel_and_wait = [](ReaderHandle reader, std::optional<bool>& ended) -> asio::awaitable<void> {
    reader.cancel();
    ended = co_await reader.wait_for_end(kDeadline);
  };
  runtime::spawn_task(ioc_, cancel_and_wait(rig.reader, ended), "canceller");
  run();
  EXPECT_EQ(ended, true);
  EXPECT_EQ(worker_lines(capture), std::vector<std::string>{"Running connection reader"});
  udp::socket rebound(ioc_, receiver.protocol());
  boost::system::error_code ec;
  rebound.bind(receiver, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// A command sent while nothing listens on the board's port comes back as a
// refusal on the next receive; the reader warns and goes on, so the datagrams
// of the board once it listens all arrive.
TEST_P(UdpReaderTest, RefusedCommandDoesNotEndTheReader) {
  logging::Capture capture;
  const udp::endpoint board_at = board_.endpoint();
  board_.close();
  const Bytes command{0xAD, 0x01, 0x00, 0x00};
  ASSERT_TRUE(socket_->try_send(command).ok());
  // The refusal is pending on the socket once the ICMP message came back.
  pollfd refused{socket_->native_handle(), 0, 0};
  ASSERT_EQ(::poll(&refused, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
  ASSERT_TRUE(refused.revents & POLLERR);

  FakeBoard listening(std::get<0>(GetParam()), board_at.port());
  ASSERT_TRUE(listening.ok());
  listening.send(socket_->local_endpoint(), datagram(20, 1));
  listening.send(socket_->local_endpoint(), datagram(19, 5));
  ReaderRig rig;
  rig.start(Connection(socket_));
  // Datagrams queued together may leave as one chunk: what counts is the stream.
  Bytes stream;
  auto take_seven_then_cancel = [](runtime::Receiver<RawItem> raw, ReaderHandle reader,
                                   Bytes& stream) -> asio::awaitable<void> {
    while (stream.size() < 7) {
      auto chunk = co_await next_chunk(raw);
      if (!chunk) break;
      stream.insert(stream.end(), chunk->begin(), chunk->end());
    }
    reader.cancel();
    (void)co_await reader.wait_for_end(kDeadline);
  };
  runtime::spawn_task(ioc_, take_seven_then_cancel(rig.raw, rig.reader, stream), "consumer");
  run();
  EXPECT_EQ(stream, (Bytes{1, 2, 3, 4, 5, 6, 7}));
  std::vector<logging::Level> levels;
  for (const auto& event : capture.events())
    if (event.target == kLogTarget) levels.push_back(event.level);
  EXPECT_EQ(levels, (std::vector<logging::Level>{logging::Level::Debug, logging::Level::Warn}));
  EXPECT_TRUE(logged(capture, "Error receiving data from the socket; continuing. Error: " +
                                  os_error_debug(asio::error::connection_refused)));
}

// A datagram that comes while the reader pauses between drains is taken by the
// next drain, though no later datagram follows it; a cancellation that comes
// during the pause ends the reader.
TEST_P(UdpReaderTest, DatagramDuringThePauseArrivesWithoutALaterOne) {
  ReaderRig rig;
  rig.start(Connection(socket_), std::chrono::milliseconds(300));
  const udp::endpoint receiver = socket_->local_endpoint();
  board_.send(receiver, datagram(20, 1));
  Bytes stream;
  std::optional<bool> ended;
  auto consume = [](const FakeBoard& board, udp::endpoint receiver, runtime::Receiver<RawItem> raw, ReaderHandle reader,
                    Bytes& stream, std::optional<bool>& ended) -> asio::awaitable<void> {
    for (bool sent_second = false; stream.size() < 8;) {
      auto chunk = co_await next_chunk(raw);
      if (!chunk) break;
      stream.insert(stream.end(), chunk->begin(), chunk->end());
      if (sent_second) continue;
      board.send(receiver, datagram(20, 5));  // the reader pauses after the first
      sent_second = true;
    }
    reader.cancel();
    ended = co_await reader.wait_for_end(kDeadline);
  };
  runtime::spawn_task(ioc_, consume(board_, receiver, rig.raw, rig.reader, stream, ended), "consumer");
  run();
  EXPECT_EQ(stream, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ended, true);
}

// Datagrams already queued leave in order, their headers taken off, as few
// chunks; a malformed one (no byte after its header) still lets those before it
// through, then ends the reader with its ERROR line.
TEST_P(UdpReaderTest, QueuedDatagramsLeaveInOrderUntilAMalformedOne) {
  logging::Capture capture;
  const udp::endpoint receiver = socket_->local_endpoint();
  Bytes expected;
  for (std::uint8_t n = 0; n < 100; ++n) {
    const Bytes sent = datagram(16 + 1 + n % 40, n);
    board_.send(receiver, sent);
    const Bytes payload = payload_of(sent);
    expected.insert(expected.end(), payload.begin(), payload.end());
  }
  board_.send(receiver, datagram(16));
  board_.send(receiver, datagram(20, 9));  // after the malformed one: never forwarded
  pollfd queued{socket_->native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&queued, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
  ReaderRig rig;
  rig.start(Connection(socket_));
  run();
  ASSERT_TRUE(rig.ends());
  Bytes stream;
  std::size_t chunks = 0;
  for (auto chunk = rig.raw.try_recv(); chunk; chunk = rig.raw.try_recv(), ++chunks)
    stream.insert(stream.end(), chunk->bytes().begin(), chunk->bytes().end());
  EXPECT_EQ(stream, expected);
  EXPECT_LT(chunks, 100u);
  EXPECT_TRUE(logged(capture, "Return package is malformed, check IP address and/or firmware."));
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpReaderTest, loopback_cases(), loopback_case_name);

// --- devices -----------------------------------------------------------------

// The stand-in D3XX library's control functions.
struct FakeD3xx {
  void (*reset)() = nullptr;
  void (*push_read)(const std::uint8_t*, std::size_t) = nullptr;
  void (*set_read_status)(std::uint32_t) = nullptr;
  const char* (*calls)() = nullptr;

  static const FakeD3xx& get() {
    static const FakeD3xx fake = [] {
      FakeD3xx f;
      if (!kestrova_srv::connection::d3xx_slot::load(KESTROVA_FAKE_FTD3XX)) return f;
      void* library = dlopen(KESTROVA_FAKE_FTD3XX, RTLD_NOW | RTLD_NOLOAD);
      f.reset = reinterpret_cast<void (*)()>(dlsym(library, "fake_d3xx_reset"));
      f.push_read = reinterpret_cast<void (*)(const std::uint8_t*, std::size_t)>(dlsym(library, "fake_d3xx_push_read"));
      f.set_read_status = reinterpret_cast<void (*)(std::uint32_t)>(dlsym(library, "fake_d3xx_set_read_status"));
      f.calls = reinterpret_cast<const char* (*)()>(dlsym(library, "fake_d3xx_calls"));
      return f;
    }();
    return fake;
  }
  void push(std::initializer_list<std::uint8_t> bytes) const { push_read(std::data(bytes), bytes.size()); }
};

// One device link of each kind, with a way to make it send bytes and to pull
// its plug.
class DeviceLink {
 public:
  enum class Kind { Serial, D2xx, D3xx };

  explicit DeviceLink(Kind kind) : kind_(kind) {}

  // Empty when the kind cannot be set up here.
  std::optional<Connection> open() {
    switch (kind_) {
      case Kind::Serial: {
        if (!serial_.ok()) return std::nullopt;
        auto opened = block_on([&] { return SerialConnection::create(serial_.path(), 115200); });
        if (!opened) return std::nullopt;
        return Connection(std::move(*opened));
      }
      case Kind::D2xx: {
        driver_->devices = {{"FT01", "Board"}};
        auto opened = block_on([&] { return D2xxConnection::create("FT01", 115200, {}, driver_); });
        if (!opened) return std::nullopt;
        return Connection(std::move(*opened));
      }
      case Kind::D3xx:
        if (FakeD3xx::get().reset == nullptr) return std::nullopt;
        FakeD3xx::get().reset();
        return Connection(D3xxConnection::adopt(reinterpret_cast<void*>(0xD3), "D3"));
    }
    return std::nullopt;
  }

  void send(std::string_view bytes) {
    if (kind_ == Kind::Serial) serial_.write(bytes);
    if (kind_ == Kind::D2xx) driver_->add_read_data(bytes);
    if (kind_ == Kind::D3xx)
      FakeD3xx::get().push_read(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

  void unplug() {
    if (kind_ == Kind::Serial) serial_.unplug();
    if (kind_ == Kind::D2xx) driver_->gone = true;
    if (kind_ == Kind::D3xx) FakeD3xx::get().set_read_status(2);
  }

 private:
  Kind kind_;
  SerialBoard serial_;
  std::shared_ptr<FakeD2xxDriver> driver_ = std::make_shared<FakeD2xxDriver>();
};

using Kind = DeviceLink::Kind;

std::string kind_name(Kind kind) {
  static const char* const kNames[] = {"serial", "d2xx", "d3xx"};
  return kNames[static_cast<int>(kind)];
}

class DeviceReaderTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    connection_ = link_.open();
    if (!connection_) GTEST_SKIP() << "cannot set up a " << kind_name(GetParam()) << " link here";
  }

  DeviceLink link_{GetParam()};
  std::optional<Connection> connection_;
};

// Chunks arrive in the order of the reads; a dropped keep-alive ends the
// reader at its next test, with the kind's own words.
TEST_P(DeviceReaderTest, ForwardsInOrderUntilTheKeepAliveGoes) {
  logging::Capture capture;
  ReaderRig rig;
  rig.start(*connection_);
  const std::string expected = "first second third";
  for (const char* piece : {"first ", "second ", "third"}) link_.send(piece);
  std::string got;
  while (got.size() < expected.size()) {
    auto chunk = wait_chunk(rig.raw);
    if (!chunk) break;
    got.append(chunk->begin(), chunk->end());
  }
  EXPECT_EQ(got, expected);
  rig.keep_alive.reset();
  ASSERT_TRUE(rig.ends());
  auto ending = GetParam() == Kind::Serial ? kOutputDropped : kDisconnectRequest;
  EXPECT_EQ(worker_lines(capture), (std::vector<std::string>{"Running connection reader", std::string(ending)}));
  // The loop's own events stand outside the reader's span.
  auto events = capture.events();
  EXPECT_TRUE(events.front().in_span("run_reader_impl"));
  EXPECT_TRUE(events.back().spans.empty());
  // The ending names the loop of the kind that logged it, not a logging helper.
  const std::string loop = kind_name(GetParam()) + "_loop(";
  EXPECT_TRUE(std::string_view(events.back().location.file_name()).ends_with("device_reader.cpp"));
  EXPECT_NE(std::string_view(events.back().location.function_name()).find(loop), std::string_view::npos)
      << events.back().location.function_name();
}

// With nobody receiving the raw stream, a reader ends: with data in hand at its
// send, otherwise at its channel test.
TEST_P(DeviceReaderTest, ReceiverGoneEndsTheReader) {
  logging::Capture capture;
  ReaderRig rig;
  rig.start(*connection_);
  rig.raw.reset();
  ASSERT_TRUE(rig.ends());
  auto expected = GetParam() == Kind::Serial ? kOutputDropped : kDisconnectRequest;
  EXPECT_EQ(worker_lines(capture).back(), expected);
}

// A device that is gone ends the reader with the kind's ERROR line instead of
// being read again for ever.
TEST_P(DeviceReaderTest, GoneDeviceEndsTheReader) {
  logging::Capture capture;
  ReaderRig rig;
  rig.start(*connection_);
  link_.unplug();
  ASSERT_TRUE(rig.ends());
  auto expected = GetParam() == Kind::Serial ? "Error receiving data from the socket; aborting..."
                                             : "Error receiving data from the device; aborting...";
  auto events = capture.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().level, logging::Level::Error);
  EXPECT_EQ(events.back().message, expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeviceReaderTest, ::testing::Values(Kind::Serial, Kind::D2xx, Kind::D3xx),
                         [](const auto& info) { return kind_name(info.param); });

// A D3XX read of just the idle word, or of fewer than 2 bytes, carries nothing;
// every other read is forwarded whole.
TEST(D3xxReaderTest, IdleWordAndShortReadsAreDropped) {
  DeviceLink link(Kind::D3xx);
  auto connection = link.open();
  if (!connection) GTEST_SKIP() << "the stand-in D3XX library is missing";
  const FakeD3xx& fake = FakeD3xx::get();
  fake.push({0x01});
  fake.push({0xFA, 0xCE});
  fake.push({0xCE, 0xFA});
  fake.push({0xFA, 0xCE, 0x00});
  fake.push({0xFA, 0xCE, 0xFA, 0xCE});
  fake.push({0xFA});
  fake.push({0x12, 0x34});
  ReaderRig rig;
  rig.start(*connection);
  EXPECT_EQ(wait_chunk(rig.raw), (Bytes{0xCE, 0xFA}));
  EXPECT_EQ(wait_chunk(rig.raw), (Bytes{0xFA, 0xCE, 0x00}));
  EXPECT_EQ(wait_chunk(rig.raw), (Bytes{0xFA, 0xCE, 0xFA, 0xCE}));
  EXPECT_EQ(wait_chunk(rig.raw), (Bytes{0x12, 0x34}));
  rig.keep_alive.reset();
  EXPECT_TRUE(rig.ends());
  EXPECT_EQ(rig.raw.drain_all(), std::deque<RawItem>{RawItem::link_end()});  // nothing after but the link's end
}

// With its keep-alive gone before it starts, a D3XX reader reads nothing.
TEST(D3xxReaderTest, KeepAliveGoneAtStartReadsNothing) {
  DeviceLink link(Kind::D3xx);
  auto connection = link.open();
  if (!connection) GTEST_SKIP() << "the stand-in D3XX library is missing";
  logging::Capture capture;
  ReaderRig rig;
  rig.keep_alive.reset();
  rig.start(*connection);
  ASSERT_TRUE(rig.ends());
  EXPECT_EQ(worker_lines(capture),
            (std::vector<std::string>{"Running connection reader", std::string(kDisconnectRequest)}));
  EXPECT_EQ(std::string(FakeD3xx::get().calls()).find("FT_ReadPipe"), std::string::npos);
}

}  // namespace board_reader_test
}  // namespace kestrova_srv::board_reader
