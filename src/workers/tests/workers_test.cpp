#include "workers/workers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "board_reader/tests/raw_pty.hpp"
#include "logging/line_budget.hpp"
#include "logging/line_limit.hpp"
#include "runtime/raw_stream.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/fake_d2xx_driver.hpp"
#include "testsupport/io_threads.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/run_threads.hpp"
#include "testsupport/temp_dir.hpp"
#include "workers/storager/tests/stored_events.hpp"
#include "workers/tests/set_tasks.hpp"

namespace kestrova_srv::workers {
namespace workers_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using FakeD2xxDriver = kestrova_srv::connection::testing::FakeD2xxDriver;
using testing::run_set;
using testing::stop_set;
using testsupport::eventually;
using testsupport::kDeadline;
using velloc::acquisition::testing::create_acquisition;

const Bytes kEventStop{0xFA, 0x5A};
const Bytes kAnswerStop{0xFA, 0xCE};

// A board on loopback: one thread writes its byte stream (events, and the
// answers to the register reads it was sent, always between two events) as
// datagrams of a 16-byte header and up to 1456 bytes, so events span datagrams.
class Board {
 public:
  Board() : socket_(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0)) { socket_.non_blocking(true); }

  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  void add_event(const Bytes& event) { stream_.insert(stream_.end(), event.begin(), event.end()); }

  // Answers every register read that has come in, at the stream's current end.
  void answer_reads() {
    std::array<std::uint8_t, 2048> command{};
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = socket_.receive(asio::buffer(command), 0, ec);
      if (ec) return;
      if (n < 4 || command[0] != 0xAD) continue;
      const Bytes answer{0xAD, command[1], 0x00, 0x00, command[2], command[3], 0xFA, 0xCE};
      stream_.insert(stream_.end(), answer.begin(), answer.end());
      ++answered_;
    }
  }

  // Sends the stream; with `whole_datagrams_only`, what does not fill a last
  // datagram waits for the next call, so that a send mostly ends inside an event.
  void send_to(const udp::endpoint& receiver, bool whole_datagrams_only = false) {
    std::size_t at = 0;
    while (at < stream_.size()) {
      const std::size_t size = std::min<std::size_t>(kDatagramBytes, stream_.size() - at);
      if (whole_datagrams_only && size < kDatagramBytes) break;
      Bytes datagram(16 + size, 0xEE);  // the header, then the stream's bytes
      std::copy_n(stream_.begin() + static_cast<std::ptrdiff_t>(at), size, datagram.begin() + 16);
      socket_.send_to(asio::buffer(datagram), receiver);
      at += size;
    }
    stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(at));
  }

  // The commands that reached the board, in order.
  std::vector<Bytes> received_commands() {
    std::vector<Bytes> commands;
    std::array<std::uint8_t, 2048> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    boost::system::error_code ec;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t n = socket_.receive(asio::buffer(buffer), 0, ec);
      if (ec == asio::error::would_block) {
        if (!commands.empty()) return commands;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      if (ec) break;
      commands.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return commands;
  }

  int answered() const { return answered_; }

 private:
  static constexpr std::size_t kDatagramBytes = 1456;

  asio::io_context io_;
  udp::socket socket_;
  Bytes stream_;
  int answered_ = 0;
};

// Event n: its number and filler that never holds a stop word's first byte,
// then the event stop word.
Bytes board_event(std::uint32_t n) {
  Bytes event(20 + (n * 37) % 300);
  for (std::size_t i = 0; i < event.size(); ++i) event[i] = static_cast<std::uint8_t>((n * 7 + i * 13) % 0xF0);
  for (int i = 0; i < 4; ++i) event[i] = static_cast<std::uint8_t>(((n >> (6 * i)) & 0x3F));
  event.insert(event.end(), kEventStop.begin(), kEventStop.end());
  return event;
}

// Event n's number back from its first four bytes.
std::uint32_t board_number(const Bytes& event) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t{event[i]} << (6 * i);
  return n;
}

// The board streams numbered events from a thread of its own, some 15,000 a
// second, each send mostly ending inside an event (the rest of it waits for
// the next), until stopped.
class Streaming {
 public:
  Streaming(Board& board, udp::endpoint receiver)
      : thread_([this, &board, receiver] {
          std::uint32_t n = 0;
          while (streaming_) {
            for (int i = 0; i < 15; ++i) board.add_event(board_event(n++));
            board.send_to(receiver, true);
            sent_ = n;
            std::this_thread::sleep_for(1ms);
          }
          board.send_to(receiver);
        }) {}
  Streaming(const Streaming&) = delete;
  Streaming& operator=(const Streaming&) = delete;
  ~Streaming() { stop(); }

  // Whether `events` more were made in time.
  bool advance(std::uint32_t events) const {
    const std::uint32_t before = sent_;
    return eventually([&] { return sent_ > before + events; });
  }

  // Sends the rest and stops: the events sent, 0 .. the count - 1.
  std::uint32_t stop() {
    streaming_ = false;
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  std::atomic<bool> streaming_ = true;
  std::atomic<std::uint32_t> sent_ = 0;
  std::thread thread_;
};

// What acquisitions read back with velloc hold of the board's events 0 .. sent - 1.
struct Tally {
  explicit Tally(std::uint32_t sent) : times(sent, 0) {}
  void read(const fs::path& dir) {
    for (const Bytes& event : storager::testing::stored_events(dir)) {
      const std::uint32_t n = event.size() >= 4 ? board_number(event) : 0xFFFF'FFFFu;
      if (n >= times.size() || event != board_event(n)) {
        ++malformed;
        continue;
      }
      ++times[n];
    }
  }
  std::size_t missing() const { return static_cast<std::size_t>(std::count(times.begin(), times.end(), 0u)); }
  std::size_t duplicated() const {
    return static_cast<std::size_t>(std::count_if(times.begin(), times.end(), [](std::uint32_t t) { return t > 1; }));
  }

  std::vector<std::uint32_t> times;  // times[n]: how often event n is stored
  std::size_t malformed = 0;
};

// The bytes waiting in the receive queue of a socket.
int socket_queue(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCINQ, &queued) == 0 ? queued : -1;
}

class WorkersTest : public ::testing::TestWithParam<int> {
 protected:
  WorkersTest() { fs::create_directories(root); }

  // Connects the set to `board`, with the receiver on a free loopback port.
  udp::endpoint connect(testsupport::IoThreads& rt, const Workers& workers, const Board& board) {
    auto connected = rt.run(
        workers.connection_worker().connect_udp(board.endpoint(), udp::endpoint(asio::ip::address_v4::loopback(), 0)));
    EXPECT_TRUE(connected.ok() && connected->ok());
    auto link = rt.run(workers.connection_worker().connection());
    EXPECT_TRUE(link.ok() && link->has_value());
    return (**link).udp()->get()->local_endpoint();
  }

  // A set running on `rt`, linked to `board`, cutting by the two stop words and
  // storing into the acquisition "run".
  struct RunningSet {
    fs::path output;
    Workers workers;
    std::future<void> running;
    udp::endpoint receiver;
  };
  RunningSet start_run(testsupport::IoThreads& rt, const Board& board, WorkersOptions options = {}) {
    const fs::path output = create_acquisition(root / "run").path();
    auto workers = Workers::create(root, threads, std::move(options));
    auto running = rt.spawn(run_set(workers));
    const udp::endpoint receiver = connect(rt, workers, board);
    EXPECT_TRUE(rt.run(workers.package_worker().set_configuration({"quenmarv3", kEventStop, kAnswerStop})).ok());
    auto chosen = rt.run(workers.storage_worker().set_output("run"));
    EXPECT_TRUE(chosen.ok() && chosen->ok());
    return {output, std::move(workers), std::move(running), receiver};
  }

  // The board's burst, wholly sent at once, ending in half an event, and a stop
  // right after; `drained_socket`: whether the stop waits until the reader has
  // taken every datagram off the socket.
  void stop_right_after_a_burst(bool drained_socket) {
    logging::Capture capture;
    testsupport::IoThreads rt{GetParam()};
    Board board;
    auto [output, workers, running, receiver] = start_run(rt, board);
    auto link = rt.run(workers.connection_worker().connection());
    ASSERT_TRUE(link.ok() && link->has_value());
    const int socket = (**link).udp()->get()->native_handle();
    link->reset();  // a copy would keep the link open past the stop

    // Some 3.4 MB in 2,300 datagrams at once: well within the socket's buffer.
    constexpr std::uint32_t kEvents = 20000;
    std::vector<Bytes> expected;
    for (std::uint32_t n = 0; n < kEvents; ++n) {
      expected.push_back(board_event(n));
      board.add_event(expected.back());
    }
    const Bytes half = board_event(kEvents);
    board.add_event(Bytes(half.begin(), half.begin() + 12));
    board.send_to(receiver);
    if (drained_socket) {
      ASSERT_TRUE(eventually([&] { return socket_queue(socket) == 0; }));
    }
    rt.run(stop_set(workers));
    EXPECT_EQ(running.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(threads->join_all(kDeadline).detached.empty());

    Tally tally(kEvents);
    tally.read(output);
    EXPECT_EQ(tally.missing(), 0u);
    EXPECT_EQ(tally.duplicated(), 0u);
    EXPECT_EQ(tally.malformed, 0u);
    EXPECT_TRUE(storager::testing::stored_events(output) == expected) << "not stored in the order sent";
    const auto events = capture.events();
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.level == logging::Level::Warn &&
             e.message == "Dropping 12 bytes of an unfinished package at the end of the stream";
    }));
  }

  testsupport::TempDir temp;
  fs::path root = temp / "root";
  std::shared_ptr<runtime::ThreadRegistry> threads = std::make_shared<runtime::ThreadRegistry>();
};

// Made but not run: no task, no thread, no file.
TEST_F(WorkersTest, CreatingStartsNothing) {
  auto workers = Workers::create(root, threads);
  Workers copy = workers;
  EXPECT_EQ(threads->size(), 0u);
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_FALSE(copy.stopped());
  EXPECT_TRUE(copy.debug().starts_with("Workers { connection: ConnectionWorker { ")) << copy.debug();
}

// The three workers show their reply handlers alike, with every field and one unit.
TEST_F(WorkersTest, WorkersShowTheirReplyHandlersAlike) {
  const std::string described = Workers::create(root, threads).debug();
  const std::string handler =
      "response_handler: WorkerResponseHandler { responses: Parked { count: 0 }, tx: Sender { queued: 0 }, "
      "rx: Receiver { queued: 0 }, timeout: 5000ms }";
  std::size_t seen = 0;
  for (auto at = described.find(handler); at != std::string::npos; at = described.find(handler, at + 1)) ++seen;
  EXPECT_EQ(seen, 3u) << described;
}

// Every line of the three task controllers, and of the writer the storage
// controller starts, lies inside the worker set's "run" span.
TEST_F(WorkersTest, ControllersAndTheWriterLogInsideTheRunSpan) {
  logging::Capture capture;
  testsupport::IoThreads rt{2};
  create_acquisition(root / "run");
  auto workers = Workers::create(root, threads);
  auto running = rt.spawn(run_set(workers));
  Board board;
  connect(rt, workers, board);
  ASSERT_TRUE(rt.run(workers.package_worker().set_configuration({"quenmarv3", kEventStop, kAnswerStop})).ok());
  auto chosen = rt.run(workers.storage_worker().set_output("run"));
  ASSERT_TRUE(chosen.ok() && chosen->ok());
  rt.run(stop_set(workers));
  ASSERT_EQ(running.wait_for(kDeadline), std::future_status::ready);
  ASSERT_TRUE(threads->join_all(kDeadline).detached.empty());

  const auto events = capture.events();
  for (std::string_view span : {"run_connection_task_controller", "run_packager_task_controller",
                                "run_storager_task_controller", "run_storager_impl"}) {
    std::size_t seen = 0;
    for (const auto& event : events) {
      if (!event.in_span(span)) continue;
      ++seen;
      EXPECT_EQ(event.spans.front().name, "run") << span << ": " << event.line;
    }
    EXPECT_GT(seen, 0u) << span;
  }
}

// An empty list asks nothing of the connection worker (whose controller is not
// even running here); one command would wait for a reply that never comes.
TEST_F(WorkersTest, EmptyCommandListSucceedsWithoutARequest) {
  testsupport::IoThreads rt{1};
  WorkersOptions options;
  options.request_timeout = 200ms;
  auto workers = Workers::create(root, threads, options);
  EXPECT_TRUE(rt.run(workers.send_write_commands({})).ok());
  auto one = rt.run(workers.send_write_commands({Bytes{1, 2, 3}}));
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(std::get<error::WorkerLinkError>(one.error()), error::WorkerLinkError::Connection);
}

TEST_P(WorkersTest, WriteCommandsGoInOrderAndNeedALink) {
  testsupport::IoThreads rt{GetParam()};
  auto workers = Workers::create(root, threads);
  auto running = rt.spawn(run_set(workers));

  auto unlinked = rt.run(workers.send_write_commands({Bytes{1}, Bytes{2}}));
  ASSERT_FALSE(unlinked.ok());
  EXPECT_EQ(std::get<error::WorkerError>(unlinked.error()).debug_text(), "Connection(NoConnection)");

  Board board;
  connect(rt, workers, board);
  const std::vector<Bytes> commands{Bytes{0x10, 0x01}, Bytes{0x20, 0x02, 0x03}, Bytes{0x30}};
  ASSERT_TRUE(rt.run(workers.send_write_commands(commands)).ok());
  std::vector<Bytes> received;
  ASSERT_TRUE(eventually([&] {
    for (auto& command : board.received_commands()) received.push_back(std::move(command));
    return received.size() >= commands.size();
  }));
  EXPECT_EQ(received, commands);

  rt.run(stop_set(workers));
  EXPECT_EQ(running.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(workers.stopped());
  // The controllers have ended: a second stop asks nothing and returns. With a
  // request it would wait out three request time-outs.
  rt.run(stop_set(workers));
}

// Two stops at once (two shut-down requests, or stop() racing Ctrl+C): the
// second waits for the first instead of asking controllers that have left
// their loops, which would never answer within this request limit.
TEST_P(WorkersTest, ConcurrentStopsWaitForTheFirst) {
  testsupport::IoThreads rt{GetParam()};
  WorkersOptions options;
  options.request_timeout = std::chrono::hours(1);
  auto workers = Workers::create(root, threads, options);
  auto running = rt.spawn(run_set(workers));
  auto both = [](Workers set) -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    co_await (set.stop() && set.stop());
    co_return 0;
  };
  auto stopped = rt.spawn(both(workers));
  EXPECT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(running.wait_for(kDeadline), std::future_status::ready);
}

// The whole data path: a board streams events as datagrams and answers the
// register reads sent to it in the same stream; every event lands byte for
// byte, in order, in the output acquisition, and every read gets its answer.
TEST_P(WorkersTest, BoardToDiskWithRegisterReadsInTheStream) {
  testsupport::IoThreads rt{GetParam()};
  Board board;
  auto [output, workers, running, receiver] = start_run(rt, board);

  auto link = rt.run(workers.connection_worker().connection());
  ASSERT_TRUE(link.ok() && link->has_value());
  const std::vector<Bytes> reads{Bytes{0xAD, 0x01, 0, 0, 0x10}, Bytes{0xAD, 0x02, 0, 0, 0x20},
                                 Bytes{0xAD, 0x03, 0, 0, 0x30}};
  auto answers = rt.spawn(workers.answer_worker().read_all_with_timeout(**link, reads, kDeadline));

  constexpr std::uint32_t kEvents = 600;
  std::vector<Bytes> expected;
  for (std::uint32_t n = 0; n < kEvents; ++n) {
    expected.push_back(board_event(n));
    board.add_event(expected.back());
    if (n % 20 == 19) {
      board.answer_reads();
      board.send_to(receiver);
      std::this_thread::sleep_for(1ms);
    }
  }
  // Reads still unanswered are answered after the last event.
  ASSERT_TRUE(eventually([&] {
    board.answer_reads();
    board.send_to(receiver);
    return answers.wait_for(1ms) == std::future_status::ready;
  }));

  auto outcomes = answers.get();
  ASSERT_EQ(outcomes.size(), reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    ASSERT_TRUE(outcomes[i].ok()) << i;
    EXPECT_EQ((*outcomes[i])[1], reads[i][1]) << i;
  }
  EXPECT_EQ(board.answered(), 3);

  ASSERT_TRUE(eventually([&] { return storager::testing::stored_count(output) >= kEvents; }));
  EXPECT_EQ(storager::testing::stored_events(output), expected);

  rt.run(stop_set(workers));
  EXPECT_EQ(running.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(threads->join_all(kDeadline).detached.empty());
  EXPECT_EQ(storager::testing::stored_events(output), expected);
}

// The lines of the board's answers spend the budget of request lines that the
// set is given (the server's, which its routes spend as well): with no room
// left in it, each answer's line is counted, not written.
TEST_P(WorkersTest, AnswerLinesSpendTheSetsBudget) {
  logging::Capture capture;
  auto budget = std::make_shared<logging::LineBudget>(1, std::chrono::hours(1));
  ASSERT_TRUE(budget->take(2));  // overdrawn: no room for an hour
  {
    testsupport::IoThreads rt{GetParam()};
    Board board;
    WorkersOptions options;
    options.line_budget = budget;
    auto [output, workers, running, receiver] = start_run(rt, board, std::move(options));
    auto link = rt.run(workers.connection_worker().connection());
    ASSERT_TRUE(link.ok() && link->has_value());
    const std::vector<Bytes> reads{Bytes{0xAD, 0x01, 0, 0, 0x10}, Bytes{0xAD, 0x02, 0, 0, 0x20}};
    auto answers = rt.spawn(workers.answer_worker().read_all_with_timeout(**link, reads, kDeadline));
    ASSERT_TRUE(eventually([&] {
      board.answer_reads();
      board.send_to(receiver);
      return answers.wait_for(1ms) == std::future_status::ready;
    }));
    for (const auto& outcome : answers.get()) EXPECT_TRUE(outcome.ok());
    link->reset();
    rt.run(stop_set(workers));
    EXPECT_EQ(running.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(threads->join_all(kDeadline).detached.empty());
  }
  // The set has gone, and its limit with it: the counts are written.
  std::size_t written = 0, counted = 0;
  for (const logging::CapturedEvent& e : capture.events()) {
    if (e.message.starts_with("Answer: ")) ++written;
    if (e.message == logging::kLinesLeftOut && e.field("operation") == "answers")
      counted += std::stoul(*e.field("lines_left_out"));
  }
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(counted, 2u);
}

// Requests that change nothing, or only the output, lose nothing while the
// board streams (events spanning datagrams, some 15,000 a second): every event
// is stored exactly once and whole, in the output chosen before or after each
// change. Naming the output in force opens no new chunk.
TEST_P(WorkersTest, RequestsWhileTheBoardStreamsLoseNothing) {
  struct Case {
    const char* name;
    int rounds;
    std::function<bool(testsupport::IoThreads&, const Workers&, int)> request;
    bool one_chunk = false;  // the output stays in its first chunk
  };
  const packager::PackagerConfig format{"quenmarv3", kEventStop, kAnswerStop};
  auto choose = [](testsupport::IoThreads& rt, const Workers& workers, const char* name) {
    auto chosen = rt.run(workers.storage_worker().set_output(std::string(name)));
    return chosen.ok() && chosen->ok();
  };
  const Case cases[] = {
      {"switching between two outputs", 20,
       [&](testsupport::IoThreads& rt, const Workers& workers, int round) {
         return choose(rt, workers, round % 2 == 0 ? "b" : "a");
       }},
      {"naming the output in force", 20,
       [&](testsupport::IoThreads& rt, const Workers& workers, int) { return choose(rt, workers, "a"); }, true},
      {"setting the data format in force", 10,
       [&](testsupport::IoThreads& rt, const Workers& workers, int) {
         return rt.run(workers.package_worker().set_configuration(format)).ok();
       }},
      {"switching the model, the stop words kept", 20,
       [&](testsupport::IoThreads& rt, const Workers& workers, int round) {
         const packager::PackagerConfig model{round % 2 == 0 ? "skellan" : "quenmarv3", kEventStop, kAnswerStop};
         return rt.run(workers.package_worker().set_configuration(model)).ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::IoThreads rt{GetParam()};
    const fs::path set_root = root / c.name;
    fs::create_directories(set_root);
    const fs::path a = create_acquisition(set_root / "a").path();
    const fs::path b = create_acquisition(set_root / "b").path();
    auto workers = Workers::create(set_root, threads);
    auto running = rt.spawn(run_set(workers));
    Board board;
    const udp::endpoint receiver = connect(rt, workers, board);
    ASSERT_TRUE(rt.run(workers.package_worker().set_configuration(format)).ok());
    ASSERT_TRUE(choose(rt, workers, "a"));

    Streaming stream(board, receiver);
    for (int round = 0; round < c.rounds; ++round) {
      EXPECT_TRUE(stream.advance(300));
      EXPECT_TRUE(c.request(rt, workers, round)) << "round " << round;
    }
    const std::uint32_t total = stream.stop();
    EXPECT_TRUE(
        eventually([&] { return storager::testing::stored_count(a) + storager::testing::stored_count(b) >= total; }));
    rt.run(stop_set(workers));
    EXPECT_EQ(running.wait_for(kDeadline), std::future_status::ready);

    Tally tally(total);
    tally.read(a);
    tally.read(b);
    EXPECT_EQ(tally.missing(), 0u);
    EXPECT_EQ(tally.duplicated(), 0u);
    EXPECT_EQ(tally.malformed, 0u);
    if (c.one_chunk) {
      EXPECT_FALSE(fs::exists(velloc::acquisition::chunk::bin_path(a, 1)));
    }
  }
  EXPECT_TRUE(threads->join_all(kDeadline).detached.empty());
}

// Changing the stop words while the board streams loses the event in flight
// at each change, and no more: every event is stored whole or counted in the
// packager's WARN line, and no piece of one is stored as an event.
TEST_P(WorkersTest, ChangingStopWordsWhileTheBoardStreamsStoresOrCountsEveryEvent) {
  logging::Capture capture;
  testsupport::IoThreads rt{GetParam()};
  Board board;
  auto [output, workers, running, receiver] = start_run(rt, board);
  Streaming stream(board, receiver);
  // The answer stop word alone changes, so the board's events are cut alike.
  const Bytes other_answer_stop{0xFA, 0xCF};
  for (int round = 0; round < 20; ++round) {
    EXPECT_TRUE(stream.advance(300));
    const packager::PackagerConfig format{"quenmarv3", kEventStop, round % 2 == 0 ? other_answer_stop : kAnswerStop};
    EXPECT_TRUE(rt.run(workers.package_worker().set_configuration(format)).ok());
  }
  const std::uint32_t sent = stream.stop();
  rt.run(stop_set(workers));
  EXPECT_EQ(running.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(threads->join_all(kDeadline).detached.empty());

  std::size_t counted = 0;
  for (const auto& event : capture.events())
    if (auto lost = event.field("events_lost")) counted += std::stoul(*lost);
  Tally tally(sent);
  tally.read(output);
  EXPECT_EQ(tally.malformed, 0u);
  EXPECT_EQ(tally.duplicated(), 0u);
  EXPECT_EQ(tally.missing(), counted);
  EXPECT_GT(counted, 0u);  // the changes came inside events, as they mostly do
  EXPECT_LE(counted, 20u);
}

// A stop is a drain, stage after stage: with every datagram of the burst
// already taken off the socket, a stop right away still cuts every byte of the
// raw stream and stores every event; the half event at the end is dropped with
// a WARN.
TEST_P(WorkersTest, StopStoresEverythingTakenOffTheSocket) { stop_right_after_a_burst(true); }

// The whole road: a stop right after the board's last datagram, some of the
// burst still in the socket, which the reader hands over before it ends.
TEST_P(WorkersTest, StopStoresABurstJustSent) { stop_right_after_a_burst(false); }

// A disconnect is a drain as a stop is: a burst still waiting on the link's
// socket when the link is disconnected, alone or racing a stop, is stored
// whole. The reader pauses long after its first event, so the burst waits on
// the socket for the requests.
TEST_P(WorkersTest, DisconnectStoresABurstStillOnTheSocket) {
  for (const bool racing_stop : {false, true}) {
    SCOPED_TRACE(racing_stop ? "racing a stop" : "alone");
    logging::Capture capture;
    testsupport::IoThreads rt{GetParam()};
    Board board;
    const fs::path set_root = root / (racing_stop ? "racing" : "alone");
    fs::create_directories(set_root);
    const fs::path output = create_acquisition(set_root / "run").path();
    WorkersOptions options;
    options.connection.limits.udp_gather_pause = kDeadline;
    auto workers = Workers::create(set_root, threads, options);
    auto running = rt.spawn(run_set(workers));
    const udp::endpoint receiver = connect(rt, workers, board);
    ASSERT_TRUE(rt.run(workers.package_worker().set_configuration({"quenmarv3", kEventStop, kAnswerStop})).ok());
    auto chosen = rt.run(workers.storage_worker().set_output("run"));
    ASSERT_TRUE(chosen.ok() && chosen->ok());

    board.add_event(board_event(0));
    board.send_to(receiver);
    ASSERT_TRUE(eventually([&] { return storager::testing::stored_count(output) == 1; }));  // the reader now pauses
    constexpr std::uint32_t kEvents = 2000;
    for (std::uint32_t n = 1; n < kEvents; ++n) board.add_event(board_event(n));
    board.send_to(receiver);
    auto disconnect = [](Workers set) -> asio::awaitable<bool> {
      auto dropped = co_await set.connection_worker().disconnect();
      co_return dropped.ok() && dropped->ok();
    };
    auto disconnected = rt.spawn(disconnect(workers));
    if (racing_stop) rt.run(stop_set(workers));
    ASSERT_EQ(disconnected.wait_for(kDeadline), std::future_status::ready);
    if (!racing_stop) {
      EXPECT_TRUE(disconnected.get());
      EXPECT_TRUE(eventually([&] { return storager::testing::stored_count(output) >= kEvents; }));
      rt.run(stop_set(workers));
    }
    EXPECT_EQ(running.wait_for(kDeadline), std::future_status::ready);

    Tally tally(kEvents);
    tally.read(output);
    EXPECT_EQ(tally.missing(), 0u);
    EXPECT_EQ(tally.duplicated(), 0u);
    EXPECT_EQ(tally.malformed, 0u);
    EXPECT_TRUE(capture.errors().empty());
  }
  EXPECT_TRUE(threads->join_all(kDeadline).detached.empty());
}

// How a link ends while the board is inside an event, and how the next comes.
enum class LinkKind : std::uint8_t { Udp, Serial, D2xx };
enum class Cut : std::uint8_t {
  Disconnect,  // a disconnect, then a connect
  Replace,     // a connect alone, which drops the open link
  Gone,        // the line hangs up or the device goes; then a connect
};

// A board behind one kind of link: the test writes its stream, and makes,
// cuts and replaces its links. A serial board moves to a new pseudo-terminal
// when its line hangs up or a new link replaces the open one (the open one
// holds its port for exclusive use); the new one is made while the old one is
// still there, so that it never gets the number of a line still going away. A
// D2XX board is the scripted driver's one device, which comes back once it
// has gone.
class LinkedBoard {
 public:
  explicit LinkedBoard(LinkKind kind) : kind_(kind) {
    driver_->devices = {{"FT01", "Board"}};
    if (kind_ == LinkKind::Serial) new_line();
  }
  LinkedBoard(const LinkedBoard&) = delete;
  LinkedBoard& operator=(const LinkedBoard&) = delete;
  ~LinkedBoard() { hang_up(); }

  bool ok() const { return kind_ != LinkKind::Serial || !pty_.path.empty(); }
  std::shared_ptr<FakeD2xxDriver> driver() const { return driver_; }

  // Opens a link to the board (a new line first for `Cut::Replace`).
  bool connect(testsupport::IoThreads& rt, const Workers& workers, Cut cut) {
    const auto& worker = workers.connection_worker();
    if (kind_ == LinkKind::Udp) {
      auto connected = rt.run(worker.connect_udp(udp_.endpoint(), udp::endpoint(asio::ip::address_v4::loopback(), 0)));
      auto link = rt.run(worker.connection());
      if (!connected.ok() || !connected->ok() || !link.ok() || !link->has_value()) return false;
      receiver_ = (**link).udp()->get()->local_endpoint();
      return true;
    }
    if (kind_ == LinkKind::D2xx) {
      driver_->gone = false;
      auto connected = rt.run(worker.connect_d2xx("FT01", 115200));
      return connected.ok() && connected->ok();
    }
    if (cut == Cut::Replace) new_line();
    auto connected = rt.run(worker.connect_serial(pty_.path, 115200));
    return connected.ok() && connected->ok();
  }

  void write(const Bytes& bytes) {
    if (kind_ == LinkKind::Udp) {
      udp_.add_event(bytes);
      udp_.send_to(receiver_);
    } else if (kind_ == LinkKind::D2xx) {
      driver_->add_read_data(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } else {
      EXPECT_EQ(::write(pty_.board, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
  }

  // Whether the link's reader has taken every byte written, once some of them
  // have been stored: bytes left in a device would be read by the next link.
  // (A line's bytes reach its terminal side a moment after the write, all of
  // one write at once.) A UDP link hands over what its socket holds when it goes.
  bool read_off() const {
    if (kind_ == LinkKind::D2xx) return eventually([&] { return driver_->unread() == 0; });
    if (kind_ == LinkKind::Serial) return eventually([&] { return line_queue() == 0; });
    return true;
  }

  // The line hangs up (the board moves to a new one) or the device goes: the
  // link's reader ends on its own.
  void vanish() {
    if (kind_ == LinkKind::D2xx) driver_->gone = true;
    if (kind_ != LinkKind::Serial) return;
    new_line();
    close_fd(retired_);
  }

 private:
  // The board moves to a new line; the old one stays open (the link on it
  // does not hang up) until the board moves on again.
  void new_line() {
    const board_reader::testing::RawPty next = board_reader::testing::open_raw_pty();
    close_fd(retired_);
    close_fd(terminal_);
    retired_ = std::exchange(pty_.board, -1);
    pty_ = next;
    // The terminal side of this very line, not whatever its name stands for by now.
    if (pty_.board >= 0) terminal_ = ::ioctl(pty_.board, TIOCGPTPEER, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  void hang_up() {
    for (int* fd : {&terminal_, &pty_.board, &retired_}) close_fd(*fd);
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  // The bytes written to the line that its terminal side has not read.
  int line_queue() const {
    int queued = 0;
    return ::ioctl(terminal_, FIONREAD, &queued) == 0 ? queued : -1;
  }

  LinkKind kind_;
  Board udp_;
  udp::endpoint receiver_;
  board_reader::testing::RawPty pty_;
  int terminal_ = -1;  // the line's terminal side, held only to see what waits on it
  int retired_ = -1;   // the controlling side of the line before
  std::shared_ptr<FakeD2xxDriver> driver_ = std::make_shared<FakeD2xxDriver>();
};

// Whether the worker has no link to give before the deadline: a link whose
// reader ended is dropped at the next request.
bool link_goes(testsupport::IoThreads& rt, const Workers& workers) {
  return eventually([&] {
    auto link = rt.run(workers.connection_worker().connection());
    return link.ok() && !link->has_value();
  });
}

// The WARN lines that drop a package's bytes with the one event it was, in order.
std::vector<std::string> lost_event_bytes(const logging::Capture& capture) {
  std::vector<std::string> bytes;
  for (const auto& event : capture.events())
    if (event.level == logging::Level::Warn && event.field("events_lost") == "1")
      bytes.push_back(event.field("bytes_dropped").value_or("none"));
  return bytes;
}

// A set running on `rt` in a root of its own, `set_root`, linked to `board`,
// cutting by the two stop words and storing into the acquisition "run".
struct LinkedSet {
  fs::path output;
  Workers workers;
  std::future<void> running;
};
LinkedSet start_linked(testsupport::IoThreads& rt, LinkedBoard& board, const fs::path& set_root,
                       std::shared_ptr<runtime::ThreadRegistry> threads, WorkersOptions options = {}) {
  fs::create_directories(set_root);
  const fs::path output = create_acquisition(set_root / "run").path();
  options.connection.d2xx_driver = board.driver();
  auto workers = Workers::create(set_root, std::move(threads), options);
  auto running = rt.spawn(run_set(workers));
  EXPECT_TRUE(rt.run(workers.package_worker().set_configuration({"quenmarv3", kEventStop, kAnswerStop})).ok());
  auto chosen = rt.run(workers.storage_worker().set_output("run"));
  EXPECT_TRUE(chosen.ok() && chosen->ok());
  EXPECT_TRUE(board.connect(rt, workers, Cut::Disconnect));
  return {output, std::move(workers), std::move(running)};
}

// The board sends two more events, from `n` on (added to `expected`), over the
// link open now; once they are stored, the set stops.
void end_with_two_events(testsupport::IoThreads& rt, LinkedSet& set, LinkedBoard& board, std::uint32_t n,
                         std::vector<Bytes>& expected) {
  for (const std::uint32_t last = n + 2; n < last; ++n) {
    expected.push_back(board_event(n));
    board.write(expected.back());
  }
  EXPECT_TRUE(eventually([&] { return storager::testing::stored_count(set.output) >= expected.size(); }));
  rt.run(stop_set(set.workers));
  EXPECT_EQ(set.running.wait_for(kDeadline), std::future_status::ready);
}

// A link that ends while the board is inside an event ends that event: its
// head is dropped and counted (one event lost), and never joins the next
// link's first bytes. Round after round the board sends whole events and the
// first 40 bytes of one more; the link is cut; the next link's stream begins
// with the event after. Every whole event is stored as it was sent, each cut
// event is counted once, whatever ends the link and whatever the link.
TEST_P(WorkersTest, ALinksEndDropsTheEventItCut) {
  struct Case {
    const char* name;
    LinkKind kind;
    Cut cut;
  };
  const Case cases[] = {
      {"udp, disconnect and connect", LinkKind::Udp, Cut::Disconnect},
      {"udp, connect alone", LinkKind::Udp, Cut::Replace},
      {"serial, disconnect and connect", LinkKind::Serial, Cut::Disconnect},
      {"serial, another line", LinkKind::Serial, Cut::Replace},
      {"serial, line hung up", LinkKind::Serial, Cut::Gone},
      {"d2xx, disconnect and connect", LinkKind::D2xx, Cut::Disconnect},
      {"d2xx, device gone and back", LinkKind::D2xx, Cut::Gone},
  };
  constexpr int kRounds = 3;
  constexpr std::size_t kHead = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedBoard board(c.kind);
    if (!board.ok()) GTEST_SKIP() << "no pseudo-terminal";
    logging::Capture capture;
    testsupport::IoThreads rt{GetParam()};
    LinkedSet set = start_linked(rt, board, root / c.name, threads);
    const auto& [output, workers, running] = set;

    std::vector<Bytes> expected;
    std::uint32_t n = 1;
    for (int round = 0; round < kRounds; ++round) {
      Bytes stream;
      for (const std::uint32_t last = n + 2; n < last; ++n) {
        expected.push_back(board_event(n));
        stream.insert(stream.end(), expected.back().begin(), expected.back().end());
      }
      const Bytes cut_event = board_event(n++);
      ASSERT_GT(cut_event.size(), kHead);
      stream.insert(stream.end(), cut_event.begin(), cut_event.begin() + kHead);
      board.write(stream);
      ASSERT_TRUE(eventually([&] { return storager::testing::stored_count(output) >= expected.size(); }));
      ASSERT_TRUE(board.read_off());
      if (c.cut == Cut::Disconnect) {
        auto dropped = rt.run(workers.connection_worker().disconnect());
        EXPECT_TRUE(dropped.ok() && dropped->ok());
      }
      if (c.cut == Cut::Gone) {
        board.vanish();
        ASSERT_TRUE(link_goes(rt, workers));
      }
      ASSERT_TRUE(board.connect(rt, workers, c.cut));
    }
    end_with_two_events(rt, set, board, n, expected);

    EXPECT_TRUE(storager::testing::stored_events(output) == expected) << "a cut event was stored";
    EXPECT_EQ(lost_event_bytes(capture), std::vector<std::string>(kRounds, std::to_string(kHead)));
  }
  EXPECT_TRUE(threads->join_all(kDeadline).detached.empty());
}

// Holds every thread of an IoThreads until released (or gone): nothing else
// runs on its context meanwhile, as when the server's threads are all busy.
class Stall {
 public:
  Stall(testsupport::IoThreads& rt, int threads) : released_(release_.get_future().share()) {
    for (int i = 0; i < threads; ++i)
      asio::post(rt.executor(), [this, released = released_] {
        ++held_;
        released.wait();
      });
    EXPECT_TRUE(eventually([&] { return held_ == threads; }));
  }
  Stall(const Stall&) = delete;
  Stall& operator=(const Stall&) = delete;
  ~Stall() { release(); }

  void release() {
    if (!std::exchange(released_once_, true)) release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::atomic<int> held_ = 0;
  bool released_once_ = false;
};

// Whether `capture` holds a WARN line of `channel` dropping items at its cap.
bool channel_dropped(const logging::Capture& capture, std::string_view channel) {
  const auto events = capture.events();
  return std::any_of(events.begin(), events.end(), [&](const logging::CapturedEvent& e) {
    return e.level == logging::Level::Warn && e.message == "Channel is full, dropping new items" &&
           e.field("channel") == channel;
  });
}

// The events lost that the package worker's lines count for gaps in the raw stream.
std::vector<std::string> gap_losses(const logging::Capture& capture) {
  std::vector<std::string> lost;
  for (const auto& e : capture.events())
    if (e.level == logging::Level::Warn && e.message.find("a gap in the raw stream") != std::string::npos)
      lost.push_back(e.field("events_lost").value_or("none"));
  return lost;
}

// The raw stream drops chunks at its cap while the package worker cannot take
// them (every thread of the server is busy); the gaps they leave never reach
// the stored events: every event stored is whole (its number and its bytes
// agree) and stored once, the events whose bytes a gap took are missing (each
// gap's cut counted once by the package worker, the chunks by the channel),
// and the board's events before and after the gaps are all stored:
// stored + lost = sent.
TEST_P(WorkersTest, GapsInTheRawStreamStoreNoPieceOfAnEvent) {
  constexpr std::uint32_t kBefore = 10, kStalled = 1000, kAfter = 10;
  constexpr int kRounds = 2;
  LinkedBoard board(LinkKind::D2xx);
  logging::Capture capture;
  testsupport::IoThreads rt{GetParam()};
  const fs::path output = create_acquisition(root / "run").path();
  WorkersOptions options;
  options.connection.d2xx_driver = board.driver();
  options.data_channel_cap = 16 * 1024;  // some four of the reader's chunks
  auto workers = Workers::create(root, threads, options);
  auto running = rt.spawn(run_set(workers));
  ASSERT_TRUE(rt.run(workers.package_worker().set_configuration({"quenmarv3", kEventStop, kAnswerStop})).ok());
  auto chosen = rt.run(workers.storage_worker().set_output("run"));
  ASSERT_TRUE(chosen.ok() && chosen->ok());
  ASSERT_TRUE(board.connect(rt, workers, Cut::Disconnect));

  std::uint32_t n = 0;
  auto write_events = [&](std::uint32_t count) {
    Bytes stream;
    for (const std::uint32_t last = n + count; n < last; ++n) {
      const Bytes event = board_event(n);
      stream.insert(stream.end(), event.begin(), event.end());
    }
    board.write(stream);
  };
  // Whether event `last` is stored, once.
  auto stored = [&](std::uint32_t last) {
    return eventually([&] {
      Tally tally(last + 1);
      tally.read(output);
      return tally.times[last] == 1;
    });
  };
  std::vector<std::uint32_t> must_store;  // the events no gap can touch
  write_events(kBefore);
  for (std::uint32_t i = 0; i < kBefore; ++i) must_store.push_back(i);
  ASSERT_TRUE(stored(n - 1));
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t stored_before = storager::testing::stored_count(output);
    {
      Stall stall(rt, GetParam());
      write_events(kStalled);
      ASSERT_TRUE(board.read_off());
      ASSERT_TRUE(eventually([&] { return channel_dropped(capture, "raw stream"); }));
    }
    // The package worker's first pass takes every chunk queued, and stores
    // events of them: the raw stream has room again for what comes next.
    ASSERT_TRUE(eventually([&] { return storager::testing::stored_count(output) > stored_before; }));
    // The first event after the stall may be the tail that the gap's cut takes.
    const std::uint32_t first_after = n;
    write_events(kAfter);
    for (std::uint32_t i = first_after + 1; i < n; ++i) must_store.push_back(i);
    ASSERT_TRUE(stored(n - 1));
  }
  rt.run(stop_set(workers));
  EXPECT_EQ(running.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(threads->join_all(kDeadline).detached.empty());

  Tally tally(n);
  tally.read(output);
  EXPECT_EQ(tally.malformed, 0u) << "a piece of an event, or a join of two, was stored";
  EXPECT_EQ(tally.duplicated(), 0u);
  for (const std::uint32_t i : must_store) EXPECT_EQ(tally.times[i], 1u) << "event " << i;
  EXPECT_GT(tally.missing(), 0u) << "the stalls dropped nothing";
  const auto stored_events = static_cast<std::size_t>(std::count(tally.times.begin(), tally.times.end(), 1u));
  EXPECT_EQ(stored_events + tally.missing(), std::size_t{n});
  // Each round's gap cut what was in flight at its two ends: one line each.
  EXPECT_EQ(gap_losses(capture), std::vector<std::string>(kRounds, "1"));
}

// A link's end that comes while the raw stream is full to its cap is never
// dropped: a D2XX device's reads fill the cap (every thread of the server
// busy) to within less than what a chunk costs besides its bytes, and the
// device goes. The old link's whole events are stored, the event it cut is
// counted once, and the next link's first event, which came whole, is stored:
// neither the end nor a gap before it reaches past the link. So also when a
// chunk was dropped at the cap just before the end (counted by the channel).
TEST_P(WorkersTest, ALinksEndAtTheRawStreamsCapIsNeverDropped) {
  constexpr std::size_t kRead = 1000;  // the bytes of each of the device's reads
  constexpr std::size_t kQueued = 4;   // the reads that fill the cap
  constexpr std::size_t kHead = 40;    // the bytes of the event in flight at the end
  const std::size_t mark_cost = runtime::channel_item_cost(runtime::link_end_mark());
  for (const bool chunk_dropped : {false, true}) {
    SCOPED_TRACE(chunk_dropped ? "a chunk dropped before the end" : "no chunk dropped");
    LinkedBoard board(LinkKind::D2xx);
    logging::Capture capture;
    testsupport::IoThreads rt{GetParam()};
    WorkersOptions options;
    // Less room than a mark costs once kQueued reads wait (each read's chunk
    // costs its bytes and what a mark costs).
    options.data_channel_cap = kQueued * (kRead + mark_cost) + mark_cost - 1;
    LinkedSet set = start_linked(rt, board, root / (chunk_dropped ? "dropped" : "whole"), threads, options);
    const auto& [output, workers, running] = set;

    // The old link's stream: the first read goes to the package worker's
    // waiting receive, kQueued more wait in the channel; the rest (one more
    // read, when a chunk is dropped) finds no room. Two events, then answers
    // (the events channel has the same small cap), then the event that the
    // link's end cuts kHead bytes in.
    const std::size_t reads = 1 + kQueued + (chunk_dropped ? 1 : 0);
    const std::size_t delivered = (1 + kQueued) * kRead;
    std::vector<Bytes> expected{board_event(1), board_event(2)};
    Bytes stream = expected[0];
    stream.insert(stream.end(), expected[1].begin(), expected[1].end());
    while (stream.size() < delivered - kHead) {
      const std::size_t left = delivered - kHead - stream.size();
      std::size_t size = std::min<std::size_t>(16, left);  // an answer is at most 16 bytes long
      if (left - size > 0 && left - size < 3) size = left - 3;
      Bytes answer(size, 0x11);
      answer.front() = 0xAD;
      std::copy(kAnswerStop.begin(), kAnswerStop.end(), answer.end() - 2);
      stream.insert(stream.end(), answer.begin(), answer.end());
    }
    for (std::uint32_t n = 3; stream.size() < reads * kRead; ++n) {
      const Bytes event = board_event(n);
      stream.insert(stream.end(), event.begin(), event.end());
    }
    ASSERT_GT(board_event(3).size(), kHead);
    auto raw = [&] { return workers.data_channel_stats().raw_stream; };
    ASSERT_TRUE(eventually([&] { return raw().waiting == 1; }));
    {
      Stall stall(rt, GetParam());
      for (std::size_t i = 0; i < reads; ++i) {
        const auto* at = reinterpret_cast<const char*>(stream.data()) + i * kRead;
        board.driver()->add_read_data(std::string_view(at, kRead));
        ASSERT_TRUE(eventually([&] {
          const auto now = raw();
          return now.waiting == 0 && (now.depth == std::min(i, kQueued) && now.dropped == (i > kQueued ? 1u : 0u));
        })) << "read "
            << i;
      }
      board.vanish();
      ASSERT_TRUE(eventually([&] { return raw().depth > kQueued || raw().dropped > (chunk_dropped ? 1u : 0u); }));
      EXPECT_EQ(raw().dropped, chunk_dropped ? 1u : 0u) << "the link's end was dropped";
    }
    ASSERT_TRUE(eventually([&] { return storager::testing::stored_count(output) >= expected.size(); }));
    ASSERT_TRUE(link_goes(rt, workers));
    ASSERT_TRUE(board.connect(rt, workers, Cut::Gone));
    end_with_two_events(rt, set, board, 1000, expected);

    EXPECT_TRUE(storager::testing::stored_events(output) == expected) << "the next link's first event was lost";
    EXPECT_EQ(lost_event_bytes(capture), std::vector<std::string>{std::to_string(kHead)});
    EXPECT_EQ(channel_dropped(capture, "raw stream"), chunk_dropped);
  }
  EXPECT_TRUE(threads->join_all(kDeadline).detached.empty());
}

INSTANTIATE_TEST_SUITE_P(Threads, WorkersTest, ::testing::ValuesIn(testsupport::kThreadCounts),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

}  // namespace workers_test
}  // namespace kestrova_srv::workers
