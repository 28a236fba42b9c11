#include "workers/connection/connection_worker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include "board_reader/tests/link_test_support.hpp"
#include "connection/udp_link.hpp"
#include "runtime/raw_stream.hpp"
#include "runtime/task_handle.hpp"
#include "testsupport/fake_d2xx_driver.hpp"
#include "testsupport/free_descriptors.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/run_threads.hpp"
#include "workers/connection/log.hpp"

namespace kestrova_srv::workers::connection {
namespace connection_worker_test {

using namespace board_reader::testing;
using error::ConnectionWorkerError;
using error::WorkerLinkError;
using kestrova_srv::connection::endpoint_text;
using kestrova_srv::connection::testing::FakeD2xxDriver;
using runtime::TaskHandle;

// The worker with its raw stream, a fake D2XX driver, and a run of a test body
// beside the worker's controller on an io_context of `threads` threads.
class WorkerHarness {
 public:
  explicit WorkerHarness(ConnectionWorkerOptions options = {}) : worker_(make_worker(std::move(options))) {}
  ~WorkerHarness() { EXPECT_TRUE(threads_->join_all(kDeadline).detached.empty()); }

  const ConnectionWorker& worker() const { return worker_; }
  const runtime::Receiver<runtime::RawItem>& raw() const { return raw_rx_; }
  FakeD2xxDriver& driver() { return *driver_; }

  // Runs `body` to its end, then stops the worker, whatever happened in the body.
  void run(int threads, std::function<asio::awaitable<void>()> body) {
    asio::io_context ioc;
    runtime::spawn_task(ioc, worker_.start(), "connection worker");
    TaskHandle task = runtime::spawn_task(ioc, body(), "test body");
    auto stop_after = [](TaskHandle task, ConnectionWorker worker) -> asio::awaitable<void> {
      co_await task.join();
      co_await worker.stop();
    };
    runtime::spawn_task(ioc, stop_after(task, worker_), "stopper");
    testsupport::run_threads(ioc, threads);
    EXPECT_EQ(task.failure(), nullptr);
  }

 private:
  ConnectionWorker make_worker(ConnectionWorkerOptions options) {
    auto [tx, rx] = runtime::Channel<runtime::RawItem>::make();
    raw_rx_ = std::move(rx);
    if (!options.d2xx_driver) options.d2xx_driver = driver_;
    return ConnectionWorker(std::move(tx), threads_, std::move(options));
  }

  std::shared_ptr<runtime::ThreadRegistry> threads_ = std::make_shared<runtime::ThreadRegistry>();
  std::shared_ptr<FakeD2xxDriver> driver_ = std::make_shared<FakeD2xxDriver>();
  runtime::Receiver<runtime::RawItem> raw_rx_;
  ConnectionWorker worker_;
};

bool succeeded(const LinkResult<Outcome>& outcome) { return outcome.ok() && outcome->ok(); }

std::optional<ConnectionWorkerError> worker_error(const LinkResult<Outcome>& outcome) {
  if (!outcome.ok() || outcome->ok()) return std::nullopt;
  return outcome->error();
}

// The receiver endpoint of the open link, if one is open.
asio::awaitable<std::optional<udp::endpoint>> receiver_of(const ConnectionWorker& worker) {
  auto link = co_await worker.connection();
  if (!link || !*link || !(*link)->udp()) co_return std::nullopt;
  co_return (*(*link)->udp())->local_endpoint();
}

// Opens a UDP link to `board` on a free port of its address: the receiver's
// endpoint, or empty (a test failure).
asio::awaitable<std::optional<udp::endpoint>> open_udp(const ConnectionWorker& worker, const FakeBoard& board) {
  const udp::endpoint any_port(board.address(), 0);
  auto connected = co_await worker.connect_udp(board.endpoint(), any_port);
  EXPECT_TRUE(succeeded(connected));
  auto receiver = co_await receiver_of(worker);
  if (!receiver) ADD_FAILURE() << "no UDP link";
  co_return receiver;
}

// The board sends one datagram of 17 bytes and the raw stream gets its last byte.
asio::awaitable<bool> forwards(const FakeBoard& board, runtime::Receiver<runtime::RawItem> raw, udp::endpoint to,
                               std::uint8_t mark) {
  board.send(to, datagram(17, mark));
  auto chunk = co_await next_chunk(std::move(raw));
  co_return chunk == Bytes{mark};
}

constexpr std::size_t kBurstDatagram = 1040;

// The board sends `count` datagrams of kBurstDatagram bytes at once: the
// stream bytes sent.
Bytes send_burst(const FakeBoard& board, const udp::endpoint& to, std::size_t count) {
  Bytes sent;
  for (std::size_t n = 0; n < count; ++n) {
    const Bytes bytes = datagram(kBurstDatagram, static_cast<std::uint8_t>(n));
    board.send(to, bytes);
    sent.insert(sent.end(), bytes.begin() + 16, bytes.end());
  }
  return sent;
}

// Every byte queued on the raw stream, taken.
Bytes raw_bytes(const runtime::Receiver<runtime::RawItem>& raw) {
  Bytes got;
  for (auto item = raw.try_recv(); item; item = raw.try_recv())
    got.insert(got.end(), item->bytes().begin(), item->bytes().end());
  return got;
}

// The raw stream as it is queued: the board's bytes, and "|" for each mark of a link's end.
std::string marked_stream(const runtime::Receiver<runtime::RawItem>& raw) {
  std::string stream;
  for (auto item = raw.try_recv(); item; item = raw.try_recv())
    stream += item->kind() == runtime::RawItem::Kind::LinkEnd ? std::string("|")
                                                              : std::string(item->bytes().begin(), item->bytes().end());
  return stream;
}

// Whether the worker has no link to give before the deadline.
asio::awaitable<bool> link_goes(const ConnectionWorker& worker) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    auto link = co_await worker.connection();
    if (link.ok() && !link->has_value()) co_return true;
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    pause.expires_after(testsupport::kPollPeriod);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// The next `count` bytes of the raw stream, however the reads cut them; fewer
// when no more come in time.
asio::awaitable<Bytes> stream_bytes(runtime::Receiver<runtime::RawItem> raw, std::size_t count) {
  Bytes got;
  while (got.size() < count) {
    auto chunk = co_await next_chunk(raw);
    if (!chunk) break;
    got.insert(got.end(), chunk->begin(), chunk->end());
  }
  co_return got;
}

// How a D3XX device's opening went: the attempts it made and the limit its
// span records.
struct D3xxOpening {
  std::size_t attempts = 0;
  std::optional<std::string> limit;
};

D3xxOpening d3xx_opening(const logging::Capture& capture) {
  D3xxOpening opening;
  for (const auto& event : capture.events()) {
    if (event.message != "D3XX connections are only supported on Windows") continue;
    ++opening.attempts;
    for (const auto& span : event.spans)
      for (const auto& field : span.fields)
        if (span.name == "new_with_timeout" && field.name == "timeout") opening.limit = field.value;
  }
  return opening;
}

// Parameters: the loopback address, the number of threads.
class UdpWorkerTest : public ::testing::TestWithParam<LoopbackCase> {
 protected:
  void SetUp() override {
    if (!board_.ok()) GTEST_SKIP() << "no loopback for " << loopback();
  }
  const char* loopback() const { return std::get<0>(GetParam()); }
  int threads() const { return std::get<1>(GetParam()); }
  udp::endpoint any_port() const { return {asio::ip::make_address(loopback()), 0}; }
  bool v4() const { return board_.address().is_v4(); }

  FakeBoard board_{std::get<0>(GetParam())};
};

// Datagrams lose their 16-byte header and nothing else, however long they
// are; commands reach the board as they are, from the worker and from a copy
// of the link written on directly.
TEST_P(UdpWorkerTest, LinkForwardsDatagramsAndCarriesCommands) {
  logging::Capture capture;
  WorkerHarness harness;
  harness.run(threads(), [&]() -> asio::awaitable<void> {
    const ConnectionWorker& worker = harness.worker();
    auto receiver = co_await open_udp(worker, board_);
    if (!receiver) co_return;
    for (std::size_t size : {17u, 1500u, 1600u, 9000u}) {
      Bytes sent = datagram(size, static_cast<std::uint8_t>(size));
      board_.send(*receiver, sent);
      auto chunk = co_await next_chunk(harness.raw());
      EXPECT_EQ(chunk, payload_of(sent)) << size;
    }

    const Bytes read_command = {0xAD, 0x00, 0x1F};
    auto command = co_await worker.send_command(read_command);
    EXPECT_TRUE(succeeded(command));
    EXPECT_EQ(board_.receive(), (Bytes{0xAD, 0x00, 0x1F}));
    auto link = co_await worker.connection();
    if (!link || !*link) {
      ADD_FAILURE() << "no link to write on";
      co_return;
    }
    const Bytes direct = {0xAD, 0x00, 0x00, 0x07};
    auto sent = co_await (*link)->send(direct);
    EXPECT_TRUE(sent.ok());
    EXPECT_EQ(board_.receive(), direct);
  });

  auto lines = worker_lines(capture);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Dropping existing connection in order to connect UDP");
  EXPECT_EQ(lines[1], "Connected to board: " + endpoint_text(board_.endpoint()) + " via UDP");
  EXPECT_EQ(lines[2].rfind("UDP receive buffer: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "Running connection reader");
  EXPECT_EQ(lines[4], "Sending command: [AD, 00, 1F]");
  for (const auto& event : capture.events()) {
    if (event.target != kLogTarget) continue;
    ASSERT_FALSE(event.spans.empty());
    EXPECT_EQ(event.spans[0].name, "run_connection_task_controller");
    EXPECT_EQ(event.in_span("run_reader_impl"), event.message == "Running connection reader") << event.message;
  }
  // Each line names the command handler that logged it, not a logging helper.
  const std::pair<std::string_view, std::string_view> places[] = {{"Dropping existing connection", "ConnectUdp&"},
                                                                  {"Connected to board", "ConnectUdp&"},
                                                                  {"UDP receive buffer", "ConnectUdp&"},
                                                                  {"Sending command", "Send&"}};
  for (const auto& [message, handler] : places) {
    const auto events = capture.events();
    auto event =
        std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.message.starts_with(message); });
    ASSERT_NE(event, events.end()) << message;
    EXPECT_TRUE(std::string_view(event->location.file_name()).ends_with("connection/controller.cpp")) << message;
    EXPECT_NE(std::string_view(event->location.function_name()).find(handler), std::string_view::npos)
        << message << " from " << event->location.function_name();
  }
  EXPECT_TRUE(capture.errors().empty());
}

// A datagram of 16 bytes or fewer ends the reader with its ERROR line and the
// link's stream with it; a later datagram stays unread, and the link itself
// stays open for commands.
TEST_P(UdpWorkerTest, ShortDatagramEndsTheReaderButNotTheLink) {
  struct Case {
    std::size_t size;
    const char* error;
  };
  const Case cases[] = {{16, "Return package is malformed, check IP address and/or firmware."},
                        {1, "Return package is malformed, check IP address and/or firmware."},
                        {0, "Error receiving data from the socket; aborting..."}};
  for (const Case& c : cases) {
    logging::Capture capture;
    WorkerHarness harness;
    harness.run(threads(), [&]() -> asio::awaitable<void> {
      const ConnectionWorker& worker = harness.worker();
      co_await open_udp(worker, board_);
      auto link = co_await worker.connection();
      if (!link || !*link) {
        ADD_FAILURE() << "no link";
        co_return;
      }
      auto socket = *(*link)->udp();
      board_.send(socket->local_endpoint(), datagram(c.size));
      auto reader_ended = [&] { return logged(capture, c.error); };
      bool ended = co_await eventually_async(reader_ended);
      EXPECT_TRUE(ended) << c.size;
      board_.send(socket->local_endpoint(), datagram(17));
      auto unread = [&] { return socket->available() > 0; };
      bool left_unread = co_await eventually_async(unread);
      EXPECT_TRUE(left_unread);
      // The reader marked the end of the link's stream as it ended, and forwarded nothing.
      auto mark = co_await harness.raw().async_receive_for(kDeadline, asio::use_awaitable);
      EXPECT_TRUE(mark.ok() && mark->kind() == runtime::RawItem::Kind::LinkEnd);
      EXPECT_TRUE(harness.raw().empty());

      auto again = co_await worker.connection();
      EXPECT_TRUE(again.ok() && again->has_value());
      const Bytes one = {0x01};
      auto sent = co_await worker.send_command(one);
      EXPECT_TRUE(succeeded(sent));
      EXPECT_EQ(board_.receive(), Bytes{0x01});
      EXPECT_FALSE(logged(capture, "The board reader has ended; dropping the connection"));
    });
  }
}

// Failures that leave the open link in place: a receiver address that cannot be
// bound (a port another socket holds, an address of another computer), the
// open link's own receiver address with no descriptor left to take its socket
// over, a serial port or D2XX device that cannot be opened. A failed bind or
// take-over says why in its line; the device openings log their own failures,
// the worker nothing.
TEST_P(UdpWorkerTest, FailedOpeningKeepsTheOpenLink) {
  WorkerHarness harness;
  harness.run(threads(), [&]() -> asio::awaitable<void> {
    const ConnectionWorker& worker = harness.worker();
    auto receiver = co_await open_udp(worker, board_);
    if (!receiver) co_return;
    const FakeBoard holder(loopback());  // another socket, which holds its port
    const udp::endpoint held = holder.endpoint();
    const udp::endpoint elsewhere(asio::ip::make_address(v4() ? "192.0.2.1" : "2001:db8::1"), receiver->port());
    const std::vector<std::string> lines[] = {
        {"Failed to bind UDP socket to " + endpoint_text(held) +
         " due to: Os { code: 98, message: \"Address already in use\" }; the open link stays"},
        {"Failed to bind UDP socket to " + endpoint_text(elsewhere) +
         " due to: Os { code: 99, message: \"Cannot assign requested address\" }; the open link stays"},
        {"Failed to take over the UDP socket bound to " + endpoint_text(*receiver) +
         " due to: Os { code: 24, message: \"Too many open files\" }; the open link stays"},
        {},
        {}};

    const std::string no_port = "/nonexistent/tty", no_device = "NO-SUCH-DEVICE";
    for (std::uint8_t attempt = 0; attempt < 5; ++attempt) {
      logging::Capture capture;
      LinkResult<Outcome> outcome = Outcome();
      if (attempt == 0) outcome = co_await worker.connect_udp(board_.endpoint(), held);
      if (attempt == 1) outcome = co_await worker.connect_udp(board_.endpoint(), elsewhere);
      if (attempt == 2) {
        // Every number below the limit taken, as when a process runs out.
        testsupport::FreeDescriptors one(1);
        const int last = ::dup(STDERR_FILENO);
        EXPECT_TRUE(one.ok() && last >= 0);
        outcome = co_await worker.connect_udp(board_.endpoint(), *receiver);
        if (last >= 0) ::close(last);
      }
      if (attempt == 3) outcome = co_await worker.connect_serial(no_port, 9600);
      if (attempt == 4) outcome = co_await worker.connect_d2xx(no_device, 9600);
      EXPECT_EQ(worker_error(outcome), ConnectionWorkerError::ConnectionFailed) << int(attempt);
      EXPECT_EQ(worker_lines(capture), lines[attempt]) << int(attempt);
      auto now = co_await receiver_of(worker);
      EXPECT_EQ(now, receiver) << int(attempt);
      bool still_open = co_await forwards(board_, harness.raw(), *receiver, attempt);
      EXPECT_TRUE(still_open) << int(attempt);
    }
  });
}

// Failures after the open link was dropped: a board address that the socket
// cannot be connected to, and a D3XX device (which cannot be opened here),
// whose opening is tried again until the worker's limit first. No link is open
// afterwards.
TEST_P(UdpWorkerTest, FailedConnectAfterReleaseLeavesNoLink) {
  logging::Capture capture;
  WorkerHarness harness({.limits = {.d3xx_open = std::chrono::milliseconds(200)}});
  harness.run(threads(), [&]() -> asio::awaitable<void> {
    const ConnectionWorker& worker = harness.worker();
    // A link-local board needs an interface the socket is not bound to; an
    // IPv4 socket cannot reach an IPv6 board.
    const udp::endpoint unreachable(asio::ip::make_address(v4() ? "::1" : "fe80::1"), 9);
    co_await open_udp(worker, board_);
    capture.clear();
    auto refused = co_await worker.connect_udp(unreachable, any_port());
    EXPECT_EQ(worker_error(refused), ConnectionWorkerError::ConnectionFailed);
    auto lines = worker_lines(capture);
    EXPECT_EQ(lines.size(), 2u);
    if (lines.size() == 2) {
      EXPECT_EQ(lines[0], "Dropping existing connection in order to connect UDP");
      EXPECT_EQ(lines[1].rfind("Failed to connect UDP due to: Os { code: ", 0), 0u) << lines[1];
    }
    auto link = co_await worker.connection();
    EXPECT_TRUE(link.ok() && !link->has_value());
    const Bytes one = {0x01};
    auto sent = co_await worker.send_command(one);
    EXPECT_EQ(worker_error(sent), ConnectionWorkerError::NoConnection);

    co_await open_udp(worker, board_);
    capture.clear();
    const std::string serial_number = "D3";
    auto d3xx = co_await worker.connect_d3xx(serial_number);
    EXPECT_EQ(worker_error(d3xx), ConnectionWorkerError::ConnectionFailed);
    const D3xxOpening opening = d3xx_opening(capture);
    EXPECT_GT(opening.attempts, 1u);
    EXPECT_EQ(opening.limit, "200ms");
    lines = worker_lines(capture);
    EXPECT_EQ(lines.empty() ? "" : lines.front(), "Dropping existing connection in order to connect D3XX");
    link = co_await worker.connection();
    EXPECT_TRUE(link.ok() && !link->has_value());

    capture.clear();  // with no link open, nothing is dropped and nothing said
    d3xx = co_await worker.connect_d3xx(serial_number);
    EXPECT_EQ(worker_error(d3xx), ConnectionWorkerError::ConnectionFailed);
    EXPECT_EQ(worker_lines(capture), std::vector<std::string>{});
  });
}

// The board's numbered datagrams: a 16-byte header and the number.
Bytes numbered_datagram(std::uint32_t number) {
  Bytes bytes(16 + sizeof number, 0xEE);
  std::memcpy(bytes.data() + 16, &number, sizeof number);
  return bytes;
}

// What the raw stream brought of numbered datagrams: their numbers in stream
// order, and the link ends and gaps marked among them.
struct Numbered {
  std::vector<std::uint32_t> numbers;
  std::size_t link_ends = 0;
  std::size_t gaps = 0;
  Bytes partial;  // a number split across chunks (never, as datagrams are whole)

  void take(const runtime::RawItem& item) {
    if (item.kind() == runtime::RawItem::Kind::LinkEnd) ++link_ends;
    if (item.kind() == runtime::RawItem::Kind::Gap) ++gaps;
    partial.insert(partial.end(), item.bytes().begin(), item.bytes().end());
    std::size_t at = 0;
    for (; at + sizeof(std::uint32_t) <= partial.size(); at += sizeof(std::uint32_t)) {
      std::uint32_t number = 0;
      std::memcpy(&number, partial.data() + at, sizeof number);
      numbers.push_back(number);
    }
    partial.erase(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

// The datagrams of `size` bytes that the worker's lines count as dropped.
std::size_t counted_datagrams(const logging::Capture& capture, std::size_t size) {
  std::size_t bytes = 0;
  for (const auto& event : capture.events())
    if (auto dropped = event.field("bytes_dropped")) bytes += std::stoul(*dropped);
  return bytes / size;
}

// The datagrams the kernel dropped on `socket` for want of room in its buffer.
std::size_t kernel_drops(const kestrova_srv::connection::UdpLinkSocket& socket) {
  std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_MEMINFO, info.data(), &length) != 0) return 0;
  return info[SK_MEMINFO_DROPS];
}

// A connect to the open link's own receiver address and board replaces the
// link while the board streams: every connect succeeds, and the port is never
// let go. The new link reads on where the old one's reader stopped, in the same
// socket, so each numbered datagram reaches the raw stream once, in order
// (unless the kernel dropped it for want of room in the buffer): none of the
// new reader's before the old one's last. Nothing is taken off the socket
// uncounted or counted, and the switch leaves no mark in the stream, neither a
// gap nor a link's end: nothing was lost. A copy of a replaced link sends no
// more. At last a board at another address takes the receiver over: the old
// link's end is marked, the new board's datagrams flow, the old board's are
// refused.
TEST_P(UdpWorkerTest, ConnectToTheOpenLinksReceiverReplacesIt) {
  constexpr int kRounds = 5;
  const std::size_t size = numbered_datagram(0).size();
  logging::Capture capture;
  WorkerHarness harness;
  harness.run(threads(), [&]() -> asio::awaitable<void> {
    const ConnectionWorker& worker = harness.worker();
    auto receiver = co_await open_udp(worker, board_);
    if (!receiver) co_return;
    std::atomic<bool> streaming = true;
    std::atomic<std::uint32_t> streamed = 0;
    std::thread board([&] {
      for (std::uint32_t n = 0; streaming.load(); ++n) {
        board_.send(*receiver, numbered_datagram(n));
        streamed.store(n + 1);
        // Paced, so that the socket's buffer mostly keeps up, yet fast enough
        // that datagrams come while a switch is carried out.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    auto streamed_more = [&](std::uint32_t count) {
      const std::uint32_t before = streamed.load();
      return [&streamed, before, count] { return streamed.load() >= before + count; };
    };
    for (int round = 0; round < kRounds; ++round) {
      auto streaming_on = streamed_more(50);  // named: a temporary lambda in an awaiting expression is destroyed twice
      (void)co_await eventually_async(streaming_on);
      auto old = co_await worker.connection();
      auto connected = co_await worker.connect_udp(board_.endpoint(), *receiver);
      EXPECT_TRUE(succeeded(connected)) << round;
      auto now = co_await receiver_of(worker);
      EXPECT_EQ(now, receiver) << round;
      if (!old.ok() || !old->has_value()) continue;
      const Bytes one = {0x01};
      auto written = co_await (*old)->send(one);
      EXPECT_FALSE(written.ok()) << round;
    }
    auto last_streamed = streamed_more(50);
    (void)co_await eventually_async(last_streamed);
    streaming.store(false);
    board.join();
    const std::uint32_t sent = streamed.load();

    auto link = co_await worker.connection();
    const kestrova_srv::connection::UdpSocket* socket = link.ok() && link->has_value() ? (**link).udp() : nullptr;
    if (socket == nullptr) {
      ADD_FAILURE() << "no UDP link";
      co_return;
    }
    Numbered got;
    auto accounted = [&] {
      for (auto chunk = harness.raw().try_recv(); chunk; chunk = harness.raw().try_recv()) got.take(*chunk);
      return got.numbers.size() + kernel_drops(**socket) >= sent;
    };
    const bool all = co_await eventually_async(accounted);
    EXPECT_TRUE(all);
    EXPECT_EQ(got.numbers.size() + kernel_drops(**socket), sent);
    EXPECT_EQ(counted_datagrams(capture, size), 0u);
    EXPECT_TRUE(std::is_sorted(got.numbers.begin(), got.numbers.end()));
    EXPECT_EQ(std::adjacent_find(got.numbers.begin(), got.numbers.end()), got.numbers.end());  // each once
    EXPECT_EQ(got.gaps, 0u);
    EXPECT_EQ(got.link_ends, 0u);
    EXPECT_TRUE(got.partial.empty());

    const FakeBoard moved(loopback());
    auto taken_over = co_await worker.connect_udp(moved.endpoint(), *receiver);
    EXPECT_TRUE(succeeded(taken_over));
    board_.send(*receiver, numbered_datagram(1000000));
    moved.send(*receiver, numbered_datagram(2000000));
    auto end = co_await harness.raw().async_receive_for(kDeadline, asio::use_awaitable);
    EXPECT_TRUE(end.ok() && end->kind() == runtime::RawItem::Kind::LinkEnd);
    auto chunk = co_await next_chunk(harness.raw());
    EXPECT_EQ(chunk, payload_of(numbered_datagram(2000000)));
  });
}

// A switch to the same board whose old reader has not let go of the socket
// when the worker stops waiting for it (here at once) cannot read on where
// that reader stopped: the connect fails, the link is dropped, and its end is
// marked in the raw stream, so that the next link's bytes never join the old
// one's. A switch whose old reader did let go leaves no mark.
TEST_P(UdpWorkerTest, ASwitchWhoseOldReaderHoldsOnEndsTheLink) {
  logging::Capture capture;
  WorkerHarness harness({.limits = {.reader_end = std::chrono::steady_clock::duration::zero()}});
  std::size_t held_on = 0;
  harness.run(threads(), [&]() -> asio::awaitable<void> {
    const ConnectionWorker& worker = harness.worker();
    for (std::uint8_t round = 0; round < 10; ++round) {
      auto receiver = co_await open_udp(worker, board_);
      if (!receiver) co_return;
      (void)marked_stream(harness.raw());  // the end of the link the open one replaced
      bool flowing = co_await forwards(board_, harness.raw(), *receiver, round);
      EXPECT_TRUE(flowing) << int(round);
      auto switched = co_await worker.connect_udp(board_.endpoint(), *receiver);
      held_on += succeeded(switched) ? 0 : 1;
      EXPECT_EQ(marked_stream(harness.raw()), succeeded(switched) ? "" : "|") << int(round);
    }
  });
  std::size_t said = 0;
  for (const auto& event : capture.events())
    said += event.message.starts_with("The reader of the dropped link did not let go") ? 1 : 0;
  EXPECT_EQ(said, held_on);
  if (held_on == 0) GTEST_SKIP() << "every old reader let go in time: nothing held on";
}

// Disconnect is always a success and says nothing; a send without a link is
// logged, in full, before it is refused.
TEST_P(UdpWorkerTest, DisconnectAndSendWithoutLink) {
  logging::Capture capture;
  WorkerHarness harness;
  harness.run(threads(), [&]() -> asio::awaitable<void> {
    const ConnectionWorker& worker = harness.worker();
    co_await open_udp(worker, board_);
    capture.clear();
    for (int round = 0; round < 2; ++round) {
      auto dropped = co_await worker.disconnect();
      EXPECT_TRUE(succeeded(dropped)) << round;
    }
    EXPECT_EQ(worker_lines(capture), std::vector<std::string>{});
    const Bytes two_bytes = {0x05, 0xC0}, no_bytes;
    auto two = co_await worker.send_command(two_bytes);
    EXPECT_EQ(worker_error(two), ConnectionWorkerError::NoConnection);
    auto none = co_await worker.send_command(no_bytes);
    EXPECT_EQ(worker_error(none), ConnectionWorkerError::NoConnection);
    // A long command is quoted by its first bytes: a client may send megabytes.
    const Bytes long_command(100000, 0xAB);
    auto long_one = co_await worker.send_command(long_command);
    EXPECT_EQ(worker_error(long_one), ConnectionWorkerError::NoConnection);
    const std::vector<std::string> lines = worker_lines(capture);
    EXPECT_EQ(lines.size(), 3u);
    if (lines.size() != 3) co_return;
    EXPECT_EQ(lines[0], "Sending command: [05, C0]");
    EXPECT_EQ(lines[1], "Sending command: []");
    EXPECT_TRUE(lines[2].ends_with("AB] ... (256 of 100000 bytes)")) << lines[2].substr(0, 100);
    EXPECT_LT(lines[2].size(), 2000u);
  });
}

// Dropping a link waits for its reader to let go of the socket, so the same
// receiver port can be bound again at once, over and over.
TEST_P(UdpWorkerTest, DisconnectThenReconnectOnTheSamePort) {
  WorkerHarness harness;
  harness.run(threads(), [&]() -> asio::awaitable<void> {
    const ConnectionWorker& worker = harness.worker();
    auto receiver = co_await open_udp(worker, board_);
    if (!receiver) co_return;
    for (std::uint8_t round = 0; round < 20; ++round) {
      bool flowing = co_await forwards(board_, harness.raw(), *receiver, round);
      EXPECT_TRUE(flowing) << int(round);
      auto dropped = co_await worker.disconnect();
      EXPECT_TRUE(succeeded(dropped));
      auto connected = co_await worker.connect_udp(board_.endpoint(), *receiver);
      EXPECT_TRUE(succeeded(connected)) << int(round);
    }
  });
}

// Stop is answered and ends the reader; no later request is answered. Once the
// controller has ended, the link's socket is closed. A late request is seen
// unanswered only once its limit has passed, so the limit is short, but long
// enough for a stop that drains the socket on a busy machine.
TEST_P(UdpWorkerTest, StopEndsTheWorker) {
  WorkerHarness harness({.request_timeout = std::chrono::seconds(2)});
  std::optional<udp::endpoint> receiver;
  harness.run(threads(), [&]() -> asio::awaitable<void> {
    const ConnectionWorker& worker = harness.worker();
    receiver = co_await open_udp(worker, board_);
    const CommandInner stop = Stop{};
    auto reply = co_await worker.request(stop);
    EXPECT_TRUE(reply.ok() && reply->ok());
    auto late = co_await worker.connect_udp(board_.endpoint(), any_port());
    EXPECT_FALSE(late.ok());
    if (!late.ok()) {
      EXPECT_EQ(late.error(), WorkerLinkError::Connection);
    }
    auto link = co_await worker.connection();
    EXPECT_FALSE(link.ok());
  });
  ASSERT_TRUE(receiver.has_value());
  asio::io_context ioc;
  udp::socket rebound(ioc, receiver->protocol());
  boost::system::error_code ec;
  rebound.bind(*receiver, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// A stop is a drain: the datagrams the link's socket already holds all reach
// the raw stream before the stop is answered. A burst fully sent, then a stop
// at once (the harness's, with the worker's own time limit for the reply,
// which the drain may take on a busy machine), loses nothing.
TEST_P(UdpWorkerTest, StopHandsOverWhatItsSocketHolds) {
  WorkerHarness harness;
  Bytes sent;
  harness.run(threads(), [&]() -> asio::awaitable<void> {
    auto receiver = co_await open_udp(harness.worker(), board_);
    if (!receiver) co_return;
    sent = send_burst(board_, *receiver, 2000);
  });
  const Bytes got = raw_bytes(harness.raw());
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// A stop's drain has its time limit: what is still queued on the socket then
// is dropped and counted in an ERROR line, so that every datagram the board
// sent is either in the raw stream or in the count. The reader pauses long
// after its first datagram, so most of the burst waits on the socket for the
// stop; on a busy machine the drain that took the first may take some more.
TEST_P(UdpWorkerTest, StopCutShortCountsWhatItDrops) {
  logging::Capture capture;
  WorkerHarness harness({.limits = {.stop_drain = std::chrono::seconds(0), .udp_gather_pause = kDeadline}});
  constexpr std::size_t kBurst = 300;
  constexpr std::size_t kSize = kBurstDatagram;
  harness.run(threads(), [&]() -> asio::awaitable<void> {
    auto receiver = co_await open_udp(harness.worker(), board_);
    if (!receiver) co_return;
    const bool flowing = co_await forwards(board_, harness.raw(), *receiver, 1);
    EXPECT_TRUE(flowing);  // the reader now pauses
    (void)send_burst(board_, *receiver, kBurst);
  });  // and the harness stops the worker
  const std::size_t forwarded_bytes = raw_bytes(harness.raw()).size();
  ASSERT_EQ(forwarded_bytes % (kSize - 16), 0u);
  const std::size_t dropped = kBurst - forwarded_bytes / (kSize - 16);
  std::vector<std::string> errors;
  for (const auto& event : capture.events())
    if (event.level == logging::Level::Error) errors.push_back(event.message);
  if (dropped == 0) {
    EXPECT_TRUE(errors.empty());
    return;
  }
  EXPECT_EQ(errors, std::vector<std::string>{fmt::format("The stop's drain of the board link ran out of time: {} "
                                                         "datagrams ({} bytes) still queued on the socket were dropped",
                                                         dropped, dropped * kSize)});
}

// Dropping a link is a drain as a stop is: a burst still waiting on the
// link's socket when the link is disconnected, or replaced by a new one,
// reaches the raw stream whole before the reply. The reader pauses long
// after its first datagram, so the burst waits on the socket for the request.
TEST_P(UdpWorkerTest, DroppedLinkHandsOverWhatItsSocketHolds) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "disconnected");
    logging::Capture capture;
    WorkerHarness harness({.limits = {.udp_gather_pause = kDeadline}});
    harness.run(threads(), [&]() -> asio::awaitable<void> {
      const ConnectionWorker& worker = harness.worker();
      auto receiver = co_await open_udp(worker, board_);
      if (!receiver) co_return;
      const bool flowing = co_await forwards(board_, harness.raw(), *receiver, 1);
      EXPECT_TRUE(flowing);  // the reader now pauses
      const Bytes sent = send_burst(board_, *receiver, 500);
      LinkResult<Outcome> dropped = Outcome();
      if (replaced)
        dropped = co_await worker.connect_udp(board_.endpoint(), any_port());
      else
        dropped = co_await worker.disconnect();
      EXPECT_TRUE(succeeded(dropped));
      const Bytes got = raw_bytes(harness.raw());
      EXPECT_EQ(got.size(), sent.size());
      EXPECT_TRUE(got == sent);
    });
    EXPECT_TRUE(capture.errors().empty());
  }
}

// Datagrams that come after the link's reader has ended (here a short
// datagram ended it) are never read: when the link goes, they go with its
// socket, counted in a WARN line.
TEST_P(UdpWorkerTest, DatagramsLeftOnTheSocketAreCountedWhenTheLinkGoes) {
  logging::Capture capture;
  WorkerHarness harness;
  harness.run(threads(), [&]() -> asio::awaitable<void> {
    const ConnectionWorker& worker = harness.worker();
    auto receiver = co_await open_udp(worker, board_);
    if (!receiver) co_return;
    board_.send(*receiver, datagram(16));
    auto reader_ended = [&] { return logged(capture, "Return package is malformed, check IP address and/or firmware."); };
    const bool ended = co_await eventually_async(reader_ended);
    EXPECT_TRUE(ended);
    for (int n = 0; n < 3; ++n) board_.send(*receiver, datagram(100));
    auto link = co_await worker.connection();
    if (!link || !*link) {
      ADD_FAILURE() << "no link";
      co_return;
    }
    auto socket = *(*link)->udp();
    link->reset();
    auto queued = [&] { return socket->available() > 0; };
    const bool arrived = co_await eventually_async(queued);
    EXPECT_TRUE(arrived);
    auto dropped = co_await worker.disconnect();
    EXPECT_TRUE(succeeded(dropped));
  });
  std::vector<std::string> warnings;
  for (const auto& event : capture.events())
    if (event.level == logging::Level::Warn && event.target == kLogTarget) warnings.push_back(event.message);
  EXPECT_EQ(warnings, std::vector<std::string>{"Dropping 3 datagrams (300 bytes) that reached the board link's socket "
                                               "after its reader had ended"});
}

// Cancelling the worker's task, without Stop, as a cancelled service does,
// ends the link as Stop does: its reader lets go of the socket before the
// task ends, so the same receiver port can be bound again at once.
TEST_P(UdpWorkerTest, CancelledWorkerReleasesTheReceiverPort) {
  WorkerHarness harness;
  asio::io_context ioc;
  TaskHandle controller = runtime::spawn_task(ioc, harness.worker().start(), "connection worker");
  auto body = [&]() -> asio::awaitable<void> {
    auto receiver = co_await open_udp(harness.worker(), board_);
    const bool flowing = receiver && co_await forwards(board_, harness.raw(), *receiver, 7);
    EXPECT_TRUE(flowing);  // the reader is running
    controller.cancel();
    co_await controller.join();
    if (!receiver) co_return;
    udp::socket rebound(co_await asio::this_coro::executor, receiver->protocol());
    boost::system::error_code ec;
    rebound.bind(*receiver, ec);
    EXPECT_FALSE(ec) << ec.message();
    // A reader left running would hold the context for ever: one more datagram
    // makes it notice that its link is gone.
    if (ec) board_.send(*receiver, datagram(17));
  };
  TaskHandle task = runtime::spawn_task(ioc, body(), "test body");
  testsupport::run_threads(ioc, threads());
  EXPECT_EQ(task.failure(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpWorkerTest, loopback_cases(), loopback_case_name);

// CAP_NET_ADMIN off the calling thread's effective set while this lives, as
// for a server run by an ordinary user (capabilities belong to each thread).
class WithoutNetAdmin {
 public:
  WithoutNetAdmin() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutNetAdmin() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutNetAdmin(const WithoutNetAdmin&) = delete;
  WithoutNetAdmin& operator=(const WithoutNetAdmin&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

std::size_t rmem_max() {
  std::ifstream setting("/proc/sys/net/core/rmem_max");
  std::size_t value = 0;
  setting >> value;
  return value;
}

// A process that may not force its receive buffer past net.core.rmem_max gets
// less than the link asks for: the link says so when it opens, with what it
// got and the setting that lifts the cap. The worker runs on this thread.
TEST(UdpReceiveBufferTest, LessThanAskedForIsAWarning) {
  const std::size_t cap = rmem_max();
  if (cap == 0 || cap >= static_cast<std::size_t>(kestrova_srv::connection::kReceiveBufferRequest))
    GTEST_SKIP() << "net.core.rmem_max lets every process have the whole buffer";
  FakeBoard board("127.0.0.1");
  ASSERT_TRUE(board.ok());
  logging::Capture capture;
  const WithoutNetAdmin unprivileged;
  WorkerHarness harness;
  harness.run(1, [&]() -> asio::awaitable<void> { co_await open_udp(harness.worker(), board); });
  std::vector<std::string> warnings;
  for (const auto& event : capture.events())
    if (event.level == logging::Level::Warn && event.target == kLogTarget) warnings.push_back(event.message);
  ASSERT_EQ(warnings.size(), 1u);
  const std::size_t asked = 2 * static_cast<std::size_t>(kestrova_srv::connection::kReceiveBufferRequest);
  EXPECT_TRUE(warnings[0].starts_with(
      fmt::format("UDP receive buffer is {} bytes, less than the {} asked for", 2 * cap, asked)))
      << warnings[0];
  EXPECT_NE(warnings[0].find("net.core.rmem_max"), std::string::npos) << warnings[0];
}

class DeviceWorkerTest : public ::testing::TestWithParam<int> {};

// A serial link replaces the UDP one; its bytes flow both ways, and once it is
// dropped the port (opened for exclusive use) can be opened again at once.
TEST_P(DeviceWorkerTest, SerialLinkReplacesUdpAndReopensAtOnce) {
  SerialBoard serial;
  FakeBoard board("127.0.0.1");
  if (!serial.ok() || !board.ok()) GTEST_SKIP() << "no pseudo-terminal or loopback";
  logging::Capture capture;
  WorkerHarness harness;
  harness.run(GetParam(), [&]() -> asio::awaitable<void> {
    const ConnectionWorker& worker = harness.worker();
    const udp::endpoint receiver(board.address(), 0);
    auto connected = co_await worker.connect_udp(board.endpoint(), receiver);
    EXPECT_TRUE(succeeded(connected));
    for (int round = 0; round < 3; ++round) {
      connected = co_await worker.connect_serial(serial.path(), 115200);
      EXPECT_TRUE(succeeded(connected)) << round;
      serial.write("abc");
      const Bytes got = co_await stream_bytes(harness.raw(), 3);
      EXPECT_EQ(got, bytes_of("abc"));
      const Bytes command = bytes_of("xyz");
      auto sent = co_await worker.send_command(command);
      EXPECT_TRUE(succeeded(sent));
      EXPECT_EQ(serial.read(), "xyz");
      auto dropped = co_await worker.disconnect();
      EXPECT_TRUE(succeeded(dropped));
    }
  });
  EXPECT_TRUE(logged(capture, "Dropping existing connection in order to connect serial"));
}

// Opens a D2XX link to the scripted driver's one device.
asio::awaitable<void> open_d2xx(WorkerHarness& harness) {
  harness.driver().devices = {{"FT01", "Board"}};
  const std::string serial_number = "FT01";
  auto connected = co_await harness.worker().connect_d2xx(serial_number, 115200);
  EXPECT_TRUE(succeeded(connected));
}

// A D2XX link through the scripted driver: bytes flow both ways, and the device
// is closed once the link is dropped.
TEST_P(DeviceWorkerTest, D2xxLinkCarriesBytes) {
  logging::Capture capture;
  WorkerHarness harness;
  harness.run(GetParam(), [&]() -> asio::awaitable<void> {
    const ConnectionWorker& worker = harness.worker();
    co_await open_d2xx(harness);
    harness.driver().add_read_data("hello");
    auto chunk = co_await next_chunk(harness.raw());
    EXPECT_EQ(chunk, bytes_of("hello"));
    const Bytes command = bytes_of("go");
    auto sent = co_await worker.send_command(command);
    EXPECT_TRUE(succeeded(sent));
    auto dropped = co_await worker.disconnect();
    EXPECT_TRUE(succeeded(dropped));
    EXPECT_EQ(harness.driver().open_handles(), 0);
  });
  EXPECT_TRUE(logged(capture, "Dropping existing connection in order to connect D2XX"));
  auto calls = harness.driver().calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "FT_Write(go)"), calls.end());
}

// A disconnect answers success only once the dropped link's reader has let go
// of its device; one that holds it past the limit (a read that does not come
// back) makes the disconnect fail, the link is gone all the same, and the
// device is closed once the read comes back. What that read brought never
// comes after the link's end in the raw stream: it is dropped, counted in a WARN.
TEST_P(DeviceWorkerTest, DisconnectSaysSoWhenTheReaderHoldsOn) {
  logging::Capture capture;
  WorkerHarness harness({.limits = {.reader_end = std::chrono::milliseconds(50)}});
  harness.run(GetParam(), [&]() -> asio::awaitable<void> {
    const ConnectionWorker& worker = harness.worker();
    co_await open_d2xx(harness);
    harness.driver().hold_reads();
    auto reading = [&] { return harness.driver().read_in_progress(); };
    const bool held = co_await eventually_async(reading);
    EXPECT_TRUE(held);
    harness.driver().add_read_data("late");
    auto dropped = co_await worker.disconnect();
    EXPECT_EQ(worker_error(dropped), ConnectionWorkerError::DisconnectFailed);
    auto link = co_await worker.connection();
    EXPECT_TRUE(link.ok() && !link->has_value());
    harness.driver().release_reads();
    auto closed = [&] { return harness.driver().open_handles() == 0; };
    const bool released = co_await eventually_async(closed);
    EXPECT_TRUE(released);
  });
  EXPECT_EQ(marked_stream(harness.raw()), "|");
  const auto events = capture.events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const logging::CapturedEvent& e) {
    return e.level == logging::Level::Warn && e.field("bytes_dropped") == "4" &&
           e.message == "Dropping 4 bytes that the reader of a board link read after the link had ended";
  }));
}

// Every end of a D2XX link is marked in the raw stream once, after the link's
// last bytes and before the next link's first: a disconnect, a connect that
// replaces the link, the device gone (its reader ends), and the worker's stop.
TEST_P(DeviceWorkerTest, EachLinksEndIsMarkedInTheRawStream) {
  WorkerHarness harness;
  harness.run(GetParam(), [&]() -> asio::awaitable<void> {
    const ConnectionWorker& worker = harness.worker();
    FakeD2xxDriver& driver = harness.driver();
    auto sent_on = [&](std::string_view bytes) -> asio::awaitable<bool> {
      driver.add_read_data(bytes);
      auto read_off = [&] { return driver.unread() == 0; };
      co_return co_await eventually_async(read_off);
    };
    co_await open_d2xx(harness);
    EXPECT_TRUE(co_await sent_on("ab"));
    auto dropped = co_await worker.disconnect();
    EXPECT_TRUE(succeeded(dropped));
    co_await open_d2xx(harness);
    EXPECT_TRUE(co_await sent_on("cd"));
    co_await open_d2xx(harness);  // replaces the open link
    EXPECT_TRUE(co_await sent_on("ef"));
    driver.gone = true;
    const bool gone = co_await link_goes(worker);
    EXPECT_TRUE(gone);
    driver.gone = false;
    co_await open_d2xx(harness);
    EXPECT_TRUE(co_await sent_on("gh"));
  });
  EXPECT_EQ(marked_stream(harness.raw()), "ab|cd|ef|gh|");
}

// A device link whose reader ended on its own (the serial line hung up, the
// D2XX device unplugged) is dropped before the next command: the worker has no
// link to give or to write on, the device is let go, and a new link works.
TEST_P(DeviceWorkerTest, LinkWhoseReaderEndedIsDropped) {
  struct Case {
    const char* kind;
    const char* error;  // the reader's last line
  };
  const Case cases[] = {{"serial", "Error receiving data from the socket; aborting..."},
                        {"d2xx", "Error receiving data from the device; aborting..."}};
  for (const Case& c : cases) {
    const bool serial_link = std::string_view(c.kind) == "serial";
    SerialBoard serial, replacement;
    if (!serial.ok() || !replacement.ok()) GTEST_SKIP() << "no pseudo-terminal";
    logging::Capture capture;
    WorkerHarness harness;
    harness.run(GetParam(), [&]() -> asio::awaitable<void> {
      const ConnectionWorker& worker = harness.worker();
      if (serial_link) {
        auto connected = co_await worker.connect_serial(serial.path(), 115200);
        EXPECT_TRUE(succeeded(connected));
        serial.unplug();
      } else {
        co_await open_d2xx(harness);
        harness.driver().gone = true;
      }
      const bool gone = co_await link_goes(worker);
      EXPECT_TRUE(gone) << c.kind;
      EXPECT_TRUE(logged(capture, c.error)) << c.kind;
      const Bytes command = bytes_of("go");
      auto sent = co_await worker.send_command(command);
      EXPECT_EQ(worker_error(sent), ConnectionWorkerError::NoConnection) << c.kind;
      if (!serial_link) {
        EXPECT_EQ(harness.driver().open_handles(), 0);
      }

      auto reconnected = co_await worker.connect_serial(replacement.path(), 115200);
      EXPECT_TRUE(succeeded(reconnected)) << c.kind;
      replacement.write("abc");
      const Bytes got = co_await stream_bytes(harness.raw(), 3);
      EXPECT_EQ(got, bytes_of("abc")) << c.kind;
    });
    EXPECT_TRUE(logged(capture, "The board reader has ended; dropping the connection")) << c.kind;
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, DeviceWorkerTest, ::testing::ValuesIn(testsupport::kThreadCounts),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

}  // namespace connection_worker_test
}  // namespace kestrova_srv::workers::connection
