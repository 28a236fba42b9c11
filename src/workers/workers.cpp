#include "workers/workers.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "logging/logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/raw_stream.hpp"
#include "workers/packager/log.hpp"

namespace kestrova_srv::workers {

namespace asio = boost::asio;
using Bytes = Workers::Bytes;

namespace {

// The awaitable operators of this Boost cannot join a void operation to a
// tuple of results: every operation joined here ends as void.
template <class T>
asio::awaitable<void> ignoring_result(asio::awaitable<T> operation) {
  co_await std::move(operation);
}

// `running` goes with the frame, once the controller has ended.
asio::awaitable<void> run_connection(connection::ConnectionWorker worker, logging::Span span,
                                     [[maybe_unused]] runtime::Sender<std::monostate> running) {
  co_await worker.start(std::move(span));
}

}  // namespace

Workers Workers::create(std::filesystem::path root, std::shared_ptr<runtime::ThreadRegistry> threads,
                        WorkersOptions options) {
  return create(std::make_shared<const velloc::acquisition::RootDir>(std::move(root)), std::move(threads),
                std::move(options));
}

Workers Workers::create(std::shared_ptr<const velloc::acquisition::RootDir> root,
                        std::shared_ptr<runtime::ThreadRegistry> threads, WorkersOptions options) {
  // A stalled disk or a packager never configured must not grow the process
  // until the kernel ends it: the two data channels drop past their cap.
  // Where the raw stream drops chunks, a gap mark tells the package worker, so
  // that it stores no event the gap cut; a link's end passes the cap.
  auto raw_cap =
      runtime::byte_cap<runtime::RawItem>(options.data_channel_cap, std::string(kWorkersTarget), "raw stream");
  raw_cap.gap_mark = &runtime::gap_mark;
  auto raw = runtime::Channel<runtime::RawItem>::make(std::move(raw_cap));
  auto events = runtime::Channel<EventBatch>::make(
      runtime::byte_cap<EventBatch>(options.data_channel_cap, std::string(kWorkersTarget), "events"));
  auto answers = runtime::Channel<Bytes>::make();

  options.connection.request_timeout = options.request_timeout;
  connection::ConnectionWorker connection(std::move(raw.tx), threads, options.connection);
  packager::PackageWorker package(std::move(raw.rx), std::move(events.tx), std::move(answers.tx),
                                  options.request_timeout, packager::answer_line_limit(options.line_budget));
  storager::StorageWorker storage(std::move(root), std::move(events.rx), std::move(threads), options.writer);
  answers::AnswerWorker answer(std::move(answers.rx));
  return Workers(std::move(connection), std::move(package), std::move(storage), std::move(answer), options.stop_limit);
}

asio::awaitable<void> Workers::run() const {
  const logging::Span span(kWorkersTarget, "run");
  logging::emit(logging::Level::Info, kWorkersTarget, span, "Starting workers");
  using namespace asio::experimental::awaitable_operators;
  auto connection = run_connection(connection_, span, std::exchange(connection_run_->running, {}));
  auto package = ignoring_result(package_.start(span));
  auto storage = ignoring_result(storage_.start(span));
  auto answer = answer_.start();
  co_await (std::move(connection) && std::move(package) && std::move(storage) && std::move(answer));
  ended_->store(true);
}

asio::awaitable<void> Workers::stop() const {
  // After the first stop the controllers have left their loops: asking again
  // would only wait out three request time-outs. A stop that comes while
  // another is under way therefore waits for that one to finish.
  if (ended_->load()) co_return;
  auto guard = co_await stopping_->mutex.lock();
  if (ended_->load() || stopping_->done) co_return;
  const auto deadline = std::chrono::steady_clock::now() + stop_limit_;
  co_await connection_.stop();
  co_await await_connection_end(deadline);
  (void)co_await package_.stop(deadline);
  (void)co_await storage_.stop(deadline);
  stopping_->done = true;
}

asio::awaitable<void> Workers::await_connection_end(std::chrono::steady_clock::time_point deadline) const {
  const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                  std::chrono::steady_clock::duration::zero());
  const runtime::Receiver<std::monostate> ended = connection_run_->ended;
  (void)co_await ended.async_receive_for(left, asio::use_awaitable);
}

asio::awaitable<Workers::WriteStatus> Workers::send_write_command(Bytes command) const {
  auto sent = co_await connection_.send_command(std::move(command));
  if (!sent) co_return common::Err{WriteError(sent.error())};
  if (!*sent) co_return common::Err{WriteError(error::WorkerError(sent->error()))};
  co_return WriteStatus{};
}

asio::awaitable<Workers::WriteStatus> Workers::send_write_commands(std::vector<Bytes> commands) const {
  for (auto& command : commands) {
    auto sent = co_await send_write_command(std::move(command));
    if (!sent) co_return sent;
  }
  co_return WriteStatus{};
}

std::string Workers::debug() const {
  return "Workers { connection: " + connection_.debug() + ", package: " + package_.debug() +
         ", storage: " + storage_.debug() + ", answer: " + answer_.debug() + " }";
}

}  // namespace kestrova_srv::workers
