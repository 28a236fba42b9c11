#include "workers/storager/storage_worker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/task_handle.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/io_threads.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/run_threads.hpp"
#include "testsupport/temp_dir.hpp"
#include "workers/storager/tests/stored_events.hpp"

namespace kestrova_srv::workers::storager {
namespace storage_worker_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;
using error::StorageWorkerError;
using testsupport::eventually;
using testsupport::kDeadline;
using velloc::acquisition::testing::create_acquisition;

using Runtime = testsupport::IoThreads;

asio::awaitable<void> run_worker(StorageWorker worker) { co_await worker.start(); }

std::size_t count_messages(const logging::Capture& capture, std::string_view text) {
  const auto events = capture.events();
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const auto& event) { return event.message == text; }));
}

std::vector<Event> numbered(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ranges) {
  std::vector<Event> events;
  for (auto [first, end] : ranges)
    for (std::uint32_t n = first; n < end; ++n) events.push_back(numbered_event(n, small_size(n)));
  return events;
}

// The directory at `path` as it is now.
velloc::acquisition::Directory directory_at(const fs::path& path) {
  return *velloc::acquisition::Location(path).directory();
}

// How many chunk files the acquisition at `dir` has.
std::size_t stored_chunks(const fs::path& dir) {
  std::size_t n = 0;
  while (fs::exists(velloc::acquisition::chunk::bin_path(dir, n))) ++n;
  return n;
}

// Holds the writers that reach it while it is closed, as a stalled disk would.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    opened_.notify_all();
  }
  // On a writer's thread.
  void pass() {
    std::unique_lock lock(mutex_);
    ++held_;
    opened_.wait(lock, [&] { return !closed_; });
    --held_;
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool closed_ = false;
  std::size_t held_ = 0;
};

// Settings whose writers stop at `gate` before they finish a chunk's files;
// small chunks, so that a batch rolls over, and replies (a change of output, a
// stop past its time limit) that do not wait for a writer held there.
WriterSettings held_at(const std::shared_ptr<Gate>& gate) {
  WriterSettings settings;
  settings.chunk_capacity = 2048;
  settings.previous_writer_wait = 0s;
  settings.stop_grace = 0s;
  settings.before_chunk_finish = [gate] { gate->pass(); };
  return settings;
}

class StorageWorkerTest : public ::testing::TestWithParam<int> {
 protected:
  StorageWorkerTest() { fs::create_directories(root); }

  StorageWorker make_worker(WriterSettings settings = {}) { return StorageWorker(root, events.rx, threads, settings); }

  // Chooses an output and waits until the writers it replaced have stopped
  // taking events and the new one takes them: what is sent next is the new
  // output's alone.
  // Naming the current output again changes nothing: `new_writer` is false then.
  void choose(const StorageWorker& worker, std::optional<std::string> name, bool new_writer = true) {
    const bool starts = new_writer && name.has_value();
    const std::size_t running = name.has_value() ? 1 : 0;
    auto chosen = rt.run(worker.set_output(std::move(name)));
    ASSERT_TRUE(chosen.ok());
    ASSERT_TRUE(chosen->ok());
    if (starts) ++started_;
    const std::size_t stopped = started_ - running;
    ASSERT_TRUE(eventually(
        [&] { return count_messages(capture, "Received shutdown request for storager worker") >= stopped; }));
    if (starts) {
      ASSERT_TRUE(writer_waiting(events.rx));
    }
  }

  void send(std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t n = first; n < end; ++n) send_event(events.tx, numbered_event(n, small_size(n)));
  }

  // Closes `gate` and sends one batch of 300 events from `first`, which the
  // writer then holds, stopped at the gate where the batch rolls over.
  std::vector<Event> hold_a_batch(Gate& gate, std::uint32_t first = 0) {
    gate.close();
    std::vector<Event> held;
    send_numbered_batch(events.tx, first, 300, held);
    EXPECT_TRUE(eventually([&] { return gate.held() == 1; }));
    return held;
  }

  // Stops the worker; its controller ends and every writer closes its chunk.
  void stop(const StorageWorker& worker, std::future<ControllerEnd>& controller) {
    ASSERT_TRUE(rt.run(worker.stop()).ok());
    EXPECT_EQ(controller.get(), ControllerEnd::Stopped);
    EXPECT_TRUE(threads->join_all(kDeadline).detached.empty());
  }

  logging::Capture capture;
  testsupport::TempDir temp;
  fs::path root = temp / "root";
  runtime::Channel<EventBatch>::Ends events = runtime::Channel<EventBatch>::make();
  std::shared_ptr<runtime::ThreadRegistry> threads = std::make_shared<runtime::ThreadRegistry>();
  Runtime rt{GetParam()};
  std::size_t started_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Threads, StorageWorkerTest, ::testing::ValuesIn(testsupport::kThreadCounts));

TEST_P(StorageWorkerTest, StoresEveryEventByteForByteInOrder) {
  create_acquisition(root / "sub");
  const fs::path dir = create_acquisition(root / "sub" / "acq").path();
  StorageWorker worker = make_worker();
  auto controller = rt.spawn(worker.start());
  EXPECT_EQ(*rt.run(worker.output()), std::nullopt);

  choose(worker, "sub/acq");
  EXPECT_EQ(*rt.run(worker.output()), "acq");
  std::vector<Event> sent;
  send_numbered(events.tx, 0, 3000, sent);
  sent.push_back(numbered_event(3000, 3 << 20));  // past the write buffer: straight to the file
  send_event(events.tx, sent.back());
  send_numbered(events.tx, 3001, 3500, sent);
  ASSERT_TRUE(eventually([&] { return stored_count(dir) == sent.size(); }));
  stop(worker, controller);

  EXPECT_TRUE(same_events(stored_events(dir), sent));
  expect_chunks_cut_back(dir);
  EXPECT_FALSE(fs::exists(velloc::acquisition::chunk::bin_path(root / "sub", 0)));

  const auto changing = capture.events();
  auto found = std::find_if(changing.begin(), changing.end(),
                            [](const auto& event) { return event.message.starts_with("Changing output"); });
  ASSERT_NE(found, changing.end());
  EXPECT_EQ(found->message, "Changing output acquisition to: \"sub/acq\"");
  EXPECT_EQ(found->level, logging::Level::Debug);
  EXPECT_EQ(found->target, kLogTarget);
  EXPECT_TRUE(found->in_span("run_storager_task_controller"));
  EXPECT_EQ(count_messages(capture, "Stopping storage worker"), 1u);
}

// Lines logged through the controller's and the writer's small helpers name
// the function that logged them, not the helper.
TEST_P(StorageWorkerTest, LinesNameTheFunctionThatLoggedThem) {
  create_acquisition(root / "a");
  StorageWorker worker = make_worker();
  auto controller = rt.spawn(worker.start());
  auto refused = rt.run(worker.set_output("missing"));
  ASSERT_TRUE(refused.ok() && !refused->ok());
  choose(worker, "a");
  choose(worker, std::nullopt);
  stop(worker, controller);

  struct Case {
    std::string_view message, file, function;
  };
  const Case cases[] = {
      {"Changing output acquisition to", "storage_worker.cpp", "Controller::set_output("},
      {"Could not open acquisition for writing", "storage_worker.cpp", "Controller::set_output("},
      {"Stopping acquisition output", "storage_worker.cpp", "Controller::stop_output("},
      {"Stopping storage worker", "storage_worker.cpp", "Controller::stop("},
      {"Running storager for root", "writer.cpp", "Writer::run("},
  };
  const auto events = capture.events();
  for (const Case& c : cases) {
    auto event =
        std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.message.starts_with(c.message); });
    ASSERT_NE(event, events.end()) << c.message;
    EXPECT_TRUE(std::string_view(event->location.file_name()).ends_with(c.file)) << c.message;
    EXPECT_NE(std::string_view(event->location.function_name()).find(c.function), std::string_view::npos)
        << c.message << " from " << event->location.function_name();
  }
}

// Choosing an output never overwrites what an earlier choice stored.
TEST_P(StorageWorkerTest, EarlierEventsSurviveLaterChoices) {
  const fs::path a = create_acquisition(root / "a").path();
  const fs::path b = create_acquisition(root / "b").path();
  StorageWorker worker = make_worker();
  auto controller = rt.spawn(worker.start());

  choose(worker, "a");
  send(0, 100);
  ASSERT_TRUE(eventually([&] { return stored_count(a) == 100; }));
  choose(worker, "a", false);  // the same output again: the writer goes on
  send(100, 200);
  ASSERT_TRUE(eventually([&] { return stored_count(a) == 200; }));
  choose(worker, "b");
  send(200, 300);
  ASSERT_TRUE(eventually([&] { return stored_count(b) == 100; }));
  choose(worker, "a");
  send(300, 400);
  ASSERT_TRUE(eventually([&] { return stored_count(a) == 300; }));

  choose(worker, std::nullopt);
  EXPECT_EQ(*rt.run(worker.output()), std::nullopt);
  send(400, 410);  // no output: they wait, and the next choice discards them
  EXPECT_EQ(events.tx.stats().depth, 10u);
  choose(worker, "a");
  EXPECT_TRUE(events.rx.empty());
  send(410, 500);
  ASSERT_TRUE(eventually([&] { return stored_count(a) == 390; }));
  stop(worker, controller);

  EXPECT_TRUE(same_events(stored_events(a), numbered({{0, 200}, {300, 400}, {410, 500}})));
  EXPECT_TRUE(same_events(stored_events(b), numbered({{200, 300}})));
  expect_chunks_cut_back(a);
  expect_chunks_cut_back(b);
  EXPECT_EQ(count_messages(capture, "Stopping acquisition output"), 1u);
}

// Naming the output that is already chosen changes nothing: the writer goes
// on in the same chunk, and no event is lost or stored twice. Once another
// directory has taken the name (the output moved away), the name is a new output.
TEST_P(StorageWorkerTest, NamingTheCurrentOutputChangesNothing) {
  const fs::path a = create_acquisition(root / "a").path();
  StorageWorker worker = make_worker();
  auto controller = rt.spawn(worker.start());
  choose(worker, "a");
  send(0, 100);
  for (std::uint32_t round = 0; round < 20; ++round) {
    auto chosen = rt.run(worker.set_output("a"));
    ASSERT_TRUE(chosen.ok() && chosen->ok());
    send(100 + 10 * round, 110 + 10 * round);
  }
  EXPECT_EQ(*rt.run(worker.output()), "a");
  ASSERT_TRUE(eventually([&] { return stored_count(a) == 300; }));
  EXPECT_EQ(count_messages(capture, "Received shutdown request for storager worker"), 0u);

  fs::rename(a, root / "moved");
  create_acquisition(a);
  choose(worker, "a");
  send(300, 310);
  ASSERT_TRUE(eventually([&] { return stored_count(a) == 10; }));
  stop(worker, controller);
  EXPECT_TRUE(same_events(stored_events(root / "moved"), numbered({{0, 300}})));
  EXPECT_FALSE(fs::exists(velloc::acquisition::chunk::bin_path(root / "moved", 1)));
  EXPECT_TRUE(same_events(stored_events(a), numbered({{300, 310}})));
}

// A board's thread, stopped and joined when the test leaves, also through a
// failed ASSERT.
struct BoardThread {
  std::atomic<bool>& streaming;
  std::thread thread;
  ~BoardThread() {
    streaming = false;
    if (thread.joinable()) thread.join();
  }
};

// An output change loses nothing: while events stream, the output moves between
// two acquisitions and is named again as it stands, and every event ends up
// stored exactly once, whole, in stream order within each acquisition. The
// board holds back while kBacklog batches are queued: writers slower than the
// board (ThreadSanitizer on busy cores) would otherwise leave a backlog that
// outlasts the deadline; a disk that cannot keep up at all is the events
// channel's cap's concern. The chunks are small enough to roll over every
// couple of hundred events, not smaller: each chunk maps a write buffer of a
// huge page, which under ThreadSanitizer stalls every thread of the process.
TEST_P(StorageWorkerTest, OutputChangesLoseNothingWhileEventsStream) {
  constexpr std::size_t kBacklog = 500;
  const fs::path a = create_acquisition(root / "a").path();
  const fs::path b = create_acquisition(root / "b").path();
  StorageWorker worker = make_worker({32768});
  auto controller = rt.spawn(worker.start());
  choose(worker, "a");
  std::atomic<bool> streaming = true;
  std::atomic<std::uint32_t> sent = 0;
  BoardThread board{streaming, std::thread([&] {
                      std::uint32_t n = 0;
                      while (streaming) {
                        if (events.tx.stats().depth >= kBacklog) {
                          std::this_thread::sleep_for(100us);
                          continue;
                        }
                        std::vector<Event> batch;
                        send_numbered_batch(events.tx, n, 1 + n % 7, batch);
                        n += 1 + n % 7;
                        sent = n;
                        std::this_thread::sleep_for(100us);
                      }
                    })};
  const char* order[] = {"b", "a", "a", "b", "b", "a", "b", "a", "a", "b",
                         "a", "b", "b", "a", "b", "a", "a", "b", "a", "b"};
  // Writers slower than the choices wait, one behind the other: never too many.
  static_assert(std::size(order) + 1 < kMaxWriters);
  for (const char* name : order) {
    const std::uint32_t before = sent;
    ASSERT_TRUE(eventually([&] { return sent > before + 200; }));
    auto chosen = rt.run(worker.set_output(std::string(name)));
    ASSERT_TRUE(chosen.ok()) << "no reply";
    ASSERT_TRUE(chosen->ok()) << error::debug_name(chosen->error());
  }
  streaming = false;
  board.thread.join();
  const std::uint32_t total = sent;
  ASSERT_TRUE(eventually([&] { return stored_count(a) + stored_count(b) >= total; }));
  stop(worker, controller);

  std::vector<std::uint32_t> seen(total, 0);
  std::size_t malformed = 0;
  for (const fs::path& dir : {a, b}) {
    const auto stored = stored_events(dir);
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const std::uint32_t n = number_of(stored[i]);
      if (n >= total || stored[i] != numbered_event(n, small_size(n))) {
        ++malformed;
        continue;
      }
      ++seen[n];
      if (i > 0) {
        EXPECT_LT(number_of(stored[i - 1]), n) << dir << " event " << i;
      }
    }
    expect_chunks_cut_back(dir);
  }
  EXPECT_EQ(malformed, 0u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0u), 0) << "missing";
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](std::uint32_t times) { return times > 1; }), 0)
      << "stored twice";
}

// The ERROR lines of the storage target, with their counts.
std::vector<logging::CapturedEvent> errors(const logging::Capture& capture) {
  std::vector<logging::CapturedEvent> found;
  for (auto& event : capture.events())
    if (event.target == kLogTarget && event.level == logging::Level::Error) found.push_back(event);
  return found;
}

// A writer that stalls in the middle of a batch keeps the outputs chosen after
// it waiting: their events wait in the queue, and once it gets on, each output
// gets the events sent while it was chosen, in order, in chunks that follow
// the earlier ones. No writer starts beside it, none takes another's events.
TEST_P(StorageWorkerTest, OutputChangesWaitForASlowPreviousWriter) {
  const fs::path a = create_acquisition(root / "a").path();
  const fs::path b = create_acquisition(root / "b").path();
  auto gate = std::make_shared<Gate>();
  StorageWorker worker = make_worker(held_at(gate));
  auto controller = rt.spawn(worker.start());
  choose(worker, "a");
  send(0, 100);
  ASSERT_TRUE(eventually([&] { return stored_count(a) == 100 && cut_back(a, stored_chunks(a) - 1); }));

  hold_a_batch(*gate, 100);
  const std::pair<const char*, std::uint32_t> later[] = {{"b", 400}, {"a", 500}, {"b", 600}};
  for (const auto& [name, first] : later) {
    auto chosen = rt.run(worker.set_output(std::string(name)));
    ASSERT_TRUE(chosen.ok() && chosen->ok()) << name;
    send(first, first + 100);
  }
  EXPECT_EQ(stored_count(b), 0u);  // B's writer waits for A's
  gate->open();
  ASSERT_TRUE(eventually([&] { return stored_count(a) == 500 && stored_count(b) == 200; }))
      << stored_count(a) << " in a, " << stored_count(b) << " in b";
  stop(worker, controller);

  EXPECT_TRUE(same_events(stored_events(a), numbered({{0, 400}, {500, 600}})));
  EXPECT_TRUE(same_events(stored_events(b), numbered({{400, 500}, {600, 700}})));
  expect_chunks_cut_back(a);
  expect_chunks_cut_back(b);
  EXPECT_TRUE(errors(capture).empty());
}

// A writer that stores nothing for the hang limit is reported by the next
// one, in an ERROR line that counts the events it holds; the next one still
// waits for it and begins once it has ended after all.
TEST_P(StorageWorkerTest, AWriterThatStoresNothingIsReportedWithWhatItHolds) {
  const fs::path a = create_acquisition(root / "a").path();
  const fs::path b = create_acquisition(root / "b").path();
  auto gate = std::make_shared<Gate>();
  WriterSettings settings = held_at(gate);
  settings.hang_limit = 10ms;
  StorageWorker worker = make_worker(settings);
  auto controller = rt.spawn(worker.start());
  choose(worker, "a");
  const std::vector<Event> held = hold_a_batch(*gate);
  auto chosen = rt.run(worker.set_output(std::string("b")));
  ASSERT_TRUE(chosen.ok() && chosen->ok());
  send(300, 400);

  ASSERT_TRUE(eventually([&] { return !errors(capture).empty(); }));
  const auto reported = errors(capture);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_TRUE(reported[0].message.starts_with("The previous storage writer has stored nothing for 10 ms"))
      << reported[0].message;
  EXPECT_EQ(reported[0].field("events_held"), "300");
  EXPECT_EQ(stored_count(b), 0u);

  gate->open();
  ASSERT_TRUE(eventually([&] { return stored_count(a) == 300 && stored_count(b) == 100; }));
  stop(worker, controller);
  EXPECT_TRUE(same_events(stored_events(a), held));
  EXPECT_TRUE(same_events(stored_events(b), numbered({{300, 400}})));
  EXPECT_EQ(count_messages(capture, "The previous storage writer has ended after all; this one begins"), 1u);
  EXPECT_EQ(errors(capture).size(), 1u);
}

// A writer still stalled when the stop's time limit (and its grace) has
// passed hangs: the stop's reply comes, with an ERROR line that counts what
// it holds.
TEST_P(StorageWorkerTest, AWriterThatHangsAtTheStopIsCountedInAnError) {
  const fs::path a = create_acquisition(root / "a").path();
  auto gate = std::make_shared<Gate>();
  StorageWorker worker = make_worker(held_at(gate));
  auto controller = rt.spawn(worker.start());
  choose(worker, "a");
  const std::vector<Event> held = hold_a_batch(*gate);
  ASSERT_TRUE(rt.run(worker.stop(std::chrono::steady_clock::now())).ok());
  EXPECT_EQ(controller.get(), ControllerEnd::Stopped);

  const auto reported = errors(capture);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].message, "The storage writer did not end in time; the events it has not stored are dropped");
  EXPECT_EQ(reported[0].field("events_lost"), "300");
  gate->open();
  EXPECT_TRUE(threads->join_all(kDeadline).detached.empty());
}

// The events that the lines of the storage target count as lost or dropped.
std::size_t counted(const logging::Capture& capture) {
  std::size_t events = 0;
  for (const auto& event : capture.events())
    if (auto lost = event.field("events_lost"); lost && event.target == kLogTarget) events += std::stoul(*lost);
  return events;
}

// A stop past its time limit whose writer hangs counts every event that is
// not stored, once: those the writer holds, those queued for it and for the
// writer waiting behind it, those that came while no output was chosen. When
// the writer gets on after all, it stores none of them and counts none again.
TEST_P(StorageWorkerTest, AStopPastAHungWriterCountsEveryEventNotStoredOnce) {
  const fs::path a = create_acquisition(root / "a").path();
  const fs::path b = create_acquisition(root / "b").path();
  struct Case {
    const char* name;
    bool clear_output;  // the output cleared after B, with events that came without one
  };
  for (const Case& c : {Case{"behind the hung writer", false}, Case{"and without output", true}}) {
    SCOPED_TRACE(c.name);
    logging::Capture lines;  // this case's alone
    auto gate = std::make_shared<Gate>();
    StorageWorker worker = make_worker(held_at(gate));
    auto controller = rt.spawn(worker.start());
    ASSERT_TRUE(rt.run(worker.set_output(std::string("a")))->ok());
    ASSERT_TRUE(writer_waiting(events.rx));
    hold_a_batch(*gate);
    send(300, 500);  // queued for A, behind what it holds
    ASSERT_TRUE(rt.run(worker.set_output(std::string("b")))->ok());
    send(500, 600);  // queued for B, which waits for A
    std::uint32_t sent = 600;
    if (c.clear_output) {
      ASSERT_TRUE(rt.run(worker.set_output(std::nullopt))->ok());
      send(600, 630);
      sent = 630;
    }
    ASSERT_TRUE(rt.run(worker.stop(std::chrono::steady_clock::now())).ok());
    EXPECT_EQ(controller.get(), ControllerEnd::Stopped);
    EXPECT_EQ(counted(lines), sent) << "at the stop";

    gate->open();
    EXPECT_TRUE(threads->join_all(kDeadline).detached.empty());
    EXPECT_EQ(stored_count(a) + stored_count(b), 0u);
    EXPECT_EQ(counted(lines), sent) << "once the writers have ended";
    expect_chunks_cut_back(a);
    EXPECT_TRUE(events.rx.empty());
  }
}

// Writers that have not ended are bounded: while kMaxWriters of them wait
// behind one that stalls, a further choice is refused and changes nothing;
// once they have ended, choices work again. Nothing is lost either way.
TEST_P(StorageWorkerTest, ChoicesBeyondTheWritersThatHaveNotEndedAreRefused) {
  const std::map<std::string, fs::path> dirs{{"a", create_acquisition(root / "a").path()},
                                             {"b", create_acquisition(root / "b").path()}};
  auto gate = std::make_shared<Gate>();
  StorageWorker worker = make_worker(held_at(gate));
  auto controller = rt.spawn(worker.start());
  choose(worker, "a");
  const std::vector<Event> held = hold_a_batch(*gate);

  std::map<std::string, std::vector<Event>> expected{{"a", held}, {"b", {}}};
  std::string current = "a";
  std::uint32_t next = 300;
  auto send_to_current = [&] {
    std::vector<Event> sent;
    send_numbered(events.tx, next, 10, sent);
    next += 10;
    expected[current].insert(expected[current].end(), sent.begin(), sent.end());
  };
  for (std::size_t started = 1; started < kMaxWriters; ++started) {
    current = current == "a" ? "b" : "a";
    auto chosen = rt.run(worker.set_output(current));
    ASSERT_TRUE(chosen.ok() && chosen->ok()) << started;
    send_to_current();
  }
  const std::string other = current == "a" ? "b" : "a";
  auto refused = rt.run(worker.set_output(other));
  ASSERT_TRUE(refused.ok());
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error(), StorageWorkerError::OutOfResources);
  EXPECT_EQ(*rt.run(worker.output()), current);
  send_to_current();

  gate->open();
  ASSERT_TRUE(eventually([&] {
    return stored_count(dirs.at("a")) == expected["a"].size() && stored_count(dirs.at("b")) == expected["b"].size();
  }));
  current = other;
  auto chosen = rt.run(worker.set_output(current));
  ASSERT_TRUE(chosen.ok() && chosen->ok());
  send_to_current();
  ASSERT_TRUE(eventually([&] { return stored_count(dirs.at(current)) == expected[current].size(); }));
  stop(worker, controller);
  for (const auto& [name, dir] : dirs) EXPECT_TRUE(same_events(stored_events(dir), expected[name])) << name;
}

// The WARN lines of events that came while no output was chosen: events and bytes of each.
std::vector<std::pair<std::string, std::string>> unchosen_counts(const logging::Capture& capture) {
  std::vector<std::pair<std::string, std::string>> counts;
  for (const auto& event : capture.events()) {
    if (event.message != "Events that came while no output acquisition was chosen were dropped") continue;
    EXPECT_EQ(event.level, logging::Level::Warn);
    EXPECT_EQ(event.target, kLogTarget);
    counts.emplace_back(event.field("events_lost").value_or("-"), event.field("bytes_dropped").value_or("-"));
  }
  return counts;
}

std::string bytes_of(std::uint32_t first, std::uint32_t end) {
  std::size_t bytes = 0;
  for (std::uint32_t n = first; n < end; ++n) bytes += numbered_event(n, small_size(n)).size();
  return std::to_string(bytes);
}

// Events that came while no output was chosen are dropped when the next output
// is chosen, or at the stop, each time with a WARN line that counts them: none
// chosen yet, the output cleared, the output released for the removal of its
// directory, and a stop without output.
TEST_P(StorageWorkerTest, EventsThatCameWithoutOutputAreCountedWhenDropped) {
  const fs::path a = create_acquisition(root / "a").path();
  const fs::path b = create_acquisition(root / "b").path();
  StorageWorker worker = make_worker();
  auto controller = rt.spawn(worker.start());

  send(0, 10);  // none chosen yet
  choose(worker, "a");
  EXPECT_TRUE(events.rx.empty());
  send(10, 20);
  ASSERT_TRUE(eventually([&] { return stored_count(a) == 10; }));
  choose(worker, std::nullopt);
  send(20, 35);  // cleared
  choose(worker, "b");
  ASSERT_TRUE(*rt.run(worker.release(directory_at(b))));
  fs::remove_all(b);
  send(35, 40);  // released
  choose(worker, "a");
  send(40, 45);
  ASSERT_TRUE(eventually([&] { return stored_count(a) == 15; }));
  choose(worker, std::nullopt);
  send(45, 52);  // stopped without output
  stop(worker, controller);

  using Count = std::pair<std::string, std::string>;
  EXPECT_EQ(unchosen_counts(capture),
            (std::vector<Count>{
                {"10", bytes_of(0, 10)}, {"15", bytes_of(20, 35)}, {"5", bytes_of(35, 40)}, {"7", bytes_of(45, 52)}}));
  EXPECT_TRUE(same_events(stored_events(a), numbered({{10, 20}, {40, 45}})));
  EXPECT_TRUE(events.rx.empty());
}

// A stop is a drain: its reply comes once the writer has stored every event
// queued before it and has finalized its chunk.
TEST_P(StorageWorkerTest, StopRepliesOnceEveryQueuedEventIsStored) {
  const fs::path a = create_acquisition(root / "a").path();
  StorageWorker worker = make_worker();
  auto controller = rt.spawn(worker.start());
  choose(worker, "a");
  std::vector<Event> sent;
  for (std::uint32_t first = 0; first < 20000; first += 100) send_numbered_batch(events.tx, first, 100, sent);
  ASSERT_TRUE(rt.run(worker.stop()).ok());
  EXPECT_EQ(stored_count(a), sent.size());
  expect_chunks_cut_back(a);
  EXPECT_EQ(controller.get(), ControllerEnd::Stopped);
  EXPECT_TRUE(threads->join_all(kDeadline).detached.empty());
  EXPECT_TRUE(same_events(stored_events(a), sent));
}

// Choices in quick succession while events stream, with small chunks so that
// writers roll over often (not smaller: see the test above): no event is lost, none stored twice, none out of
// order, none in an output other than the one chosen when it was sent.
TEST_P(StorageWorkerTest, QuickChoicesNeverDoubleReorderOrMisplaceEvents) {
  const fs::path a = create_acquisition(root / "a").path();
  const fs::path b = create_acquisition(root / "b").path();
  StorageWorker worker = make_worker({16384});
  auto controller = rt.spawn(worker.start());

  const char* order[] = {"a", "a", "b", "a", "a", "b", "b", "a", "a", "a", "b", "a"};
  std::map<std::uint32_t, fs::path> chosen_when_sent;
  std::uint32_t next = 0;
  for (const char* name : order) {
    auto chosen = rt.run(worker.set_output(std::string(name)));
    ASSERT_TRUE(chosen.ok() && chosen->ok());
    for (std::uint32_t n = next; n < next + 150; ++n) chosen_when_sent[n] = root / name;
    send(next, next + 150);
    next += 150;
  }
  const std::uint32_t tail = next;
  send(tail, tail + 300);
  ASSERT_TRUE(eventually([&] {
    auto stored = stored_events(a);
    return !stored.empty() && number_of(stored.back()) == tail + 299;
  }));
  stop(worker, controller);

  std::set<std::uint32_t> seen;
  for (const fs::path& dir : {a, b}) {
    const auto stored = stored_events(dir);
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const std::uint32_t n = number_of(stored[i]);
      EXPECT_EQ(stored[i], numbered_event(n, small_size(n))) << dir << " event " << i;
      EXPECT_TRUE(seen.insert(n).second) << "event " << n << " stored twice";
      if (i > 0) {
        EXPECT_LT(number_of(stored[i - 1]), n) << dir << " event " << i;
      }
      if (n < tail) {
        EXPECT_EQ(chosen_when_sent[n], dir) << "event " << n << " stored in the wrong output";
      }
    }
    expect_chunks_cut_back(dir);
  }
  for (std::uint32_t n = 0; n < tail + 300; ++n) EXPECT_TRUE(seen.count(n)) << "event " << n << " lost";
}

// A name that is refused or names no acquisition changes nothing: no file
// appears outside the root, the output and its writer stay, the queued events stay.
TEST_P(StorageWorkerTest, RefusedNamesChangeNothing) {
  const fs::path a = create_acquisition(root / "a").path();
  create_acquisition(temp / "outside");
  create_acquisition(temp / "root2");
  fs::create_directory_symlink(temp / "outside", root / "away");
  fs::create_directory_symlink(temp / "root2", root / "sibling");
  StorageWorker worker = make_worker();
  auto controller = rt.spawn(worker.start());

  const std::string refused[] = {"..",
                                 "../x",
                                 (temp / "outside").string(),
                                 "a/../../outside",
                                 std::string("a\0b", 3),
                                 "",
                                 ".",
                                 "away",
                                 "sibling",
                                 "../root2",
                                 "a/metadata.yml",
                                 "no\nsuch"};
  auto refuse_all = [&] {
    for (const std::string& name : refused) {
      auto chosen = rt.run(worker.set_output(name));
      ASSERT_TRUE(chosen.ok()) << name;
      ASSERT_FALSE(chosen->ok()) << name;
      EXPECT_EQ(chosen->error(), StorageWorkerError::InvalidPath) << name;
    }
  };

  // Without output the queued events stay queued.
  send(0, 5);
  refuse_all();
  EXPECT_EQ(events.tx.stats().depth, 5u);

  choose(worker, "a");
  refuse_all();
  EXPECT_EQ(*rt.run(worker.output()), "a");
  send(5, 105);  // the first writer is still the one writing
  ASSERT_TRUE(eventually([&] { return stored_count(a) == 100; }));
  stop(worker, controller);
  EXPECT_TRUE(same_events(stored_events(a), numbered({{5, 105}})));

  EXPECT_EQ(count_messages(capture, "Could not open acquisition for writing: InvalidPath"), 2 * std::size(refused));
  EXPECT_EQ(count_messages(capture, "Changing output acquisition to: \"no\\nsuch\""), 2u);
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("no\nsuch"), std::string::npos);
  for (const fs::path& dir : {temp / "outside", temp / "root2"}) {
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << dir;
  }
  std::set<fs::path> top;
  for (const auto& entry : fs::directory_iterator(temp.path())) top.insert(entry.path().filename());
  EXPECT_EQ(top, (std::set<fs::path>{"root", "outside", "root2"}));
}

// A controller whose task is cancelled (the server going away without Stop)
// still lets its writer finish the chunk.
TEST_P(StorageWorkerTest, CancelledControllerStopsItsWriter) {
  const fs::path a = create_acquisition(root / "a").path();
  StorageWorker worker = make_worker();
  runtime::TaskHandle task = runtime::spawn_task(rt.context(), run_worker(worker), "storage worker");
  choose(worker, "a");
  send(0, 50);
  ASSERT_TRUE(eventually([&] { return stored_count(a) == 50; }));
  task.cancel();
  ASSERT_TRUE(eventually([&] { return task.done(); }));
  const auto joined = threads->join_all(kDeadline);
  EXPECT_EQ(joined.joined, 1u);
  EXPECT_TRUE(joined.detached.empty());
  EXPECT_TRUE(same_events(stored_events(a), numbered({{0, 50}})));
  expect_chunks_cut_back(a);
}

// Before a directory is removed its writers are stopped and awaited; the output
// stays when it lies elsewhere, also in a sibling whose name has the
// directory's name as prefix. Directories are told apart by what they are,
// not by the names they were found by.
TEST_P(StorageWorkerTest, ReleaseStopsTheWritersAtOrBelowADirectory) {
  create_acquisition(root / "sub");
  const fs::path acq = create_acquisition(root / "sub" / "acq").path();
  create_acquisition(root / "sub2");
  for (const char* other : {"su", "sub/acq2", "other"}) fs::create_directories(root / other);
  fs::create_directory_symlink("sub", root / "alias");
  StorageWorker worker = make_worker();
  auto controller = rt.spawn(worker.start());
  EXPECT_EQ(*rt.run(worker.output_directory()), std::nullopt);
  EXPECT_TRUE(*rt.run(worker.release(directory_at(root / "sub"))));

  choose(worker, "sub2");
  choose(worker, "sub/./acq/");
  const auto output = *rt.run(worker.output_directory());
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->id(), directory_at(acq).id());
  for (const char* elsewhere : {"su", "sub/acq2", "sub2", "other"}) {
    EXPECT_TRUE(*rt.run(worker.release(directory_at(root / elsewhere)))) << elsewhere;
    EXPECT_EQ(*rt.run(worker.output()), "acq") << elsewhere;
  }
  send(0, 10);
  ASSERT_TRUE(eventually([&] { return stored_count(acq) == 10; }));

  EXPECT_TRUE(*rt.run(worker.release(directory_at(root / "alias"))));
  EXPECT_EQ(*rt.run(worker.output()), std::nullopt);
  EXPECT_EQ(*rt.run(worker.output_directory()), std::nullopt);
  EXPECT_EQ(count_messages(capture, "Received shutdown request for storager worker"), 2u);
  EXPECT_EQ(count_messages(capture, "Stopping acquisition output"), 1u);
  expect_chunks_cut_back(acq);
  stop(worker, controller);
  EXPECT_TRUE(same_events(stored_events(acq), numbered({{0, 10}})));
}

// A release whose writers cannot end within its wait, the output's own or
// one it waits behind, is refused and keeps the output: the events sent
// afterwards are stored there, none is dropped as sent without output. Once
// the writers have ended, the release goes through.
TEST_P(StorageWorkerTest, AReleaseThatCannotEndTheWritersKeepsTheOutput) {
  const fs::path a = create_acquisition(root / "a").path();
  const fs::path b = create_acquisition(root / "b").path();
  struct Case {
    const char* name;
    const char* held;  // the output whose writer the disk holds
  };
  std::uint32_t next = 0;
  for (const Case& c : {Case{"the writer before it hangs", "b"}, Case{"its own writer hangs", "a"}}) {
    SCOPED_TRACE(c.name);
    const std::vector<Event> in_a = stored_events(a);
    const std::vector<Event> in_b = stored_events(b);
    auto gate = std::make_shared<Gate>();
    StorageWorker worker = make_worker(held_at(gate));
    auto controller = rt.spawn(worker.start());
    ASSERT_TRUE(rt.run(worker.set_output(std::string(c.held)))->ok());
    ASSERT_TRUE(writer_waiting(events.rx));
    std::map<std::string, std::vector<Event>> expected{{"a", in_a}, {"b", in_b}};
    std::vector<Event> held = hold_a_batch(*gate, next);
    next += 300;
    expected[c.held].insert(expected[c.held].end(), held.begin(), held.end());
    if (std::string_view(c.held) != "a") {
      ASSERT_TRUE(rt.run(worker.set_output(std::string("a")))->ok());
    }
    send_numbered(events.tx, next, 20, expected["a"]);
    next += 20;

    EXPECT_FALSE(*rt.run(worker.release(directory_at(a))));
    EXPECT_EQ(*rt.run(worker.output()), "a");
    send_numbered(events.tx, next, 30, expected["a"]);
    next += 30;

    gate->open();
    auto all_stored = [&] {
      return stored_count(a) == expected["a"].size() && stored_count(b) == expected["b"].size();
    };
    ASSERT_TRUE(eventually(all_stored)) << stored_count(a) << " in a, " << stored_count(b) << " in b";
    // Without output, the release waits for nothing but the writers there (none, for a moment).
    ASSERT_TRUE(rt.run(worker.set_output(std::nullopt))->ok());
    EXPECT_TRUE(eventually([&] { return *rt.run(worker.release(directory_at(a))); }));
    stop(worker, controller);
    EXPECT_TRUE(same_events(stored_events(a), expected["a"]));
    EXPECT_TRUE(same_events(stored_events(b), expected["b"]));
    EXPECT_TRUE(unchosen_counts(capture).empty());
  }
}

TEST(StorageDebugForms, NameTheVariants) {
  EXPECT_EQ(debug(CommandInner{SetOutput{"a\"b"}}), "SetOutput { name: Some(\"a\\\"b\") }");
  EXPECT_EQ(debug(CommandInner{SetOutput{}}), "SetOutput { name: None }");
  EXPECT_EQ(debug(CommandInner{GetOutput{}}), "GetOutput");
  EXPECT_EQ(debug(CommandInner{Stop{}}), "Stop");
  EXPECT_EQ(debug(ResponseInner{OutputName{"acq"}}), "OutputName(Some(\"acq\"))");
  EXPECT_EQ(debug(ResponseInner{OutputName{}}), "OutputName(None)");
  EXPECT_EQ(debug(ResponseInner{None{}}), "None");
  const velloc::acquisition::Directory found(velloc::acquisition::chunk::io::Fd(),
                                             velloc::acquisition::Directory::Reach::Beneath, "sub/a");
  EXPECT_EQ(debug(CommandInner{Release{found}}), "Release { directory: \"sub/a\" }");
  EXPECT_EQ(debug(CommandInner{GetOutputDirectory{}}), "GetOutputDirectory");
  EXPECT_EQ(debug(ResponseInner{OutputDirectory{found}}), "OutputDirectory(Some(\"sub/a\"))");
  EXPECT_EQ(debug(ResponseInner{OutputDirectory{}}), "OutputDirectory(None)");
  EXPECT_EQ(debug(ResponseInner{Released{false}}), "Released { writers_ended: false }");

  auto [tx, rx] = runtime::Channel<EventBatch>::make();
  send_event(tx, Event{1, 2});
  const StorageWorker worker("/data/acq\nroot", rx, std::make_shared<runtime::ThreadRegistry>());
  EXPECT_EQ(worker.debug(),
            "StorageWorker { root: \"/data/acq\\nroot\", command_rx: Receiver { queued: 0 }, "
            "response_tx: Sender { queued: 0 }, events_rx: Receiver { queued: 1 }, "
            "response_handler: WorkerResponseHandler { responses: Parked { count: 0 }, tx: Sender { queued: 0 }, "
            "rx: Receiver { queued: 0 }, timeout: 5000ms } }");
}

}  // namespace storage_worker_test
}  // namespace kestrova_srv::workers::storager
