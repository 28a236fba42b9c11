#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <random>
#include <vector>

#include "runtime/task_handle.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/run_threads.hpp"
#include "workers/util/controller.hpp"
#include "workers/util/link.hpp"

namespace kestrova_srv::workers {
namespace protocol_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::Receiver;
using runtime::Sender;
using runtime::spawn_task;
using runtime::TaskHandle;

struct Command {
  int value = 0;
  bool stop = false;
};
using Link = WorkerLink<Command, int>;
using Client = WorkerResponseHandler<Command, int>;

bool is_stop(const Command& command) { return command.stop; }

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// A controller that replies value * 10, after a few yields so that requests and
// replies interleave; it notes the identifiers it saw and why it ended.
struct Echo {
  std::mutex mutex;
  std::vector<RequestId> ids;
  std::optional<ControllerEnd> end;

  asio::awaitable<void> run(Receiver<WorkerCommand<Command>> commands, Sender<WorkerResponse<int>> replies) {
    std::minstd_rand random(3);
    // The identifiers are taken off a copy, before the loop takes the command.
    end = co_await run_controller(
        std::move(commands), std::move(replies),
        [&](Command command) -> asio::awaitable<int> {
          for (int i = static_cast<int>(random() % 3); i > 0; --i) co_await yield();
          co_return command.value * 10;
        },
        [&](const Command& command) { return is_stop(command); });
  }
};

// Takes commands straight off the channel, noting their identifiers, and
// replies as `reply` decides.
class Recorder {
 public:
  std::vector<RequestId> ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  void note(RequestId id) {
    std::lock_guard lock(mutex_);
    ids_.push_back(id);
  }

 private:
  std::mutex mutex_;
  std::vector<RequestId> ids_;
};

asio::awaitable<void> recording_echo(Receiver<WorkerCommand<Command>> commands, Sender<WorkerResponse<int>> replies,
                                     Recorder& recorder) {
  for (;;) {
    auto next = co_await commands.async_receive(asio::use_awaitable);
    if (!next) co_return;
    recorder.note(next->id);
    replies.send({next->id, next->command.value * 10});
  }
}

class WorkerProtocolTest : public ::testing::TestWithParam<int> {
 protected:
  void run() { testsupport::run_threads(ioc_, GetParam()); }
  asio::io_context ioc_;
};

// Many requests from many tasks, over copies of one client, at once: each gets
// the reply with its own identifier, whoever took it off the channel.
TEST_P(WorkerProtocolTest, ConcurrentRequestsGetTheirOwnReplies) {
  constexpr int kRequests = 40;
  Link link = make_worker_link<Command, int>();
  Echo echo;
  spawn_task(ioc_, echo.run(std::move(link.commands), std::move(link.replies)), "controller");
  std::vector<std::optional<int>> got(kRequests);
  std::optional<int> stop_reply;
  spawn_task(
      ioc_,
      [](Client client, std::vector<std::optional<int>>& got, std::optional<int>& stop_reply,
         asio::io_context& ioc) -> asio::awaitable<void> {
        std::vector<TaskHandle> requests;
        for (int i = 0; i < kRequests; ++i) {
          requests.push_back(spawn_task(
              ioc,
              [](Client copy, int i, std::optional<int>& slot) -> asio::awaitable<void> {
                slot = co_await copy.request(Command{i});
              }(client, i, got[i]),
              "request"));
        }
        for (auto& request : requests) co_await request.join();
        stop_reply = co_await client.request(Command{-1, true});
      }(link.client, got, stop_reply, ioc_),
      "driver");
  run();
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(got[i], i * 10) << i;
  EXPECT_EQ(stop_reply, -10);
  EXPECT_EQ(echo.end, ControllerEnd::Stopped);
}

// The controller answers two commands in reverse order.
TEST_P(WorkerProtocolTest, RepliesInReverseOrderReachTheirRequests) {
  Link link = make_worker_link<Command, int>();
  spawn_task(
      ioc_,
      [](Receiver<WorkerCommand<Command>> commands, Sender<WorkerResponse<int>> replies) -> asio::awaitable<void> {
        auto first = co_await commands.async_receive(asio::use_awaitable);
        auto second = co_await commands.async_receive(asio::use_awaitable);
        replies.send({second->id, second->command.value});
        replies.send({first->id, first->command.value});
      }(link.commands, link.replies),
      "controller");
  std::optional<int> a, b;
  spawn_task(
      ioc_,
      [](Client client, std::optional<int>& out) -> asio::awaitable<void> {
        out = co_await client.request(Command{1});
      }(link.client, a),
      "a");
  spawn_task(
      ioc_,
      [](Client client, std::optional<int>& out) -> asio::awaitable<void> {
        out = co_await client.request(Command{2});
      }(link.client, b),
      "b");
  run();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(link.client.parked(), 0u);
}

// A reply that comes after its request gave up is parked by the next wait and
// stays parked; the late command was still carried out.
TEST_P(WorkerProtocolTest, LateReplyIsParkedForGood) {
  Link link = make_worker_link<Command, int>(100ms);
  auto [go_tx, go_rx] = runtime::Channel<int>::make();
  Recorder recorder;
  spawn_task(
      ioc_,
      [](Receiver<WorkerCommand<Command>> commands, Sender<WorkerResponse<int>> replies, Receiver<int> go,
         Recorder& recorder) -> asio::awaitable<void> {
        auto slow = co_await commands.async_receive(asio::use_awaitable);
        recorder.note(slow->id);
        (void)co_await go.async_receive(asio::use_awaitable);
        replies.send({slow->id, 1});
        auto fast = co_await commands.async_receive(asio::use_awaitable);
        recorder.note(fast->id);
        replies.send({fast->id, 20});
      }(link.commands, link.replies, go_rx, recorder),
      "controller");
  std::optional<int> slow, fast;
  spawn_task(
      ioc_,
      [](Client client, Sender<int> go, std::optional<int>& slow, std::optional<int>& fast) -> asio::awaitable<void> {
        slow = co_await client.request(Command{1});
        go.send(0);
        fast = co_await client.request(Command{2});
      }(link.client, std::move(go_tx), slow, fast),
      "driver");
  run();
  EXPECT_EQ(slow, std::nullopt);
  EXPECT_EQ(fast, 20);
  const auto ids = recorder.ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_TRUE(link.client.is_parked(ids[0]));
  EXPECT_EQ(link.client.parked(), 1u);
  EXPECT_EQ(link.client.debug(),
            "WorkerResponseHandler { responses: Parked { count: 1 }, tx: Sender { queued: 0 }, "
            "rx: Receiver { queued: 0 }, timeout: 100ms }");
}

// After the controller has stopped, a request is accepted by the channel and
// gets no reply: it ends at its time limit, empty.
TEST_P(WorkerProtocolTest, RequestToStoppedControllerEndsAtItsTimeLimit) {
  Link link = make_worker_link<Command, int>(50ms);
  const Receiver<WorkerCommand<Command>> kept = link.commands;  // the worker handle's own copy
  Echo echo;
  spawn_task(ioc_, echo.run(std::move(link.commands), link.replies), "controller");
  std::optional<int> stopped, unanswered = 0;
  spawn_task(
      ioc_,
      [](Client client, std::optional<int>& stopped, std::optional<int>& unanswered) -> asio::awaitable<void> {
        stopped = co_await client.request(Command{4, true});
        unanswered = co_await client.request(Command{5});
      }(link.client, stopped, unanswered),
      "driver");
  run();
  EXPECT_EQ(echo.end, ControllerEnd::Stopped);
  EXPECT_EQ(stopped, 40);
  EXPECT_EQ(unanswered, std::nullopt);
  EXPECT_EQ(kept.stats().depth, 1u);  // the command stays in the channel
}

// The same wait, seen from its one thread: once the controller has stopped, the
// request parks and nothing is left to run until its time limit, where a
// polling wait would keep handlers ready without end.
TEST(WorkerProtocolWaitTest, RequestToStoppedControllerParks) {
  constexpr int kEnoughHandlers = 10'000;
  asio::io_context ioc;
  Link link = make_worker_link<Command, int>(1h);
  const Receiver<WorkerCommand<Command>> kept = link.commands;  // the worker handle's own copy
  Echo echo;
  spawn_task(ioc, echo.run(std::move(link.commands), link.replies), "controller");
  std::optional<int> stopped;
  bool ended = false;
  spawn_task(
      ioc,
      [](Client client, std::optional<int>& stopped, bool& ended) -> asio::awaitable<void> {
        stopped = co_await client.request(Command{4, true});
        co_await client.request(Command{5});
        ended = true;
      }(link.client, stopped, ended),
      "driver");
  int handlers = 0;
  while (handlers < kEnoughHandlers && ioc.poll_one() > 0) ++handlers;
  EXPECT_LT(handlers, kEnoughHandlers);
  EXPECT_EQ(stopped, 40);
  EXPECT_EQ(echo.end, ControllerEnd::Stopped);
  EXPECT_FALSE(ended);
  EXPECT_EQ(kept.stats().depth, 1u);
}

// With no receiver left on the command channel the request fails at once,
// however long its time limit.
TEST_P(WorkerProtocolTest, UnsendableCommandFailsAtOnce) {
  Link link = make_worker_link<Command, int>(1h);
  link.commands.reset();
  std::optional<int> outcome = 0;
  spawn_task(
      ioc_,
      [](Client client, std::optional<int>& outcome) -> asio::awaitable<void> {
        outcome = co_await client.request(Command{1});
      }(link.client, outcome),
      "driver");
  run();
  EXPECT_EQ(outcome, std::nullopt);
  auto failure = link_result(outcome, error::WorkerLinkError::Package);
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(error::display(failure.error()), "package worker request failed; the channels were dropped");
  EXPECT_EQ(*link_result(std::optional<int>(3), error::WorkerLinkError::Package), 3);
}

// Identifiers come from one counter for every worker: a request to another
// worker between two requests to one makes that one see n and n + 2.
TEST_P(WorkerProtocolTest, IdentifiersGrowByOneAcrossWorkers) {
  Link first = make_worker_link<Command, int>();
  Link second = make_worker_link<Command, int>();
  Recorder first_ids, second_ids;
  spawn_task(ioc_, recording_echo(std::move(first.commands), std::move(first.replies), first_ids), "first");
  spawn_task(ioc_, recording_echo(std::move(second.commands), std::move(second.replies), second_ids), "second");
  spawn_task(
      ioc_,
      [](Client a, Client b) -> asio::awaitable<void> {
        (void)co_await a.request(Command{1});
        (void)co_await b.request(Command{2});
        (void)co_await a.request(Command{3});
      }(std::move(first.client), std::move(second.client)),
      "driver");
  run();
  const auto ids = first_ids.ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], ids[0] + 2);
  EXPECT_EQ(second_ids.ids(), std::vector<RequestId>{ids[0] + 1});
}

// The loop ends when its command channel closes, when a reply cannot be sent,
// and when its task is cancelled.
TEST_P(WorkerProtocolTest, ControllerEndsWhenItsChannelsGo) {
  std::optional<ControllerEnd> closed, gone, cancelled;
  auto loop = [](Receiver<WorkerCommand<Command>> commands, Sender<WorkerResponse<int>> replies,
                 std::optional<ControllerEnd>& end) -> asio::awaitable<void> {
    end = co_await run_controller(
        std::move(commands), std::move(replies),
        [](Command command) -> asio::awaitable<int> { co_return command.value; }, is_stop);
  };

  auto [command_tx, command_rx] = runtime::Channel<WorkerCommand<Command>>::make();
  auto [reply_tx, reply_rx] = runtime::Channel<WorkerResponse<int>>::make();
  spawn_task(ioc_, loop(command_rx, reply_tx, closed), "closed");
  command_tx.reset();

  auto [command_tx2, command_rx2] = runtime::Channel<WorkerCommand<Command>>::make();
  auto [reply_tx2, reply_rx2] = runtime::Channel<WorkerResponse<int>>::make();
  spawn_task(ioc_, loop(command_rx2, reply_tx2, gone), "gone");
  reply_rx2.reset();
  command_tx2.send({7, Command{1}});

  auto [command_tx3, command_rx3] = runtime::Channel<WorkerCommand<Command>>::make();
  TaskHandle task = spawn_task(ioc_, loop(command_rx3, reply_tx, cancelled), "cancelled");
  std::thread canceller([&, rx = command_rx3] {
    EXPECT_TRUE(testsupport::eventually([&] { return rx.stats().waiting > 0; }));
    task.cancel();
  });
  run();
  canceller.join();
  EXPECT_EQ(closed, ControllerEnd::CommandsClosed);
  EXPECT_EQ(gone, ControllerEnd::RepliesGone);
  EXPECT_EQ(cancelled, ControllerEnd::Cancelled);
}

INSTANTIATE_TEST_SUITE_P(Threads, WorkerProtocolTest, ::testing::ValuesIn(testsupport::kThreadCounts),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

}  // namespace protocol_test
}  // namespace kestrova_srv::workers
