/*
 * Runs the answer worker's intake and its register reads over one shared Answers table. The intake
 * coroutine moves each package from the channel into the table. read_each stamps an identifier
 * into each command, discards any stale answer under it, registers one expectation for all
 * identifiers, sends the commands in order, then awaits every answer together and maps the results
 * back to command order. The public methods pick a time limit and forward to read_each, read_one
 * or send_on, handing the coroutines copies of the table and the receiver.
 */
#include "workers/answers/answer_worker.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "logging/logging.hpp"
#include "runtime/task_handle.hpp"

namespace kestrova_srv::workers::answers {

namespace asio = boost::asio;
using error::AnswerWorkerError;
using Clock = std::chrono::steady_clock;

namespace {

// Owns its own copies of the receiver and the table and stores each received package until a
// receive fails; only a closed channel is logged.
asio::awaitable<void> intake(runtime::Receiver<Bytes> answers_rx, Answers answers) {
  for (;;) {
    auto next = co_await answers_rx.async_receive(asio::use_awaitable);
    if (!next) {
      if (next.error() == runtime::RecvError::Closed)
        logging::emit(logging::Level::Debug, kLogTarget, logging::Span(),
                      "Stopping answer worker due to dropped channel");
      co_return;
    }
    answers.insert(std::move(*next));
  }
}

// Writes on a connection and a command that the caller keeps alive.
asio::awaitable<common::Status<AnswerWorkerError>> send_on(const connection::Connection& connection,
                                                           const Bytes& command) {
  auto sent = co_await connection.send(command);
  // Any write error becomes SendFailed; its detail is not kept.
  if (!sent) co_return common::Err{AnswerWorkerError::SendFailed};
  co_return common::Status<AnswerWorkerError>{};
}

// Sends every command in order, then waits for all the answers at once. The
// wait is registered before the first send, so an answer that comes while
// later commands are still going out is kept for it, however many come.
asio::awaitable<std::vector<ReadOutcome>> read_each(Answers answers, connection::Connection connection,
                                                    std::vector<Bytes> commands, Clock::duration timeout) {
  // Far enough for "for ever", near enough not to overflow the clock.
  timeout = std::min<Clock::duration>(timeout, std::chrono::hours(24 * 365));
  std::vector<CommandId> ids(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // A command whose identifier cannot be set is waited for under 0, the key of answers that
    // carry none.
    ids[i] = set_command_id(commands[i]).value_or(0);
    // Only an answer stored from now on can satisfy this read.
    answers.remove(ids[i]);
  }
  // One registration for every identifier, made before any send: a command whose send then fails
  // is still covered by it until the wait ends.
  auto expectation = answers.expect(ids);
  std::vector<std::optional<AnswerWorkerError>> failed(commands.size());
  std::vector<Answers::Wanted> wanted;
  std::vector<std::size_t> wanted_for;  // the command of each entry of `wanted`
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto sent = co_await send_on(connection, commands[i]);
    if (!sent) {
      failed[i] = sent.error();
      continue;
    }
    // Each deadline counts from that command's own send; with three commands under read_all, each
    // gets 150 ms after it went out.
    wanted.push_back(Answers::Wanted{ids[i], Clock::now() + timeout});
    wanted_for.push_back(i);
  }
  auto found = co_await answers.wait_answers(std::move(expectation), std::move(wanted));

  std::vector<std::optional<Bytes>> answer_of(commands.size());
  // found has one entry per sent command, and wanted_for maps it back: with command 1 failing,
  // wanted_for is [0, 2] and found[1] becomes answer_of[2].
  for (std::size_t k = 0; k < found.size(); ++k) answer_of[wanted_for[k]] = std::move(found[k]);
  std::vector<ReadOutcome> outcomes;
  outcomes.reserve(commands.size());
  // A send failure wins, then an answer; anything else, including a cancelled wait, is
  // ReceiveTimeout.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (failed[i])
      outcomes.emplace_back(common::Err{*failed[i]});
    else if (answer_of[i])
      outcomes.emplace_back(std::move(*answer_of[i]));
    else
      outcomes.emplace_back(common::Err{AnswerWorkerError::ReceiveTimeout});
  }
  co_return outcomes;
}

asio::awaitable<ReadOutcome> read_one(Answers answers, connection::Connection connection, Bytes command,
                                      Clock::duration timeout) {
  std::vector<Bytes> commands;
  commands.push_back(std::move(command));
  auto outcomes = co_await read_each(std::move(answers), std::move(connection), std::move(commands), timeout);
  // outcomes holds one entry per command, so front exists.
  co_return std::move(outcomes.front());
}

}  // namespace

std::chrono::milliseconds read_time_limit(std::size_t count) {
  // Example: 10 commands give 500 ms; 250 are capped at 100 and give 5000 ms; 0 gives 0 ms.
  return std::chrono::milliseconds(50) * std::min<std::size_t>(count, 100);
}

AnswerWorker::AnswerWorker(runtime::Receiver<Bytes> answers_rx)
    : answers_rx_(std::move(answers_rx)), answers_(kAnswerCapacity) {}

void AnswerWorker::start(const asio::any_io_executor& executor) const {
  // The task gets copies of the receiver and the table, so it does not depend on this worker
  // staying alive.
  runtime::spawn_task(executor, intake(answers_rx_, answers_), "answer intake");
}

asio::awaitable<void> AnswerWorker::start() const {
  // Read the members before the first suspension: the worker may go after that.
  auto rx = answers_rx_;
  auto answers = answers_;
  auto executor = co_await asio::this_coro::executor;
  runtime::spawn_task(executor, intake(std::move(rx), std::move(answers)), "answer intake");
}

void AnswerWorker::reset() const { answers_.clear(); }

asio::awaitable<std::vector<ReadOutcome>> AnswerWorker::read_all(connection::Connection connection,
                                                                 std::vector<Bytes> commands) const {
  const auto limit = read_time_limit(commands.size());
  // The limit comes from the size of the whole list, not from one command.
  return read_each(answers_, std::move(connection), std::move(commands), limit);
}

asio::awaitable<std::vector<ReadOutcome>> AnswerWorker::read_all_with_timeout(connection::Connection connection,
                                                                              std::vector<Bytes> commands,
                                                                              Duration timeout) const {
  return read_each(answers_, std::move(connection), std::move(commands), timeout);
}

asio::awaitable<ReadOutcome> AnswerWorker::read_with_timeout(connection::Connection connection, Bytes command,
                                                             Duration timeout) const {
  return read_one(answers_, std::move(connection), std::move(command), timeout);
}

asio::awaitable<common::Status<AnswerWorkerError>> AnswerWorker::send_command(connection::Connection connection,
                                                                              Bytes command) {
  // Static: no identifier is stamped and no answer is awaited.
  co_return co_await send_on(connection, command);
}

std::string AnswerWorker::debug() const {
  return "AnswerWorker { answers_rx: Receiver { depth: " + std::to_string(answers_rx_.stats().depth) +
         " }, answers: " + answers_.debug() + " }";
}

}  // namespace kestrova_srv::workers::answers
