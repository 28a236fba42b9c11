/*
 * Handles the two raw-command operations on the board. PUT sends commands through the workers'
 * write path, and GET sends read commands and returns their answers. Both handlers first decode
 * every text of the payload with commands_of, so one bad text fails the whole request with
 * InvalidArguments before anything reaches the board. write_failed sorts write errors: link errors
 * go to worker_link_failed, a missing connection becomes NoConnection, and any other worker error
 * is logged and becomes Unknown. The read handler fetches the current connection from the
 * connection worker, hands it to the answer worker with the commands, and answers_of turns the
 * outcomes into the reply.
 */
#include "web_api/board.hpp"

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "connection/connection.hpp"
#include "web_api/models/board_models.hpp"
#include "web_api/worker_link.hpp"

namespace kestrova_srv::web_api::board {

namespace asio = boost::asio;
using http::Method;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::string_view kTarget = "kestrova_srv::web_api::board";

// Wraps a bare RequestError so a handler can return it where an Outcome is expected.
common::Err<RequestError> fail(RequestError error) { return common::Err{error}; }

// Every text is decoded before anything goes to the board: a list with one bad
// text sends nothing at all.
Outcome<std::vector<Bytes>> commands_of(const models::DataPackages& packages) {
  auto commands = packages.to_bytes();
  if (!commands) return fail(RequestError::InvalidArguments);
  return std::move(*commands);
}

// ---- PUT /board/raw -----------------------------------------------------------

RequestError write_failed(const workers::Workers::WriteError& error, const logging::Span& span) {
  if (const auto* link = std::get_if<error::WorkerLinkError>(&error)) return worker_link_failed(kTarget, span, *link);
  // Anything other than a link error is read as a worker error.
  const auto& worker = std::get<error::WorkerError>(error);
  // A missing connection is answered 409 with no log line; any other worker error is logged here
  // at Error level and answered as Unknown.
  if (worker.connection() == error::ConnectionWorkerError::NoConnection) return RequestError::NoConnection;
  logging::emit(logging::Level::Error, kTarget, span, "Failed to write data to board: " + worker.debug_text());
  return RequestError::Unknown;
}

asio::awaitable<Outcome<Null>> write(ServerState state, Json<models::DataPackages> payload, logging::Span span) {
  auto commands = commands_of(*payload);
  // If decoding failed, nothing is handed to the workers.
  if (!commands) co_return fail(commands.error());
  auto written = co_await state.workers().send_write_commands(std::move(*commands));
  if (!written) co_return fail(write_failed(written.error(), span));
  co_return Null{};
}

// ---- GET /board/raw -----------------------------------------------------------

// The answers in command order; the first command without one decides the reply.
Outcome<models::DataPackages> answers_of(std::vector<workers::answers::ReadOutcome> outcomes) {
  std::vector<Bytes> answers;
  answers.reserve(outcomes.size());
  for (auto& outcome : outcomes) {
    // One missing answer throws away every answer already collected. A receive timeout becomes
    // TimedOut, documented as 408, and any other error becomes Unknown.
    if (!outcome) {
      return fail(outcome.error() == error::AnswerWorkerError::ReceiveTimeout ? RequestError::TimedOut
                                                                              : RequestError::Unknown);
    }
    answers.push_back(std::move(*outcome));
  }
  // from_raw turns the byte answers back into the reply's texts, in command order.
  return models::DataPackages::from_raw(answers);
}

asio::awaitable<Outcome<models::DataPackages>> read(ServerState state, Json<models::DataPackages> payload,
                                                    logging::Span span) {
  auto commands = commands_of(*payload);
  if (!commands) co_return fail(commands.error());
  auto current = co_await state.workers().connection_worker().connection();
  // This failure means the connection worker could not be reached; an empty inner value means no
  // board is connected.
  if (!current) co_return fail(worker_link_failed(kTarget, span, current.error()));
  if (!*current) co_return fail(RequestError::NoConnection);
  // Straight onto the link, beside the connection worker's queue.
  auto outcomes = co_await state.workers().answer_worker().read_all(std::move(**current), std::move(*commands));
  co_return answers_of(std::move(outcomes));
}

}  // namespace

// The GET operation also reads a JSON body of commands. Only the payload is named in its span,
// while the PUT span names state and payload.
void add_routes(RouteTable<ServerState>& table) {
  table
      .add({.method = Method::Put,
            .path = "/board/raw",
            .target = kTarget,
            .name = "write",
            .span = span_of({"state", "payload"}),
            .error_event = true,
            .doc = {.summary = "Send non-read command(s) to the board.",
                    .description = "Send non-read command(s) to the board.\n\n"
                                   "Sends one or more commands which are not \"read\" commands.\n"
                                   "This will write the commands to the board as quickly as possible,\n"
                                   "in the same order that the commands are given.\n\n"
                                   "Sending a \"read\" command using this method is discouraged, since it\n"
                                   "may misalign the responses for true read commands for the ASIC since\n"
                                   "they do not support command IDs.",
                    .responses = {{200, "Data written successfully"},
                                  {409, "No board connection"},
                                  {500, "Server failed to write data"}}}},
           &write)
      .add({.method = Method::Get,
            .path = "/board/raw",
            .target = kTarget,
            .name = "read",
            .span = span_of({"payload"}),
            .error_event = true,
            .doc = {.summary = "Read register(s) on the board",
                    .description = "Read register(s) on the board\n\n"
                                   "Sends one or more \"read\" commands to the board, awaits the responses,\n"
                                   "and returns them as part of the response. If successful, the responses\n"
                                   "are guaranteed to be in the same order as the corresponding commands.\n\n"
                                   "The commands and answers are both hex strings.",
                    .responses = {{200, "Read data successfully", "DataPackages"},
                                  {408, "Board did not send a response in time"},
                                  {409, "No board connection"},
                                  {500, "Server failed to read data"}}}},
           &read);
}

}  // namespace kestrova_srv::web_api::board
