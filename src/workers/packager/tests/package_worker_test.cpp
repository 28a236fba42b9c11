#include "workers/packager/package_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime/raw_stream.hpp"
#include "runtime/task_handle.hpp"
#include "testsupport/eventually_async.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/run_threads.hpp"
#include "workers/packager/log.hpp"
#include "workers/packager/loops.hpp"
#include "workers/packager/tests/naive_packager.hpp"

namespace kestrova_srv::workers::packager {
namespace package_worker_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using error::PackageWorkerError;
using error::WorkerLinkError;
using runtime::Channel;
using runtime::RawItem;
using runtime::Receiver;
using runtime::Sender;
using testsupport::eventually_async;
using testsupport::kDeadline;

const Bytes kEventWord{0xFA, 0xCE};
const Bytes kAnswerWord{0xAD, 0xDE};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A package of `length` bytes in all, closed by `word`.
Bytes package(std::size_t length, std::uint8_t fill, const Bytes& word) {
  Bytes out(length - word.size(), fill);
  return cat({out, word});
}

// An event that carries its sequence number in its first 4 bytes.
Bytes numbered_event(std::uint32_t seq) {
  Bytes out(20, 0x11);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  return cat({out, kEventWord});
}

std::uint32_t sequence_of(const Bytes& event) {
  return (std::uint32_t{event[0]} << 24) | (std::uint32_t{event[1]} << 16) | (std::uint32_t{event[2]} << 8) | event[3];
}

// A Vembrel window of the given timing, long enough to be cut as an event:
// its 6-byte head, `body` bytes of `tag` and the stop word.
Bytes window(std::uint32_t timing, std::uint8_t tag, std::size_t body = 12) {
  const auto upper = static_cast<std::uint16_t>(timing >> 12);
  const auto lower = static_cast<std::uint16_t>(timing & 0xFFF);
  Bytes head{0x00,
             0x01,
             static_cast<std::uint8_t>(upper >> 8),
             static_cast<std::uint8_t>(upper),
             static_cast<std::uint8_t>(lower >> 8),
             static_cast<std::uint8_t>(lower)};
  return cat({head, Bytes(body, tag), kEventWord});
}

// The stream in chunks of 1 to 40 bytes, as datagrams split it.
std::vector<Bytes> chunks_of(const Bytes& stream, unsigned seed) {
  std::minstd_rand random(seed);
  std::vector<Bytes> chunks;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t end = std::min(stream.size(), at + 1 + random() % 40);
    chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(end));
    at = end;
  }
  return chunks;
}

// Every event taken from the channel so far, in order.
std::vector<Bytes> taken_events(const Receiver<EventBatch>& rx) {
  std::vector<Bytes> out;
  for (const EventBatch& batch : rx.drain_all())
    for (std::size_t i = 0; i < batch.size(); ++i) out.emplace_back(batch[i].begin(), batch[i].end());
  return out;
}

PackagerConfig config(std::string model = "quenmarv3") {
  return PackagerConfig{std::move(model), kEventWord, kAnswerWord};
}

// Takes `count` items, each within the deadline; fewer when one does not come.
asio::awaitable<std::vector<Bytes>> receive(const Receiver<Bytes>& rx, std::size_t count) {
  std::vector<Bytes> out;
  while (out.size() < count) {
    auto item = co_await rx.async_receive_for(kDeadline, asio::use_awaitable);
    if (!item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

// Takes events until there are `count`, each batch within the deadline; fewer
// when none comes.
asio::awaitable<std::vector<Bytes>> receive(const Receiver<EventBatch>& rx, std::size_t count) {
  std::vector<Bytes> out;
  while (out.size() < count) {
    auto batch = co_await rx.async_receive_for(kDeadline, asio::use_awaitable);
    if (!batch) break;
    for (std::size_t i = 0; i < batch->size(); ++i) out.emplace_back((*batch)[i].begin(), (*batch)[i].end());
  }
  co_return out;
}

bool logged(const logging::Capture& capture, std::string_view message, std::string_view span = {}) {
  const auto events = capture.events();
  return std::any_of(events.begin(), events.end(), [&](const logging::CapturedEvent& e) {
    return e.message == message && (span.empty() || e.in_span(span));
  });
}

// The three data channels of a package worker or a loop.
struct Pipes {
  Channel<RawItem>::Ends raw = Channel<RawItem>::make();
  Channel<EventBatch>::Ends events = Channel<EventBatch>::make();
  Channel<Bytes>::Ends answers = Channel<Bytes>::make();
};

// A fresh worker on channels of its own: `driver` sends it raw chunks and
// requests on `threads` threads, then the worker is stopped (a drain). The
// events it sent, in order.
// The same, the driver given every channel: it may take events itself.
using PipesDriver = std::function<asio::awaitable<void>(PackageWorker, const Pipes&)>;
std::vector<Bytes> events_of_run(int threads, PipesDriver driver) {
  asio::io_context ioc;
  const Pipes pipes;
  const PackageWorker worker(pipes.raw.rx, pipes.events.tx, pipes.answers.tx);
  runtime::spawn_task(
      ioc, [](PackageWorker worker) -> asio::awaitable<void> { (void)co_await worker.start(); }(worker), "controller");
  runtime::spawn_task(
      ioc,
      [](PipesDriver driver, PackageWorker worker, const Pipes& pipes) -> asio::awaitable<void> {
        co_await driver(worker, pipes);
        const auto stopped = co_await worker.stop();
        EXPECT_TRUE(stopped.ok());
      }(std::move(driver), worker, pipes),
      "driver");
  testsupport::run_threads(ioc, threads);
  EXPECT_TRUE(pipes.raw.rx.empty());
  return taken_events(pipes.events.rx);
}
using Driver = std::function<asio::awaitable<void>(PackageWorker, Sender<RawItem>)>;
std::vector<Bytes> events_of_run(int threads, Driver driver) {
  return events_of_run(threads, [driver = std::move(driver)](PackageWorker worker, const Pipes& pipes) {
    return driver(std::move(worker), pipes.raw.tx);
  });
}

// A package worker on its three data channels, with its controller running on
// an io_context of 1 or 4 threads. Each test is a driver coroutine that ends by
// stopping the worker, so the context runs out of work.
class PackageWorkerTest : public ::testing::TestWithParam<int> {
 protected:
  // Runs `driver` beside the controller of `worker`, then stops the worker. A
  // stop that gets no reply while the controller may still run stops the context.
  void run(const PackageWorker& worker, std::function<asio::awaitable<void>()> driver) {
    start_controller(worker);
    run_to_stop(worker, std::move(driver));
  }
  void run(std::function<asio::awaitable<void>()> driver) { run(worker_, std::move(driver)); }

  void start_controller(const PackageWorker& worker) {
    runtime::spawn_task(
        ioc_,
        [](PackageWorker worker, std::optional<ControllerEnd>& end) -> asio::awaitable<void> {
          end = co_await worker.start();
        }(worker, controller_end_),
        "controller");
  }

  // Runs `driver`, then stops `worker` (the controller started before).
  void run_to_stop(const PackageWorker& worker, std::function<asio::awaitable<void>()> driver) {
    drive([](std::function<asio::awaitable<void>()> driver, PackageWorker worker,
             asio::io_context& ioc) -> asio::awaitable<void> {
      co_await driver();
      auto stopped = co_await worker.stop();
      if (!stopped.ok()) ioc.stop();
    }(std::move(driver), worker, ioc_));
  }

  // Runs `driver` on the test's threads until the context runs out of work.
  void drive(asio::awaitable<void> driver) {
    if (ioc_.stopped()) ioc_.restart();
    runtime::spawn_task(ioc_, std::move(driver), "driver");
    testsupport::run_threads(ioc_, GetParam());
  }

  // Runs, on this thread, whatever is ready and whatever that makes ready,
  // until every task waits on something from outside: a consumer of the raw
  // stream, if there is one, has taken what was queued by then.
  void settle() {
    if (ioc_.stopped()) ioc_.restart();
    while (ioc_.poll() > 0) {
    }
  }

  logging::Capture capture_;
  asio::io_context ioc_;
  Channel<RawItem>::Ends raw_ = Channel<RawItem>::make();
  Channel<EventBatch>::Ends events_ = Channel<EventBatch>::make();
  Channel<Bytes>::Ends answers_ = Channel<Bytes>::make();
  PackageWorker worker_{raw_.rx, events_.tx, answers_.tx};
  std::optional<ControllerEnd> controller_end_;
};

// Chunks queued before the first configuration are never cut; after it, the
// stream is cut wherever the chunks split it, a stop word split across chunks
// included, and every package comes out byte for byte.
TEST_P(PackageWorkerTest, CutsTheStreamIntoAnswersAndEvents) {
  const Bytes answers[] = {package(16, 0x01, kAnswerWord), package(6, 0x02, kAnswerWord)};
  const Bytes events[] = {package(17, 0x03, kEventWord), package(300, 0x04, kEventWord), package(40, 0x05, kEventWord)};
  const Bytes stream = cat({answers[0], events[0], events[1], answers[1], events[2], Bytes{0x09, 0x09, 0xFA}});
  std::vector<Bytes> got_events, got_answers;
  std::size_t queued_after = 0;

  raw_.tx.send(package(30, 0x0F, kEventWord));  // before any configuration: waits, then is discarded
  start_controller(worker_);
  settle();
  ASSERT_EQ(raw_.rx.stats().depth, 1u);
  ASSERT_EQ(raw_.rx.stats().waiting, 0u);

  run_to_stop(worker_, [&]() -> asio::awaitable<void> {
    const PackagerConfig plain = config();
    auto set = co_await worker_.set_configuration(plain);
    EXPECT_TRUE(set.ok());
    queued_after = raw_.rx.stats().depth;
    // Chunks of 1 to 40 bytes; one boundary falls inside the first event's stop word.
    std::minstd_rand random(7);
    std::size_t at = 0;
    const std::size_t split = answers[0].size() + events[0].size() - 1;
    while (at < stream.size()) {
      std::size_t end = std::min(stream.size(), at + 1 + random() % 40);
      if (at < split && end > split) end = split;
      raw_.tx.send(
          Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(end)));
      at = end;
    }
    got_events = co_await receive(events_.rx, 3);
    got_answers = co_await receive(answers_.rx, 2);
  });

  EXPECT_EQ(queued_after, 0u);
  EXPECT_EQ(got_events, std::vector<Bytes>(std::begin(events), std::end(events)));
  EXPECT_EQ(got_answers, std::vector<Bytes>(std::begin(answers), std::end(answers)));
  EXPECT_TRUE(events_.rx.empty());  // the loop has ended: nothing else can come
  EXPECT_TRUE(answers_.rx.empty());
  EXPECT_EQ(controller_end_, ControllerEnd::Stopped);

  const std::string shown =
      R"(PackagerConfig { model: "quenmarv3", event_stop_word: [250, 206], answer_stop_word: [173, 222] })";
  EXPECT_TRUE(logged(capture_, "Starting packager: " + shown, "run_packager_task_controller"));
  EXPECT_TRUE(logged(capture_, "Running package worker with config: " + shown, "run_packager_impl"));
  EXPECT_TRUE(logged(capture_, "SELECTING DEFAULT PACKAGER", "run_packager_impl"));
  EXPECT_TRUE(logged(capture_, "Answer: [2, 2, 2, 2, 173, 222]", "run_packager_impl"));
  EXPECT_TRUE(logged(capture_, "Trying to stop package worker", "run_packager_task_controller"));
}

// A producer streams numbered events (whole events per chunk) while the worker
// is reconfigured and reset again and again. Resets lose the chunks queued at
// that moment, but a second loop never runs beside the first: the raw stream
// never has two waiting consumers, and the events that come out are intact and
// in stream order.
TEST_P(PackageWorkerTest, RestartsNeverLeaveTwoConsumers) {
  constexpr std::uint32_t kLast = 3000;
  std::vector<Bytes> got;
  std::size_t most_waiting = 0;
  int replies_ok = 0;

  run([&]() -> asio::awaitable<void> {
    const PackagerConfig a = config("a"), b = config("b");
    auto set = co_await worker_.set_configuration(a);
    EXPECT_TRUE(set.ok());
    std::atomic<bool> done = false;
    auto executor = co_await asio::this_coro::executor;
    auto sampler = runtime::spawn_task(
        executor,
        [](const Receiver<RawItem>& rx, std::atomic<bool>& done, std::size_t& most) -> asio::awaitable<void> {
          while (!done) {
            most = std::max(most, rx.stats().waiting);
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          }
        }(raw_.rx, done, most_waiting),
        "sampler");
    auto producer = runtime::spawn_task(
        executor,
        [](Sender<RawItem> tx) -> asio::awaitable<void> {
          std::uint32_t seq = 0;
          while (seq < kLast) {
            Bytes chunk;
            for (int n = 1 + static_cast<int>(seq % 3); n > 0 && seq < kLast; --n)
              chunk = cat({chunk, numbered_event(seq++)});
            tx.send(std::move(chunk));
            if (seq % 16 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          }
        }(raw_.tx),
        "producer");
    for (int i = 0; i < 30; ++i) {
      if (i % 3 == 2) {
        auto reset = co_await worker_.reset();
        replies_ok += reset.ok() && reset->ok();
      } else {
        auto again = co_await worker_.set_configuration(i % 2 ? a : b);
        replies_ok += again.ok();
      }
    }
    co_await producer.join();
    raw_.tx.send(numbered_event(kLast));  // after every restart: must come out
    while (got.empty() || sequence_of(got.back()) != kLast) {
      auto more = co_await receive(events_.rx, 1);
      if (more.empty()) break;
      got.insert(got.end(), more.begin(), more.end());
    }
    done = true;
    co_await sampler.join();
  });

  EXPECT_EQ(replies_ok, 30);
  EXPECT_LE(most_waiting, 1u);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(sequence_of(got.back()), kLast);
  for (const Bytes& event : got) EXPECT_EQ(event, numbered_event(sequence_of(event)));
  const auto out_of_order = std::adjacent_find(
      got.begin(), got.end(), [](const Bytes& a, const Bytes& b) { return sequence_of(a) >= sequence_of(b); });
  EXPECT_EQ(out_of_order, got.end()) << "event " << sequence_of(*out_of_order) << " came before a later one";
}

// Reset before any configuration answers NotInitialized and still empties the
// raw stream; after a configuration it restarts the loop, and the bytes of an
// unfinished package are lost with the old loop's buffer; every package after
// the clear is cut.
TEST_P(PackageWorkerTest, ResetRestartsTheLoopOnceConfigured) {
  std::optional<CommandResult> unconfigured, configured;
  std::size_t queued = 99;
  std::vector<Bytes> got;
  const Bytes event = package(24, 0x07, kEventWord);

  run([&]() -> asio::awaitable<void> {
    raw_.tx.send(event);
    auto first = co_await worker_.reset();
    if (first.ok()) unconfigured = *first;
    queued = raw_.rx.stats().depth;
    const PackagerConfig plain = config();
    auto set = co_await worker_.set_configuration(plain);
    EXPECT_TRUE(set.ok());
    raw_.tx.send(Bytes(10, 0x55));  // half a package, lost by the reset
    auto second = co_await worker_.reset();
    if (second.ok()) configured = *second;
    raw_.tx.send(cat({event, numbered_event(1)}));
    got = co_await receive(events_.rx, 2);
  });

  ASSERT_TRUE(unconfigured.has_value());
  ASSERT_FALSE(unconfigured->ok());
  EXPECT_EQ(unconfigured->error(), PackageWorkerError::NotInitialized);
  EXPECT_EQ(queued, 0u);
  ASSERT_TRUE(configured.has_value());
  EXPECT_TRUE(configured->ok());
  EXPECT_EQ(got, (std::vector<Bytes>{event, numbered_event(1)}));
  EXPECT_TRUE(events_.rx.empty());
}

// After Stop the loop has ended (the raw stream is no longer consumed) and the
// controller is gone: every later request is a failure of the worker link.
TEST_P(PackageWorkerTest, StopEndsTheLoopAndTheController) {
  std::optional<WorkerLinkError> set_failure, reset_failure, stop_failure;
  const PackageWorker quick(raw_.rx, events_.tx, answers_.tx, 300ms);
  bool set_ok = false, stop_ok = false;

  start_controller(quick);
  runtime::spawn_task(
      ioc_,
      [](PackageWorker worker, bool& set_ok, bool& stop_ok) -> asio::awaitable<void> {
        const PackagerConfig plain = config();
        auto set = co_await worker.set_configuration(plain);
        set_ok = set.ok();
        auto stopped = co_await worker.stop();
        stop_ok = stopped.ok();
      }(quick, set_ok, stop_ok),
      "configure and stop");
  settle();
  EXPECT_TRUE(set_ok);
  EXPECT_TRUE(stop_ok);
  EXPECT_EQ(controller_end_, ControllerEnd::Stopped);
  ASSERT_EQ(raw_.rx.stats().waiting, 0u);  // else the loop would keep the context running
  raw_.tx.send(package(30, 0x01, kEventWord));
  settle();
  ASSERT_EQ(raw_.rx.stats().depth, 1u);

  drive([](PackageWorker worker, std::optional<WorkerLinkError>& set_failure,
           std::optional<WorkerLinkError>& reset_failure,
           std::optional<WorkerLinkError>& stop_failure) -> asio::awaitable<void> {
    const PackagerConfig plain = config();
    auto set_again = co_await worker.set_configuration(plain);
    if (!set_again.ok()) set_failure = set_again.error();
    auto reset = co_await worker.reset();
    if (!reset.ok()) reset_failure = reset.error();
    auto stop_again = co_await worker.stop();
    if (!stop_again.ok()) stop_failure = stop_again.error();
  }(quick, set_failure, reset_failure, stop_failure));
  EXPECT_EQ(set_failure, WorkerLinkError::Package);
  EXPECT_EQ(reset_failure, WorkerLinkError::Package);
  EXPECT_EQ(stop_failure, WorkerLinkError::Package);
  EXPECT_EQ(error::display(WorkerLinkError::Package), "package worker request failed; the channels were dropped");
  EXPECT_TRUE(events_.rx.empty());
}

// The Vembrel models group windows by timing: an event is sent when a window of
// the next one arrives, and the last one after the stream pauses, with no
// further data. Answers go on unchanged.
TEST_P(PackageWorkerTest, VembrelLoopGroupsWindowsAndFlushesAfterAPause) {
  const std::uint32_t t = 40'000;
  const Bytes answer = package(8, 0x0A, kAnswerWord);
  std::vector<Bytes> got_events, got_answers;

  run([&]() -> asio::awaitable<void> {
    const PackagerConfig vembrel = config("vembrelv1_evalr2");
    auto set = co_await worker_.set_configuration(vembrel);
    EXPECT_TRUE(set.ok());
    // One chunk, so one pass handles all of it, however slowly the context runs.
    raw_.tx.send(cat({window(t, 1), answer, window(t + 100, 2), window(t + 2000, 3)}));
    got_events = co_await receive(events_.rx, 2);  // the second only by the pause
    got_answers = co_await receive(answers_.rx, 1);
  });

  EXPECT_EQ(got_events, (std::vector<Bytes>{cat({window(t, 1), window(t + 100, 2)}), window(t + 2000, 3)}));
  EXPECT_EQ(got_answers, std::vector<Bytes>{answer});
  EXPECT_TRUE(logged(capture_, "SELECTING VEMBREL PACKAGER", "run_packager_impl"));
  EXPECT_FALSE(logged(capture_, "Answer: [10, 10, 10, 10, 10, 10, 173, 222]"));
}

// A client may restart the loop between two reads (another data format, a
// clear): every loop logs the board's answers through the worker's one limit,
// so no restart lets more of their lines through, and each answer's line is
// written or counted once.
TEST_P(PackageWorkerTest, AnswerLinesKeepOneLimitAcrossRestarts) {
  constexpr int kReads = 30;
  // A window that never closes while the test runs: what it sees does not
  // depend on how fast it runs.
  auto lines = std::make_shared<logging::LineLimit>(kLogTarget, "answers", 2, std::chrono::hours(1));
  const PackageWorker worker(raw_.rx, events_.tx, answers_.tx, kRequestTimeout, lines);
  std::size_t answered = 0;
  int replies_ok = 0;

  start_controller(worker);
  drive([](PackageWorker worker, Sender<RawItem> tx, const Receiver<Bytes>& answers, std::size_t& answered,
           int& replies_ok, asio::io_context& ioc) -> asio::awaitable<void> {
    const PackagerConfig a = config("a"), b = config("b");
    auto set = co_await worker.set_configuration(a);
    EXPECT_TRUE(set.ok());
    for (int i = 0; i < kReads; ++i) {
      tx.send(package(8, static_cast<std::uint8_t>(0x10 + i), kAnswerWord));
      const auto got = co_await receive(answers, 1);
      answered += got.size();
      if (i % 3 == 2) {
        auto reset = co_await worker.reset();
        replies_ok += reset.ok() && reset->ok();
        continue;
      }
      auto again = co_await worker.set_configuration(i % 2 ? a : b);
      replies_ok += again.ok();
    }
    auto stopped = co_await worker.stop();
    EXPECT_TRUE(stopped.ok());
    // The count's report is due within the hour: its timer must not hold the test.
    ioc.stop();
  }(worker, raw_.tx, answers_.rx, answered, replies_ok, ioc_));

  EXPECT_EQ(answered, std::size_t{kReads});
  EXPECT_EQ(replies_ok, kReads);
  auto answer_lines = [&] {
    std::size_t written = 0, counted = 0;
    for (const logging::CapturedEvent& e : capture_.events()) {
      if (e.message.starts_with("Answer: ")) ++written;
      if (e.message == logging::kLinesLeftOut && e.field("operation") == "answers")
        counted += std::stoul(*e.field("lines_left_out"));
    }
    return std::pair{written, counted};
  };
  EXPECT_EQ(answer_lines(), (std::pair<std::size_t, std::size_t>{2, 0}));
  lines->report_left_out();
  EXPECT_EQ(answer_lines(), (std::pair<std::size_t, std::size_t>{2, kReads - 2}));
}

// When the last raw sender goes while the loop waits, the loop reports the
// closed channel and ends by itself; a later stop still answers.
TEST_P(PackageWorkerTest, LoopEndsWhenTheRawStreamCloses) {
  struct Case {
    const char* model;
    const char* stopped;
  };
  for (const Case c :
       {Case{"quenmarv3", "Package worker stopped"}, Case{"vembrelv2_eval", "Vembrel packager stopped"}}) {
    SCOPED_TRACE(c.model);
    logging::Capture capture;
    asio::io_context ioc;
    auto raw = Channel<RawItem>::make();
    PackageWorker worker(raw.rx, events_.tx, answers_.tx, 2s);
    raw.rx.reset();
    bool waited = false, ended = false;
    runtime::spawn_task(
        ioc, [](PackageWorker worker) -> asio::awaitable<void> { (void)co_await worker.start(); }(worker),
        "controller");
    runtime::spawn_task(
        ioc,
        [](PackageWorker worker, Sender<RawItem> tx, const char* model, const logging::Capture& capture,
           const char* stopped, bool& waited, bool& ended) -> asio::awaitable<void> {
          const PackagerConfig chosen = config(model);
          auto set = co_await worker.set_configuration(chosen);
          EXPECT_TRUE(set.ok());
          std::function<bool()> loop_waits = [&] { return tx.stats().waiting == 1; };
          waited = co_await eventually_async(loop_waits);
          tx.reset();
          std::function<bool()> loop_ended = [&] { return logged(capture, stopped, "run_packager_impl"); };
          ended = co_await eventually_async(loop_ended);
          auto stopped_reply = co_await worker.stop();
          EXPECT_TRUE(stopped_reply.ok());
        }(worker, std::move(raw.tx), c.model, capture, c.stopped, waited, ended),
        "driver");
    testsupport::run_threads(ioc, GetParam());
    EXPECT_TRUE(waited);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(logged(capture, "Channel disconnected", "run_packager_impl"));
  }
}

// The data format named again as it stands changes nothing: the loop goes on
// with its buffer, so an event split around the requests comes out whole.
TEST_P(PackageWorkerTest, SameConfigurationAgainKeepsTheLoop) {
  const Bytes event = numbered_event(1);
  std::vector<Bytes> got;
  run([&]() -> asio::awaitable<void> {
    const PackagerConfig plain = config();
    EXPECT_TRUE((co_await worker_.set_configuration(plain)).ok());
    raw_.tx.send(Bytes(event.begin(), event.begin() + 10));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE((co_await worker_.set_configuration(plain)).ok());
    raw_.tx.send(Bytes(event.begin() + 10, event.end()));
    got = co_await receive(events_.rx, 1);
  });
  EXPECT_EQ(got, std::vector<Bytes>{event});
  const auto events = capture_.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.message.starts_with("Running package worker with config: "); }),
            1);
}

bool warned_of_tail(const logging::Capture& capture, std::size_t bytes) {
  const auto events = capture.events();
  return std::any_of(events.begin(), events.end(), [&](const logging::CapturedEvent& e) {
    return e.level == logging::Level::Warn && e.in_span("run_packager_impl") &&
           e.message ==
               "Dropping " + std::to_string(bytes) + " bytes of an unfinished package at the end of the stream";
  });
}

// The WARN lines that count the bytes of a package that a change of data
// format cut: its bytes and the events lost with it, line by line.
struct CutLine {
  std::string bytes;
  std::string events;
  bool operator==(const CutLine&) const = default;
};
// The loop's WARN lines "Dropping ..." that name `what`: the bytes and events
// each counts, in order.
std::vector<CutLine> dropping_lines(const logging::Capture& capture, std::string_view what) {
  std::vector<CutLine> lines;
  for (const auto& e : capture.events()) {
    if (e.level != logging::Level::Warn || !e.message.starts_with("Dropping ") ||
        e.message.find(what) == std::string::npos)
      continue;
    EXPECT_TRUE(e.in_span("run_packager_impl")) << e.message;
    lines.push_back({e.field("bytes_dropped").value_or("none"), e.field("events_lost").value_or("none")});
  }
  return lines;
}
std::vector<CutLine> cut_lines(const logging::Capture& capture) {
  return dropping_lines(capture, "change of data format");
}

// A changed data format cuts the bytes that came before it by the old format.
// When its stop words differ, the package in flight at the change is lost: the
// bytes of it that came before the change, and the rest of it up to the first
// stop word of the new format, are dropped, counted in one WARN line, never sent
// as an event. Bytes after that are cut by the new format. A change that comes
// between two packages loses nothing.
TEST_P(PackageWorkerTest, ChangedConfigurationCutsEarlierBytesByTheOldOne) {
  const Bytes new_word{0xEE, 0xEF};
  for (const std::size_t head : {std::size_t{0}, std::size_t{10}}) {
    SCOPED_TRACE(head);
    logging::Capture capture;
    std::vector<Bytes> expected;
    for (std::uint32_t n = 0; n < 200; ++n) expected.push_back(numbered_event(n));
    // The package in flight at the change, as the board goes on sending it.
    const Bytes in_flight = cat({Bytes(head + 20, 0x22), new_word});
    if (head == 0) expected.push_back(in_flight);
    std::vector<Bytes> later;
    for (std::uint32_t n = 200; n < 300; ++n) {
      Bytes event = numbered_event(n);
      std::copy(new_word.begin(), new_word.end(), event.end() - 2);
      later.push_back(event);
      expected.push_back(event);
    }
    const auto got = events_of_run(GetParam(), [&](PackageWorker worker, Sender<RawItem> tx) -> asio::awaitable<void> {
      const PackagerConfig old_format = config(), new_format{"quenmarv3", new_word, kAnswerWord};
      const auto set = co_await worker.set_configuration(old_format);
      EXPECT_TRUE(set.ok());
      Bytes stream;
      for (std::uint32_t n = 0; n < 200; ++n) stream = cat({stream, numbered_event(n)});
      stream = cat({stream, Bytes(in_flight.begin(), in_flight.begin() + static_cast<std::ptrdiff_t>(head))});
      for (Bytes& chunk : chunks_of(stream, 3)) tx.send(std::move(chunk));
      const auto changed = co_await worker.set_configuration(new_format);
      EXPECT_TRUE(changed.ok());
      tx.send(Bytes(in_flight.begin() + static_cast<std::ptrdiff_t>(head), in_flight.end()));
      for (const Bytes& event : later) tx.send(event);
    });
    EXPECT_EQ(got, expected);
    if (head == 0) {
      EXPECT_EQ(cut_lines(capture), std::vector<CutLine>{});
    } else {
      EXPECT_EQ(cut_lines(capture), (std::vector<CutLine>{{std::to_string(in_flight.size()), "1"}}));
    }
  }
}

// A new model with the same stop words takes the unfinished package over: an
// event split around the change comes out whole, and nothing is dropped. (The
// Vembrel packager's own tests show an event being grouped across a change.)
// Each side of the change is one chunk, so that no pause of a busy machine
// between two passes closes a Vembrel event early.
TEST_P(PackageWorkerTest, ChangedModelWithTheSameStopWordsLosesNothing) {
  const std::uint32_t t = 40'000;
  struct Case {
    const char* before;
    const char* after;
    std::vector<Bytes> stream;  // the change comes 8 bytes into the element `split`
    std::size_t split;
    std::vector<Bytes> expected;
  };
  std::vector<Bytes> numbered;
  for (std::uint32_t n = 0; n < 100; ++n) numbered.push_back(numbered_event(n));
  const Case cases[] = {
      {"quenmarv3", "skellan", numbered, 50, numbered},
      {"vembrelv1_evalr2",
       "quenmarv3",
       {window(t, 1), window(t + 100, 2), window(t + 200, 3), window(t + 300, 4)},
       2,
       {cat({window(t, 1), window(t + 100, 2)}), window(t + 200, 3), window(t + 300, 4)}},
      {"quenmarv3",
       "vembrelv1_evalr2",
       {numbered_event(1), window(t, 1), window(t + 5000, 2)},
       1,
       {numbered_event(1), window(t, 1), window(t + 5000, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " to " + c.after);
    logging::Capture capture;
    Bytes first, second;
    for (std::size_t i = 0; i < c.stream.size(); ++i) {
      const Bytes& part = c.stream[i];
      if (i < c.split) first = cat({first, part});
      if (i > c.split) second = cat({second, part});
      if (i != c.split) continue;
      first = cat({first, Bytes(part.begin(), part.begin() + 8)});
      second = cat({Bytes(part.begin() + 8, part.end()), second});
    }
    const auto got = events_of_run(GetParam(), [&](PackageWorker worker, Sender<RawItem> tx) -> asio::awaitable<void> {
      const PackagerConfig before = config(c.before), after = config(c.after);
      const auto set = co_await worker.set_configuration(before);
      EXPECT_TRUE(set.ok());
      tx.send(first);
      const auto changed = co_await worker.set_configuration(after);
      EXPECT_TRUE(changed.ok());
      tx.send(second);
    });
    EXPECT_EQ(got, c.expected);
    for (const auto& e : capture.events()) EXPECT_FALSE(e.message.starts_with("Dropping")) << e.message;
  }
}

// Raw bytes that come while no data format is set cannot be cut: the first
// format drops them, and so does a stop with none set, each counted in a WARN
// line.
TEST_P(PackageWorkerTest, BytesBeforeAnyFormatAreCountedWhenDropped) {
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "first format" : "stop without one");
    logging::Capture capture;
    const auto got = events_of_run(GetParam(), [&](PackageWorker worker, Sender<RawItem> tx) -> asio::awaitable<void> {
      for (std::size_t size : {30u, 24u, 10u}) tx.send(Bytes(size, 0x33));
      const PackagerConfig plain = config();
      if (!configured) co_return;
      const auto set = co_await worker.set_configuration(plain);
      EXPECT_TRUE(set.ok());
    });
    EXPECT_TRUE(got.empty());
    std::vector<std::string> counted;
    for (const auto& e : capture.events())
      if (e.level == logging::Level::Warn) counted.push_back(e.message + " / " + e.field("bytes_dropped").value_or(""));
    EXPECT_EQ(counted, std::vector<std::string>{
                           "Dropping 64 bytes of the board's stream that came while no data format was set / 64"});
  }
}

// A stop is a drain: every byte queued before it is cut and sent, the Vembrel
// loop's open event too (as a pause would send it); the unfinished tail is
// dropped with a WARN.
TEST_P(PackageWorkerTest, StopCutsEveryQueuedByte) {
  const std::uint32_t t = 40'000;
  std::vector<Bytes> numbered;
  for (std::uint32_t n = 0; n < 300; ++n) numbered.push_back(numbered_event(n));
  struct Case {
    const char* model;
    std::vector<Bytes> stream;
    std::vector<Bytes> expected;
  };
  const Case cases[] = {
      {"quenmarv3", numbered, numbered},
      {"vembrelv1_evalr2",
       {window(t, 1), window(t + 100, 2), window(t + 2000, 3)},
       {cat({window(t, 1), window(t + 100, 2)}), window(t + 2000, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    logging::Capture capture;
    asio::io_context ioc;
    auto raw = Channel<RawItem>::make();
    auto events = Channel<EventBatch>::make();
    auto answers = Channel<Bytes>::make();
    const PackageWorker worker(raw.rx, events.tx, answers.tx);
    bool stopped = false;
    runtime::spawn_task(
        ioc, [](PackageWorker worker) -> asio::awaitable<void> { (void)co_await worker.start(); }(worker),
        "controller");
    runtime::spawn_task(
        ioc,
        [](PackageWorker worker, Sender<RawItem> tx, const Case& c, bool& stopped) -> asio::awaitable<void> {
          const PackagerConfig chosen = config(c.model);
          EXPECT_TRUE((co_await worker.set_configuration(chosen)).ok());
          Bytes stream;
          for (const Bytes& part : c.stream) stream = cat({stream, part});
          for (Bytes& chunk : chunks_of(cat({stream, Bytes(10, 0x22)}), 5)) tx.send(std::move(chunk));
          stopped = (co_await worker.stop()).ok();
        }(worker, raw.tx, c, stopped),
        "driver");
    testsupport::run_threads(ioc, GetParam());
    EXPECT_TRUE(stopped);
    EXPECT_EQ(taken_events(events.rx), c.expected);
    EXPECT_TRUE(warned_of_tail(capture, 10));
  }
}

// A stop word that can begin inside itself, for which the default loop cuts
// once a pass, and an event of 30 bytes that it ends.
const Bytes kOverlappingWord{0xAB, 0xAB};
Bytes overlapping_event(std::uint8_t fill) { return package(30, fill, kOverlappingWord); }

// The WARN lines that drop an unfinished package at a stream's end: the bytes
// and events each counts, in order.
std::vector<CutLine> unfinished_lines(const logging::Capture& capture) {
  return dropping_lines(capture, "bytes of an unfinished package at the end of the stream");
}

// A link's end, marked in the raw stream, ends the stream of that link as a
// stop does, at its place among the chunks: the packages before it are sent
// (the Vembrel loop's open event too), the package in flight is dropped and
// counted as one lost event, and the next link's bytes are cut as a stream of
// their own: none of them joins the head of that package, nor a Vembrel event
// of the link before. So whether the loop cuts chunk by chunk or once a pass,
// wherever the chunks split the stream, and whether the mark comes inside a
// pass or alone.
TEST_P(PackageWorkerTest, ALinksEndDropsThePackageInFlight) {
  const std::uint32_t t = 40'000;
  struct Case {
    const char* name;
    PackagerConfig format;
    std::vector<Bytes> before;  // the first link's whole packages
    Bytes in_flight;            // the package the link's end cuts
    std::vector<Bytes> after;   // the next link's
    std::vector<Bytes> expected;
  };
  const Case cases[] = {
      {"cut chunk by chunk",
       config(),
       {numbered_event(1), numbered_event(2)},
       numbered_event(3),
       {numbered_event(4), numbered_event(5)},
       {numbered_event(1), numbered_event(2), numbered_event(4), numbered_event(5)}},
      {"cut once a pass",
       {"quenmarv3", kOverlappingWord, kAnswerWord},
       {overlapping_event(1), overlapping_event(2)},
       overlapping_event(3),
       {overlapping_event(4), overlapping_event(5)},
       {overlapping_event(1), overlapping_event(2), overlapping_event(4), overlapping_event(5)}},
      {"vembrel windows",
       config("vembrelv1_evalr2"),
       {window(t, 1), window(t + 100, 2)},
       window(t + 200, 3),
       {window(t + 300, 4), window(t + 5000, 5)},
       {cat({window(t, 1), window(t + 100, 2)}), window(t + 300, 4), window(t + 5000, 5)}},
  };
  constexpr std::size_t kHead = 10;
  for (const Case& c : cases) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (whole ? ", each link one chunk" : ", small chunks"));
      logging::Capture capture;
      Bytes first;
      for (const Bytes& package : c.before) first = cat({first, package});
      first = cat({first, Bytes(c.in_flight.begin(), c.in_flight.begin() + kHead)});
      Bytes second;
      for (const Bytes& package : c.after) second = cat({second, package});
      std::vector<RawItem> chunks;
      for (Bytes& chunk : whole ? std::vector<Bytes>{first} : chunks_of(first, 7)) chunks.push_back(std::move(chunk));
      chunks.push_back(RawItem::link_end());
      for (Bytes& chunk : whole ? std::vector<Bytes>{second} : chunks_of(second, 8)) chunks.push_back(std::move(chunk));
      const auto got =
          events_of_run(GetParam(), [&](PackageWorker worker, Sender<RawItem> tx) -> asio::awaitable<void> {
            const PackagerConfig format = c.format;
            EXPECT_TRUE((co_await worker.set_configuration(format)).ok());
            for (RawItem& chunk : chunks) tx.send(std::move(chunk));
          });
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(unfinished_lines(capture), (std::vector<CutLine>{{std::to_string(kHead), "1"}}));
    }
  }
}

// The WARN lines that drop the pieces of what a gap in the raw stream cut.
std::vector<CutLine> gap_lines(const logging::Capture& capture) {
  return dropping_lines(capture, "a gap in the raw stream");
}

// A gap in the raw stream (chunks dropped at its cap, marked where the next
// chunk passes) cuts the package in flight and whatever came after it up to
// the first event stop word after the gap, or an answer stop word that ends
// within 16 bytes of it (one further in lies inside an event's body): the head
// before the gap and that tail are dropped, counted in one WARN line, and
// never stored, neither joined nor as a package of their own; a stop word
// that only the gap would make (its first byte before, its second after) cuts
// nothing. The
// packages before the gap and after that tail are whole and sent. A Vembrel
// loop's open event may have lost windows in the gap: it is dropped and
// counted with them.
TEST_P(PackageWorkerTest, AGapDropsWhatItCut) {
  const std::uint32_t t = 40'000;
  auto head = [](const Bytes& package, std::size_t size) { return Bytes(package.begin(), package.begin() + size); };
  auto tail = [](const Bytes& package, std::size_t size) { return Bytes(package.end() - size, package.end()); };
  // An event whose body holds the answer stop word 40 bytes in: 20 bytes into
  // a rest of 40, where no answer can end.
  Bytes inner_answer_word = package(60, 0x44, kEventWord);
  std::copy(kAnswerWord.begin(), kAnswerWord.end(), inner_answer_word.begin() + 40);
  struct Case {
    const char* name;
    PackagerConfig format;
    Bytes before;  // whole packages, then the head of the one the gap cuts
    Bytes after;   // the tail of the package whose head the gap took, then whole ones
    std::vector<Bytes> expected;
    std::size_t dropped;  // the bytes of the head and the tail
  };
  const Case cases[] = {
      {"inside an event",
       config(),
       cat({numbered_event(1), numbered_event(2), head(numbered_event(3), 10)}),
       cat({tail(numbered_event(4), 20), numbered_event(5), numbered_event(6)}),
       {numbered_event(1), numbered_event(2), numbered_event(5), numbered_event(6)},
       10 + 20},
      {"a stop word across the gap",
       config(),
       cat({numbered_event(1), numbered_event(2), head(numbered_event(3), 21)}),
       cat({tail(numbered_event(4), 1), numbered_event(5), numbered_event(6)}),
       {numbered_event(1), numbered_event(2), numbered_event(6)},
       21 + 1 + numbered_event(5).size()},
      {"the tail of an answer",
       config(),
       cat({numbered_event(1), numbered_event(2), head(numbered_event(3), 10)}),
       cat({tail(package(12, 0x01, kAnswerWord), 5), numbered_event(5), numbered_event(6)}),
       {numbered_event(1), numbered_event(2), numbered_event(5), numbered_event(6)},
       10 + 5},
      {"an answer stop word past the rest's first 16 bytes",
       config(),
       cat({numbered_event(1), numbered_event(2), head(numbered_event(3), 10)}),
       cat({tail(inner_answer_word, 40), numbered_event(5), numbered_event(6)}),
       {numbered_event(1), numbered_event(2), numbered_event(5), numbered_event(6)},
       10 + 40},
      {"cut once a pass",
       {"quenmarv3", kOverlappingWord, kAnswerWord},
       cat({overlapping_event(1), overlapping_event(2), head(overlapping_event(3), 10)}),
       cat({tail(overlapping_event(4), 20), overlapping_event(5), overlapping_event(6)}),
       {overlapping_event(1), overlapping_event(2), overlapping_event(5), overlapping_event(6)},
       10 + 20},
      {"vembrel windows",
       config("vembrelv1_evalr2"),
       cat({window(t, 1), window(t + 100, 2), head(window(t + 200, 3), 10)}),
       cat({tail(window(t + 300, 4), 19), window(t + 5000, 5), window(t + 10000, 6)}),
       {window(t + 5000, 5), window(t + 10000, 6)},
       window(t, 1).size() + window(t + 100, 2).size() + 10 + 19},
  };
  for (const Case& c : cases) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (whole ? ", one chunk each side" : ", small chunks"));
      logging::Capture capture;
      std::vector<RawItem> chunks;
      for (Bytes& chunk : whole ? std::vector<Bytes>{c.before} : chunks_of(c.before, 7))
        chunks.push_back(std::move(chunk));
      chunks.push_back(RawItem::gap());
      std::vector<Bytes> after = whole ? std::vector<Bytes>{c.after} : chunks_of(c.after, 8);
      for (Bytes& chunk : after) chunks.push_back(std::move(chunk));
      const auto got =
          events_of_run(GetParam(), [&](PackageWorker worker, Sender<RawItem> tx) -> asio::awaitable<void> {
            const PackagerConfig format = c.format;
            EXPECT_TRUE((co_await worker.set_configuration(format)).ok());
            for (RawItem& chunk : chunks) tx.send(std::move(chunk));
          });
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(gap_lines(capture), (std::vector<CutLine>{{std::to_string(c.dropped), "1"}}));
      EXPECT_EQ(unfinished_lines(capture), std::vector<CutLine>{});
    }
  }
}

// A gap whose tail the stream's end cuts (a link's end, a stop) before any
// stop word came: the head and what came of the tail are counted in the gap's
// one line, not as an unfinished package of their own. So also when the link's
// end comes right after the gap (the channel puts the gap mark before a mark
// that passes after drops): the next link's first event is whole and stored.
TEST_P(PackageWorkerTest, AGapBeforeTheStreamsEndIsCountedOnce) {
  struct Case {
    const char* name;
    bool tail;  // bytes came between the gap and the end
    bool link_ends;
    const char* dropped;
  };
  const Case cases[] = {
      {"a link's end", true, true, "16"},
      {"a stop", true, false, "16"},
      {"a link's end right after the gap", false, true, "10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture capture;
    const Bytes event = numbered_event(3);
    std::vector<RawItem> chunks{cat({numbered_event(1), Bytes(event.begin(), event.begin() + 10)})};
    chunks.push_back(RawItem::gap());
    if (c.tail) chunks.emplace_back(Bytes(event.end() - 8, event.end() - 2));
    if (c.link_ends) {
      chunks.push_back(RawItem::link_end());
      chunks.push_back(numbered_event(4));
    }
    const auto got = events_of_run(GetParam(), [&](PackageWorker worker, Sender<RawItem> tx) -> asio::awaitable<void> {
      EXPECT_TRUE((co_await worker.set_configuration(config())).ok());
      for (RawItem& chunk : chunks) tx.send(std::move(chunk));
    });
    EXPECT_EQ(got, c.link_ends ? (std::vector<Bytes>{numbered_event(1), numbered_event(4)})
                               : std::vector<Bytes>{numbered_event(1)});
    EXPECT_EQ(gap_lines(capture), (std::vector<CutLine>{{c.dropped, "1"}}));
    EXPECT_EQ(unfinished_lines(capture), std::vector<CutLine>{});
  }
}

// The WARN lines that count what a clear threw away.
std::vector<CutLine> clear_lines(const logging::Capture& capture) { return dropping_lines(capture, "a clear"); }

// One clear: the board sends events 1 and 2 with an answer between them and
// then the first `position` bytes of `in_flight`; the clear comes (once the
// loop has cut all that, when `settled`), twice in a row when asked, the
// first `between` bytes of `after` between the two; then the board sends the
// rest of `after`.
struct ClearRun {
  Bytes in_flight;
  std::size_t position;
  bool settled;
  Bytes after;
  bool twice = false;
  std::size_t between = 0;
};
struct ClearOutcome {
  std::vector<Bytes> events;
  std::vector<Bytes> answers;
  std::vector<CutLine> lines;
};
ClearOutcome run_clear(int threads, const ClearRun& run, const Bytes& last_event) {
  const logging::Capture capture;
  const Bytes head(run.in_flight.begin(), run.in_flight.begin() + static_cast<std::ptrdiff_t>(run.position));
  const Bytes before = cat({numbered_event(1), package(12, 0x01, kAnswerWord), numbered_event(2), head});
  ClearOutcome out;
  const auto rest = events_of_run(threads, [&](PackageWorker worker, const Pipes& pipes) -> asio::awaitable<void> {
    const PackagerConfig plain = config();
    EXPECT_TRUE((co_await worker.set_configuration(plain)).ok());
    pipes.raw.tx.send(before);
    if (run.settled) out.events = co_await receive(pipes.events.rx, 2);
    const auto between = run.after.begin() + static_cast<std::ptrdiff_t>(run.between);
    for (int n = run.twice ? 2 : 1; n > 0; --n) {
      const auto cleared = co_await worker.reset();
      EXPECT_TRUE(cleared.ok() && cleared->ok());
      if (n == 2 && run.between > 0) pipes.raw.tx.send(Bytes(run.after.begin(), between));
    }
    for (Bytes& chunk : chunks_of(Bytes(between, run.after.end()), 8)) pipes.raw.tx.send(std::move(chunk));
    while (out.events.empty() || out.events.back() != last_event) {
      auto more = co_await receive(pipes.events.rx, 1);
      if (more.empty()) break;
      out.events.insert(out.events.end(), more.begin(), more.end());
    }
    for (Bytes& answer : pipes.answers.rx.drain_all()) out.answers.push_back(std::move(answer));
  });
  out.events.insert(out.events.end(), rest.begin(), rest.end());
  out.lines = clear_lines(capture);
  return out;
}

// Whether `got` is a first part of `all` followed by `then`; how long that part is.
std::optional<std::size_t> after_first_part(const std::vector<Bytes>& got, const std::vector<Bytes>& all,
                                            const std::vector<Bytes>& then) {
  if (got.size() < then.size() || got.size() - then.size() > all.size()) return std::nullopt;
  const std::size_t first = got.size() - then.size();
  if (!std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(first), all.begin())) return std::nullopt;
  if (!std::equal(then.begin(), then.end(), got.begin() + static_cast<std::ptrdiff_t>(first))) return std::nullopt;
  return first;
}

// Whether the rest of an event, cut afresh, would give an answer at most (an
// answer stop word in its body) and then a piece too short to be an event.
bool rest_too_short(const Bytes& rest) {
  const auto limit = static_cast<std::ptrdiff_t>(kMaxAnswerLength);
  if (std::ssize(rest) <= limit) return true;
  const auto word = std::search(rest.begin(), rest.begin() + limit, kAnswerWord.begin(), kAnswerWord.end());
  return word != rest.begin() + limit && rest.end() - word <= limit + std::ssize(kAnswerWord);
}

// A clear throws away the raw bytes queued and the package in flight, counted
// in one WARN line: the bytes, and the whole events among them plus the one in
// flight unless that may still end as an answer (an answer is never counted).
// The bytes after the clear are cut afresh, and none of them is dropped: a
// board that starts anew (half an event, a pause, a clear, the next run's
// events) has every later event stored, and one that streams on has the rest
// of the package in flight cut as a package of its own, the next one whole.
// Only the rest of a stop word that the clear split, one that would have ended
// the package in flight, goes with it, so that it joins nothing; and the rest
// of an event when it is too short to be cut as one (its stop word ends
// within 16 bytes of the clear, or of the end of an answer stop word in it
// that would be cut as an answer), answer stop words in it too: it is counted
// with that event (a head that an answer could be is counted then too; with
// a longer rest the clear cannot tell it from an answer's, and counts none). So at every
// position of an answer, of a short event, and of events whose body holds the
// answer stop word past their first 16 bytes (where it ends nothing), in
// their last 16 bytes or before; rests of 1 to 24 bytes; once the loop has cut what came before the clear,
// and when the clear may come before that (the events it threw away are
// counted then, not stored); one clear, or two in a row (the second throws
// nothing away: all is as after one), also with part of a short rest between
// them (which may be all of it: the second throws none of it away).
TEST_P(PackageWorkerTest, AClearDropsWhatItCutAndCountsIt) {
  const Bytes answer = package(12, 0x01, kAnswerWord);
  Bytes inner_word = package(40, 0x22, kEventWord);
  std::copy(kAnswerWord.begin(), kAnswerWord.end(), inner_word.begin() + 20);
  Bytes late_word = package(40, 0x44, kEventWord);
  std::copy(kAnswerWord.begin(), kAnswerWord.end(), late_word.begin() + 30);
  struct Case {
    const char* name;
    Bytes in_flight;
    bool event;
    std::vector<std::size_t> positions;
  };
  auto every = [](const Bytes& package) {
    std::vector<std::size_t> positions(package.size());
    for (std::size_t p = 0; p < positions.size(); ++p) positions[p] = p;
    return positions;
  };
  const Case cases[] = {
      {"an answer", answer, false, every(answer)},
      {"an event with the answer stop word in its body", inner_word, true, every(inner_word)},
      {"an event with the answer stop word in its last 16 bytes", late_word, true, every(late_word)},
      {"a long event", package(300, 0x33, kEventWord), true, {1, 15, 150, 276, 283, 284, 286, 292, 297, 298, 299}},
      {"a short event", package(24, 0x55, kEventWord), true, every(package(24, 0x55, kEventWord))},
  };
  for (const Case& c : cases) {
    for (const std::size_t position : c.positions) {
      for (const bool afresh : {true, false}) {
        for (const bool settled : {true, false}) {
          for (const int clears : {1, 2, 3}) {
            SCOPED_TRACE(std::string(c.name) + " cut at byte " + std::to_string(position) +
                         (afresh ? ", then a new run" : ", then its rest") + (settled ? ", settled" : "") +
                         (clears == 1   ? ""
                          : clears == 2 ? ", cleared twice"
                                        : ", cleared around part of the rest"));
            const Bytes tail(c.in_flight.begin() + static_cast<std::ptrdiff_t>(position), c.in_flight.end());
            const Bytes after = afresh ? cat({numbered_event(4), answer, numbered_event(5), numbered_event(6)})
                                       : cat({tail, numbered_event(4), answer, numbered_event(5)});
            // What comes after the clear is cut as the plain scanner cuts it from
            // a fresh start, less the rest of a stop word that the clear split
            // and the rest of an event too short to be cut as one.
            const bool split = position + 1 == c.in_flight.size();
            const bool short_rest = !afresh && c.event && position > 0 && rest_too_short(tail);
            const std::size_t skip = short_rest ? tail.size() : afresh || !split ? 0 : 1;
            // A head that an answer cannot be as long as (16 bytes at most with
            // its stop word), or one whose short rest shows it an event's.
            const std::size_t counted = c.event && (position + kAnswerWord.size() > 16 || short_rest) ? 1 : 0;
            if (clears == 3 && skip < 2) continue;
            testing::NaivePackager fresh(config());
            fresh.append(std::span<const std::uint8_t>(after).subspan(skip));
            const Packages expected = fresh.cut();
            const ClearOutcome got =
                run_clear(GetParam(), {c.in_flight, position, settled, after, clears > 1, clears == 3 ? skip / 2 : 0},
                          expected.events.back());

            const std::vector<Bytes> sent_events{numbered_event(1), numbered_event(2)};
            const std::vector<Bytes> sent_answers{answer};
            const auto stored = after_first_part(got.events, sent_events, expected.events);
            const auto passed = after_first_part(got.answers, sent_answers, expected.answers);
            ASSERT_TRUE(stored.has_value());
            ASSERT_TRUE(passed.has_value());
            if (settled) {
              EXPECT_EQ(*stored + *passed, 3u);
              std::vector<CutLine> lines;
              if (position > 0) lines.push_back({std::to_string(position + skip), std::to_string(counted)});
              EXPECT_EQ(got.lines, lines);
              continue;
            }
            ASSERT_LE(got.lines.size(), 1u);
            const CutLine line = got.lines.empty() ? CutLine{"0", "0"} : got.lines[0];
            std::size_t cut_before = 0;
            for (std::size_t i = 0; i < *stored; ++i) cut_before += sent_events[i].size();
            if (*passed > 0) cut_before += answer.size();
            EXPECT_EQ(std::stoul(line.events), 2 - *stored + counted);
            EXPECT_EQ(std::stoul(line.bytes),
                      2 * numbered_event(1).size() + answer.size() + position + skip - cut_before);
          }
        }
      }
    }
  }
}

// A Vembrel clear throws away the open event and the windows queued, and
// counts the events they hold as their timings tell: the open event, and each
// event that a window thrown away begins (not one that a clear counted
// already, whose later windows come after it). Every event after the clear is
// grouped as at a first start; the later windows of one it cut make an event
// of their own, but for a rest of its window too short to be cut as one,
// which goes with it. So a clear right after an event's last window loses only
// that event (it is stored instead when a pause sent it before the clear), one
// 6 bytes before its end loses only that event too, and with clears while
// windows stream, every event is stored whole or counted once.
TEST_P(PackageWorkerTest, AVembrelClearCountsTheEventsItThrewAway) {
  const std::uint32_t t = 40'000;
  auto event = [&](std::uint8_t n, std::size_t body = 12) {
    return cat(
        {window(t + 5000 * n, n, body), window(t + 5000 * n + 100, n, body), window(t + 5000 * n + 200, n, body)});
  };
  for (const std::string& model : std::vector<std::string>{"vembrelv1_evalr2", "vembrelv2_eval"}) {
    SCOPED_TRACE(model + ": a clear 6 bytes before an event's end");
    logging::Capture capture;
    const Bytes cut = event(1, 32);
    const auto rest = cut.end() - 6;
    const auto got = events_of_run(GetParam(), [&](PackageWorker worker, const Pipes& pipes) -> asio::awaitable<void> {
      const PackagerConfig vembrel = config(model);
      EXPECT_TRUE((co_await worker.set_configuration(vembrel)).ok());
      pipes.raw.tx.send(cat({event(0, 32), Bytes(cut.begin(), rest)}));
      const auto sent_before = co_await receive(pipes.events.rx, 1);
      EXPECT_EQ(sent_before, std::vector<Bytes>{event(0, 32)});
      const auto cleared = co_await worker.reset();
      EXPECT_TRUE(cleared.ok() && cleared->ok());
      pipes.raw.tx.send(cat({Bytes(rest, cut.end()), event(2, 32), event(3, 32)}));
    });
    // A pause before the clear may have sent the event's first two windows.
    const std::size_t sent_windows = got.size() == 3 ? 2 * window(t, 0, 32).size() : 0;
    std::vector<Bytes> expected{event(2, 32), event(3, 32)};
    if (sent_windows > 0) expected.insert(expected.begin(), Bytes(cut.begin(), cut.begin() + sent_windows));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(clear_lines(capture), (std::vector<CutLine>{{std::to_string(cut.size() - sent_windows), "1"}}));
  }
  {
    SCOPED_TRACE("a clear right after an event's last window");
    logging::Capture capture;
    const auto got = events_of_run(GetParam(), [&](PackageWorker worker, const Pipes& pipes) -> asio::awaitable<void> {
      const PackagerConfig vembrel = config("vembrelv1_evalr2");
      EXPECT_TRUE((co_await worker.set_configuration(vembrel)).ok());
      pipes.raw.tx.send(event(1));
      EXPECT_TRUE(co_await eventually_async([&] { return pipes.raw.rx.empty(); }));
      const auto cleared = co_await worker.reset();
      EXPECT_TRUE(cleared.ok() && cleared->ok());
      pipes.raw.tx.send(cat({event(2), event(3)}));
    });
    if (got.size() == 3) {
      EXPECT_EQ(got, (std::vector<Bytes>{event(1), event(2), event(3)}));
      EXPECT_EQ(clear_lines(capture), std::vector<CutLine>{});
    } else {
      EXPECT_EQ(got, (std::vector<Bytes>{event(2), event(3)}));
      EXPECT_EQ(clear_lines(capture), (std::vector<CutLine>{{std::to_string(event(1).size()), "1"}}));
    }
  }
  constexpr std::size_t kEvents = 40, kWindows = 3, kClears = 10;
  const std::size_t window_size = window(t, 0).size();
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("ten clears while windows stream, seed " + std::to_string(seed));
    logging::Capture capture;
    std::vector<Bytes> sent;
    Bytes stream;
    for (std::size_t n = 0; n < kEvents; ++n) {
      sent.push_back(event(static_cast<std::uint8_t>(n)));
      stream = cat({stream, sent.back()});
    }
    // The clears come between windows, each before the loop may have taken the
    // windows sent since the one before.
    std::minstd_rand random(seed);
    std::vector<std::size_t> clears;
    while (clears.size() < kClears) {
      const std::size_t at = 1 + random() % (kEvents * kWindows - 1);
      if (std::find(clears.begin(), clears.end(), at) == clears.end()) clears.push_back(at);
    }
    std::sort(clears.begin(), clears.end());
    clears.push_back(kEvents * kWindows);
    const auto got = events_of_run(GetParam(), [&](PackageWorker worker, Sender<RawItem> tx) -> asio::awaitable<void> {
      const PackagerConfig vembrel = config("vembrelv1_evalr2");
      EXPECT_TRUE((co_await worker.set_configuration(vembrel)).ok());
      std::size_t from = 0;
      for (const std::size_t at : clears) {
        tx.send(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from * window_size),
                      stream.begin() + static_cast<std::ptrdiff_t>(at * window_size)));
        from = at;
        if (at == kEvents * kWindows) break;
        const auto cleared = co_await worker.reset();
        EXPECT_TRUE(cleared.ok() && cleared->ok());
      }
    });
    std::vector<std::size_t> whole;
    for (const Bytes& stored : got) {
      ASSERT_GE(stored.size(), window_size);
      const std::size_t n = stored[6];  // the windows' tag
      ASSERT_LT(n, kEvents);
      if (stored == sent[n]) {
        whole.push_back(n);
        continue;
      }
      // The later windows of an event that a clear cut.
      EXPECT_EQ(stored.size() % window_size, 0u);
      EXPECT_TRUE(stored.size() < sent[n].size() && std::equal(stored.rbegin(), stored.rend(), sent[n].rbegin()));
    }
    EXPECT_TRUE(std::is_sorted(whole.begin(), whole.end()) &&
                std::adjacent_find(whole.begin(), whole.end()) == whole.end());
    std::size_t counted = 0;
    for (const CutLine& line : clear_lines(capture)) counted += std::stoul(line.events);
    EXPECT_EQ(kEvents - whole.size(), counted);
    EXPECT_EQ(unfinished_lines(capture), std::vector<CutLine>{});
  }
}

// A drain whose time limit has passed cuts nothing more: the chunks it could
// not cut are dropped, their bytes counted in an ERROR line, and nothing is sent.
// A loop on `pipes`, cancelled before it could take anything: it ends as `end`
// says, taking what is queued as it drains. `leftover` is what it begins with.
void run_cancelled_loop(const Pipes& pipes, const PackagerConfig& format, std::shared_ptr<LoopEnd> end,
                        Leftover leftover) {
  asio::io_context ioc;
  const runtime::TaskHandle loop = runtime::spawn_task(
      ioc,
      run_packager_impl(pipes.raw.rx, pipes.answers.tx, pipes.events.tx, format, {}, std::move(end),
                        std::move(leftover), answer_line_limit()),
      "packager loop");
  loop.cancel();
  ioc.run();
  EXPECT_TRUE(loop.done());
}

// The loop reads pauses from when the chunks arrived: windows that came 6 ms
// apart a second before it ran are one event, and a pause of 60 ms among them
// ends it; the last event leaves at once, since nothing has come for longer
// than a pause.
TEST(PackagerLoop, VembrelLoopReadsPausesFromArrivalTimes) {
  const std::uint32_t t = 40'000;
  const Pipes pipes;
  const auto start = std::chrono::steady_clock::now() - 1s;
  for (const auto& [n, at] : {std::pair{0, 0ms}, {1, 6ms}, {2, 12ms}, {3, 72ms}})
    pipes.raw.tx.send(RawItem(window(t + 100 * n, static_cast<std::uint8_t>(n)), start + at));
  asio::io_context ioc;
  const runtime::TaskHandle loop = runtime::spawn_task(
      ioc,
      run_packager_impl(pipes.raw.rx, pipes.answers.tx, pipes.events.tx, config("vembrelv1_evalr2"), {}, nullptr,
                        Leftover(), answer_line_limit()),
      "packager loop");
  std::vector<Bytes> got;
  while (got.size() < 2 && ioc.run_one_for(kDeadline) > 0)
    for (Bytes& event : taken_events(pipes.events.rx)) got.push_back(std::move(event));
  loop.cancel();
  ioc.run();
  EXPECT_EQ(got, (std::vector<Bytes>{cat({window(t, 0), window(t + 100, 1), window(t + 200, 2)}), window(t + 300, 3)}));
}

TEST(PackagerLoop, DrainPastItsTimeLimitCountsWhatItDrops) {
  logging::Capture capture;
  const Pipes pipes;
  Bytes stream;
  for (std::uint32_t n = 0; n < 50; ++n) stream = cat({stream, numbered_event(n)});
  for (Bytes& chunk : chunks_of(stream, 9)) pipes.raw.tx.send(std::move(chunk));
  auto end = std::make_shared<LoopEnd>();
  end->drain_until(std::chrono::steady_clock::now() - 1s);
  run_cancelled_loop(pipes, config(), end, Leftover());
  EXPECT_TRUE(pipes.events.rx.empty());
  EXPECT_TRUE(pipes.raw.rx.empty());
  const auto logged_events = capture.events();
  const auto dropped = std::find_if(logged_events.begin(), logged_events.end(), [](const auto& e) {
    return e.message.starts_with("The stop's time limit passed before the raw stream was cut");
  });
  ASSERT_NE(dropped, logged_events.end());
  EXPECT_EQ(dropped->level, logging::Level::Error);
  EXPECT_EQ(dropped->field("bytes_dropped"), std::to_string(stream.size()));
}

// A change of format whose drain ran out of time drops the chunks it could not
// cut: the stream breaks there, so the next loop's first package is a piece of
// one and is dropped, counted; the packages after it come out whole.
TEST(PackagerLoop, HandOverPastItsTimeLimitCutsThePackageInFlight) {
  logging::Capture capture;
  const Pipes pipes;
  const Bytes event = numbered_event(7);
  pipes.raw.tx.send(cat({numbered_event(1), Bytes(event.begin(), event.begin() + 5)}));
  auto end = std::make_shared<LoopEnd>();
  end->hand_over_to(config("skellan"), std::chrono::steady_clock::now() - 1s);
  run_cancelled_loop(pipes, config(), end, Leftover());
  Leftover leftover = end->take_leftover();
  EXPECT_TRUE(leftover.unfinished.empty());
  EXPECT_TRUE(leftover.unfinished_cut);

  pipes.raw.tx.send(cat({Bytes(event.begin() + 5, event.end()), numbered_event(8)}));
  auto next_end = std::make_shared<LoopEnd>();
  next_end->drain_until(std::chrono::steady_clock::now() + kDeadline);
  run_cancelled_loop(pipes, config("skellan"), next_end, std::move(leftover));
  EXPECT_EQ(taken_events(pipes.events.rx), std::vector<Bytes>{numbered_event(8)});
  EXPECT_EQ(cut_lines(capture), (std::vector<CutLine>{{std::to_string(event.size() - 5), "1"}}));
}

// A stop that drains what came after a clear before the loop could cut it:
// the rest of the event that the clear cut goes with it all the same.
TEST(PackagerLoop, AStopRightAfterAClearDropsTheRestOfTheEventItCut) {
  auto event = [](std::uint32_t timing, std::uint8_t tag) {
    return cat({window(timing, tag, 32), window(timing + 100, tag, 32), window(timing + 200, tag, 32)});
  };
  const Bytes cut = event(5000, 1);
  const auto rest = cut.end() - 6;
  for (const std::string& model : std::vector<std::string>{"quenmarv3", "vembrelv1_evalr2"}) {
    SCOPED_TRACE(model);
    logging::Capture capture;
    const Pipes pipes;
    pipes.raw.tx.send(cat({event(0, 0), Bytes(cut.begin(), rest)}));
    auto end = std::make_shared<LoopEnd>();
    end->clear();
    run_cancelled_loop(pipes, config(model), end, Leftover());

    pipes.raw.tx.send(cat({Bytes(rest, cut.end()), event(10000, 2), event(15000, 3)}));
    auto next_end = std::make_shared<LoopEnd>();
    next_end->drain_until(std::chrono::steady_clock::now() + kDeadline);
    run_cancelled_loop(pipes, config(model), next_end, end->take_leftover());
    const bool grouped = is_vembrel_model(model);
    std::vector<Bytes> expected{event(10000, 2), event(15000, 3)};
    if (!grouped)
      expected = {window(10000, 2, 32), window(10100, 2, 32), window(10200, 2, 32),
                  window(15000, 3, 32), window(15100, 3, 32), window(15200, 3, 32)};
    EXPECT_EQ(taken_events(pipes.events.rx), expected);
    EXPECT_EQ(clear_lines(capture), (std::vector<CutLine>{{std::to_string(2 * cut.size()), grouped ? "2" : "6"}}));
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, PackageWorkerTest, ::testing::ValuesIn(testsupport::kThreadCounts));

}  // namespace package_worker_test
}  // namespace kestrova_srv::workers::packager
