#include "workers/answers/answer_worker.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <stdexcept>
#include <thread>

#include "testsupport/eventually.hpp"
#include "testsupport/io_threads.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/run_threads.hpp"

namespace kestrova_srv::workers::answers {
namespace answer_worker_test {

namespace asio = boost::asio;
using asio::ip::udp;
using connection::Connection;
using error::AnswerWorkerError;
using testsupport::eventually;
using testsupport::IoThreads;
using testsupport::kDeadline;

// A read-register command that the board answers with `tag`.
Bytes command(std::uint8_t tag) { return {0xAD, tag, 0x00, 0x00, 0x5A}; }

// The board's answer to a stamped command: its identifier and the tag.
Bytes answer_to(const Bytes& cmd) { return {0xAD, 0x00, 0x00, 0x00, cmd.at(2), cmd.at(3), cmd.at(1)}; }

Bytes answer_with(CommandId id, std::uint8_t tag) {
  return {0xAD, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), tag};
}

// The board's end of a loopback link, read from test threads.
class Board {
 public:
  Board() {
    socket_.open(udp::v4());
    socket_.bind({asio::ip::make_address("127.0.0.1"), 0});
    timeval limit{kDeadline.count(), 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  // The next datagram; empty (and a failure) when none came in time.
  Bytes receive() {
    std::array<std::uint8_t, 2048> buffer{};
    const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      ADD_FAILURE() << "the board received nothing";
      return {};
    }
    return Bytes(buffer.begin(), buffer.begin() + n);
  }

 private:
  asio::io_context ioc_;
  udp::socket socket_{ioc_};
};

// The link's socket on a free loopback port, connected to the board.
kestrova_srv::connection::UdpSocket link_socket(const udp::endpoint& board) {
  auto bound = kestrova_srv::connection::UdpLinkSocket::bind({asio::ip::make_address("127.0.0.1"), 0});
  if (!bound) throw std::runtime_error("cannot bind a loopback port: " + bound.error().message());
  (*bound)->connect(board);
  return std::move(*bound);
}

class AnswerWorkerTest : public ::testing::TestWithParam<int> {
 protected:
  AnswerWorkerTest() { worker.start(io.executor()); }
  ~AnswerWorkerTest() override {
    answers_tx.reset();  // ends the intake task
    io.drain();
  }

  // Answers every command as it arrives, except those whose tag `skip` names.
  std::thread echo(std::size_t count, std::function<bool(std::uint8_t)> skip = nullptr) {
    return std::thread([this, count, skip] {
      for (std::size_t i = 0; i < count; ++i) {
        Bytes cmd = board.receive();
        if (cmd.size() < 4) return;
        if (!skip || !skip(cmd[1])) answers_tx.send(answer_to(cmd));
      }
    });
  }

  IoThreads io{GetParam()};
  Board board;
  Connection link{link_socket(board.endpoint())};
  runtime::Channel<Bytes>::Ends answers = runtime::Channel<Bytes>::make();
  runtime::Sender<Bytes>& answers_tx = answers.tx;
  AnswerWorker worker{answers.rx};
};

void expect_tagged(const std::vector<ReadOutcome>& outcomes, std::size_t missing = SIZE_MAX) {
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == missing) {
      ASSERT_FALSE(outcomes[i].ok());
      EXPECT_EQ(outcomes[i].error(), AnswerWorkerError::ReceiveTimeout);
      continue;
    }
    ASSERT_TRUE(outcomes[i].ok());
    EXPECT_EQ(outcomes[i]->back(), i);
  }
}

TEST_P(AnswerWorkerTest, AnswersArrivingOutOfOrderReachTheirCommands) {
  set_command_counter_for_tests(1000);
  std::vector<Bytes> received;
  std::thread board_thread([&] {
    for (int i = 0; i < 5; ++i) received.push_back(board.receive());
    for (auto it = received.rbegin(); it != received.rend(); ++it) answers_tx.send(answer_to(*it));
  });
  std::vector<Bytes> commands;
  for (std::uint8_t i = 0; i < 5; ++i) commands.push_back(command(i));
  auto outcomes = io.run(worker.read_all_with_timeout(link, commands, kDeadline));
  board_thread.join();

  ASSERT_EQ(outcomes.size(), 5u);
  expect_tagged(outcomes);
  ASSERT_EQ(received.size(), 5u);
  for (std::uint8_t i = 0; i < 5; ++i) {  // sent in order, stamped in bytes 2 and 3 only
    const CommandId id = 1000 + i;
    EXPECT_EQ(received[i], (Bytes{0xAD, i, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x5A}));
  }
  EXPECT_EQ(worker.answers().len(), 0u);
}

// The largest request keeps the generous limit of 5 s per read; the answers come
// as the commands arrive, most of them before the waiting has begun.
TEST_P(AnswerWorkerTest, AMissingAnswerTimesOutWhileTheOthersAreRead) {
  std::thread board_thread = echo(100, [](std::uint8_t tag) { return tag == 37; });
  std::vector<Bytes> commands;
  for (int i = 0; i < 100; ++i) commands.push_back(command(static_cast<std::uint8_t>(i)));
  auto outcomes = io.run(worker.read_all(link, commands));
  board_thread.join();
  ASSERT_EQ(outcomes.size(), 100u);
  expect_tagged(outcomes, 37);
}

TEST_P(AnswerWorkerTest, ReadTimeLimits) {
  using std::chrono::milliseconds;
  EXPECT_EQ(read_time_limit(0), milliseconds(0));
  EXPECT_EQ(read_time_limit(1), milliseconds(50));
  EXPECT_EQ(read_time_limit(3), milliseconds(150));
  EXPECT_EQ(read_time_limit(100), milliseconds(5000));
  EXPECT_EQ(read_time_limit(250), milliseconds(5000));

  EXPECT_TRUE(io.run(worker.read_all(link, {})).empty());
  auto outcomes = io.run(worker.read_all(link, {command(0), command(1), command(2)}));  // nobody answers
  ASSERT_EQ(outcomes.size(), 3u);
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.error(), AnswerWorkerError::ReceiveTimeout);
}

TEST_P(AnswerWorkerTest, AnAnswerStoredBeforeTheReadDrawsItsIdentifierIsDiscarded) {
  set_command_counter_for_tests(500);
  answers_tx.send(answer_with(500, 0xEE));
  ASSERT_TRUE(eventually([&] { return worker.answers().contains_key(500); }));
  std::thread board_thread = echo(1);
  auto fresh = io.run(worker.read_with_timeout(link, command(7), kDeadline));
  board_thread.join();
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, answer_with(500, 7));

  set_command_counter_for_tests(600);
  answers_tx.send(answer_with(600, 0xEE));
  ASSERT_TRUE(eventually([&] { return worker.answers().contains_key(600); }));
  auto outcomes = io.run(worker.read_all(link, {command(8)}));  // the board stays silent
  EXPECT_EQ(outcomes.at(0).error(), AnswerWorkerError::ReceiveTimeout);
  EXPECT_FALSE(worker.answers().contains_key(600));
}

TEST_P(AnswerWorkerTest, ACommandWithoutIdentifierIsSentUnchangedAndTakesAnAnswerWithout) {
  set_command_counter_for_tests(700);
  const Bytes short_command{0xAD, 0x01, 0x02};
  const Bytes short_answer{0xAD, 0x09, 0x09, 0x09, 0x09};
  Bytes received;
  std::thread board_thread([&] {
    received = board.receive();
    answers_tx.send(short_answer);
  });
  auto outcome = io.run(worker.read_with_timeout(link, short_command, kDeadline));
  board_thread.join();
  EXPECT_EQ(received, short_command);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, short_answer);
  EXPECT_EQ(next_command_id(), 701);  // the short command used up one identifier
}

TEST_P(AnswerWorkerTest, AFailedWriteIsSendFailedWithoutWaiting) {
  const Bytes raw{0xAD, 0x01, 0x00, 0x00};
  EXPECT_TRUE(io.run(AnswerWorker::send_command(link, raw)).ok());
  EXPECT_EQ(board.receive(), raw);  // written as given, not stamped

  (*link.udp())->close();
  EXPECT_EQ(io.run(AnswerWorker::send_command(link, raw)).error(), AnswerWorkerError::SendFailed);
  // A read that waited would hold this test far beyond its limit.
  auto outcomes = io.run(worker.read_all_with_timeout(link, {command(0), command(1)}, std::chrono::hours(1)));
  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome.error(), AnswerWorkerError::SendFailed);
}

// The reads interleave their sends and waits, each on a strand of its own:
// the link's socket takes sends from several threads at once. The answers come
// in on the intake task's strand.
TEST_P(AnswerWorkerTest, ConcurrentReadsGetTheirOwnAnswers) {
  constexpr int kTasks = 4, kEach = 25;
  std::thread board_thread = echo(kTasks * kEach);
  std::vector<std::future<std::vector<ReadOutcome>>> reads;
  for (int t = 0; t < kTasks; ++t) {
    std::vector<Bytes> commands;
    for (int i = 0; i < kEach; ++i) commands.push_back(command(static_cast<std::uint8_t>(t * kEach + i)));
    reads.push_back(io.spawn(worker.read_all_with_timeout(link, commands, kDeadline)));
  }
  for (int t = 0; t < kTasks; ++t) {
    auto outcomes = reads[t].get();
    ASSERT_EQ(outcomes.size(), std::size_t{kEach});
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(outcomes[i].ok());
      EXPECT_EQ(outcomes[i]->back(), t * kEach + i);
    }
  }
  board_thread.join();
}

// More answers than the table keeps are in flight at once, in one read or
// across several, and the board answers each command as soon as it arrives:
// an answer that a read waits for is never evicted to make room.
TEST_P(AnswerWorkerTest, AnswersBeyondTheTableSizeAllReachTheirReads) {
  struct Load {
    int reads;
    int each;
  };
  for (const Load load : {Load{1, 200}, Load{4, 60}}) {
    SCOPED_TRACE(std::to_string(load.reads) + " reads of " + std::to_string(load.each));
    std::thread board_thread = echo(static_cast<std::size_t>(load.reads * load.each));
    auto link_strand = asio::make_strand(io.context());
    std::vector<std::future<std::vector<ReadOutcome>>> reads;
    for (int r = 0; r < load.reads; ++r) {
      std::vector<Bytes> commands;
      for (int i = 0; i < load.each; ++i) commands.push_back(command(static_cast<std::uint8_t>(r * load.each + i)));
      reads.push_back(io.spawn(worker.read_all_with_timeout(link, commands, kDeadline), link_strand));
    }
    for (int r = 0; r < load.reads; ++r) {
      auto outcomes = reads[r].get();
      ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(load.each));
      for (int i = 0; i < load.each; ++i) {
        ASSERT_TRUE(outcomes[i].ok()) << "read " << r << ", command " << i << ": "
                                      << error::debug_name(outcomes[i].error());
        EXPECT_EQ(outcomes[i]->back(), r * load.each + i);
      }
    }
    board_thread.join();
    EXPECT_EQ(worker.answers().len(), 0u);
  }
}

TEST_P(AnswerWorkerTest, ResetDropsStoredAnswers) {
  EXPECT_EQ(worker.debug(),
            "AnswerWorker { answers_rx: Receiver { depth: 0 }, answers: Answers { answers: BoundedHashMap { "
            "capacity: 128, map: {}, order: [] } } }");
  for (CommandId id = 1; id <= 3; ++id) answers_tx.send(answer_with(id, 0));
  ASSERT_TRUE(eventually([&] { return worker.answers().len() == 3; }));
  AnswerWorker copy = worker;
  copy.reset();
  EXPECT_EQ(worker.answers().len(), 0u);
}

TEST_P(AnswerWorkerTest, TheIntakeStoresWhatWasSentAndEndsWhenTheChannelCloses) {
  logging::Capture capture;
  answers_tx.send(answer_with(42, 0));
  answers_tx.reset();
  auto ended = [&] {
    for (const auto& event : capture.events())
      if (event.message == "Stopping answer worker due to dropped channel") return true;
    return false;
  };
  ASSERT_TRUE(eventually(ended));
  EXPECT_TRUE(worker.answers().contains_key(42));
  for (const auto& event : capture.events()) {
    if (event.message != "Stopping answer worker due to dropped channel") continue;
    EXPECT_EQ(event.level, logging::Level::Debug);
    EXPECT_EQ(event.target, kLogTarget);
  }

  // Started from a coroutine, on that coroutine's context.
  auto [tx, rx] = runtime::Channel<Bytes>::make();
  AnswerWorker other(rx);
  io.run(other.start());
  tx.send(answer_with(43, 0));
  EXPECT_TRUE(eventually([&] { return other.answers().contains_key(43); }));
}

INSTANTIATE_TEST_SUITE_P(Threads, AnswerWorkerTest, ::testing::ValuesIn(testsupport::kThreadCounts),
                         [](const auto& info) { return std::to_string(info.param) + "thread"; });

}  // namespace answer_worker_test
}  // namespace kestrova_srv::workers::answers
