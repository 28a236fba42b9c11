// The answer worker: takes the answer packages that the package worker cuts out
// of the board's stream into its table, and runs register reads against it: a
// read stamps a fresh identifier into each command, writes it straight to the
// open connection and waits for the answer that carries the same identifier.
//
//   AnswerWorker worker(std::move(answer_rx));
//   worker.start(executor);                  // the intake task; runs until the channel closes
//   auto outcomes = co_await worker.read_all(connection, std::move(commands));
//
// Copies share the channel and the table. Reads run in the caller's task; any
// number of them may run at once, from any tasks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "connection/connection.hpp"
#include "error/worker_error.hpp"
#include "runtime/channel.hpp"
#include "workers/answers/answers.hpp"
#include "workers/answers/command_id.hpp"

namespace kestrova_srv::workers::answers {

inline constexpr std::string_view kLogTarget = "kestrova_srv::workers::answers";

// The answers the table keeps at most.
inline constexpr std::size_t kAnswerCapacity = 128;

// One command's outcome: the answer, or why there is none.
using ReadOutcome = common::Result<Bytes, error::AnswerWorkerError>;

// The time limit of each read of a request of `count` commands: 50 ms per
// command, at most 5 s.
std::chrono::milliseconds read_time_limit(std::size_t count);

class AnswerWorker {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit AnswerWorker(runtime::Receiver<Bytes> answers_rx);

  // Spawns the intake task on its own strand over the executor's context and
  // returns at once. The task stores every answer that arrives and ends, with a
  // DEBUG line, when the answers channel is closed (empty, every sender gone).
  // Nothing keeps or cancels it.
  void start(const boost::asio::any_io_executor& executor) const;
  // The same on the executor of the awaiting coroutine.
  boost::asio::awaitable<void> start() const;

  // Drops every stored answer, also those that reads in flight are about to take.
  void reset() const;

  // Sends the commands in list order, then waits for all their answers, each
  // within read_time_limit(commands.size()) from its own send; the outcomes in
  // command order. A command that cannot be written gives SendFailed and does not
  // wait; the others are not affected.
  boost::asio::awaitable<std::vector<ReadOutcome>> read_all(connection::Connection connection,
                                                            std::vector<Bytes> commands) const;

  // As read_all, with `timeout` as every read's time limit.
  boost::asio::awaitable<std::vector<ReadOutcome>> read_all_with_timeout(connection::Connection connection,
                                                                         std::vector<Bytes> commands,
                                                                         Duration timeout) const;

  // One read: stamp the command, discard a stale answer under its identifier,
  // send it, wait at most `timeout` for its answer.
  boost::asio::awaitable<ReadOutcome> read_with_timeout(connection::Connection connection, Bytes command,
                                                        Duration timeout) const;

  // Writes the command unchanged on the connection (not through the connection
  // worker); any failure is SendFailed.
  static boost::asio::awaitable<common::Status<error::AnswerWorkerError>> send_command(
      connection::Connection connection, Bytes command);

  const Answers& answers() const { return answers_; }

  // "AnswerWorker { answers_rx: Receiver { depth: 0 }, answers: Answers { ... } }"
  std::string debug() const;

 private:
  runtime::Receiver<Bytes> answers_rx_;
  Answers answers_;
};

}  // namespace kestrova_srv::workers::answers
