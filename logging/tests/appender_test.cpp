#include "logging/appender.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/eventually.hpp"
#include "testsupport/forked_child.hpp"
#include "testsupport/log_files.hpp"
#include "testsupport/temp_dir.hpp"

namespace logging {
namespace appender_test {

using namespace std::chrono;

constexpr auto kPatience = testsupport::kDeadline;
const Clock::time_point k1305 = sys_days{2024y / 3 / 9} + 13h + 5min;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LogFileName, NamesTheUtcHourOrDay) {
  EXPECT_EQ(log_file_prefix(4242), "proc 4242");
  EXPECT_EQ(log_file_name("proc 4242", LogFileInterval::Hourly, k1305), "proc 4242.2024-03-09-13");
  EXPECT_EQ(log_file_name("proc 4242", LogFileInterval::Hourly, sys_days{2024y / 12 / 31} + 23h + 59min + 59s),
            "proc 4242.2024-12-31-23");
  EXPECT_EQ(log_file_name("proc 4242", LogFileInterval::Daily, k1305), "proc 4242.2024-03-09");
}

TEST(RollingFile, StartsANewFileWhenTheHourChanges) {
  const testsupport::TempDir dir;
  auto file = RollingFile::open(dir.path(), "proc 4242", LogFileInterval::Hourly, k1305);
  ASSERT_TRUE(file.ok());
  file->write("a\n", k1305);
  file->write("b\n", k1305 + 54min + 59s);
  file->write("c\n", k1305 + 55min);  // 14:00:00
  // A line from a slower thread stamped before the change stays in the new file.
  file->write("d\n", k1305 + 54min);
  file->flush();

  EXPECT_EQ(read_file(dir / "proc 4242.2024-03-09-13"), "a\nb\n");
  EXPECT_EQ(read_file(dir / "proc 4242.2024-03-09-14"), "c\nd\n");
  EXPECT_EQ(file->current_path(), dir / "proc 4242.2024-03-09-14");
}

TEST(RollingFile, DailyFilesIgnoreTheHour) {
  const testsupport::TempDir dir;
  auto file = RollingFile::open(dir.path(), "proc 7", LogFileInterval::Daily, k1305);
  ASSERT_TRUE(file.ok());
  file->write("a\n", k1305);
  file->write("b\n", k1305 + 5h);
  file->write("c\n", k1305 + 11h);  // next day, 00:05
  file->flush();
  EXPECT_EQ(read_file(dir / "proc 7.2024-03-09"), "a\nb\n");
  EXPECT_EQ(read_file(dir / "proc 7.2024-03-10"), "c\n");
}

TEST(RollingFile, MakesMissingFoldersAgainAtTheNextHour) {
  const testsupport::TempDir dir;
  const auto logs = dir / "Orvanta" / "logs";
  auto file = RollingFile::open(logs, "proc 1", LogFileInterval::Hourly, k1305);
  ASSERT_TRUE(file.ok());
  file->write("now\n", k1305);
  file->flush();
  EXPECT_EQ(read_file(logs / "proc 1.2024-03-09-13"), "now\n");

  std::filesystem::remove_all(dir / "Orvanta");  // someone cleans up while the process runs
  file->write("next hour\n", k1305 + 1h);
  file->flush();
  EXPECT_EQ(read_file(logs / "proc 1.2024-03-09-14"), "next hour\n");
}

TEST(RollingFile, KeepsEarlierContent) {
  const testsupport::TempDir dir;
  std::ofstream(dir / "proc 1.2024-03-09-13") << "earlier\n";
  {
    auto file = RollingFile::open(dir.path(), "proc 1", LogFileInterval::Hourly, k1305);
    ASSERT_TRUE(file.ok());
    file->write("later\n", k1305);
  }  // closing writes what is buffered
  EXPECT_EQ(read_file(dir / "proc 1.2024-03-09-13"), "earlier\nlater\n");
}

TEST(CreateTracingAppender, FolderThatIsAFileIsAnInvalidDirectory) {
  const testsupport::TempDir dir;
  std::ofstream(dir / "taken") << "x";
  for (const auto& target : {dir / "taken", dir / "taken" / "logs"}) {
    const auto appender = create_tracing_appender(target, LogFileInterval::Hourly);
    ASSERT_FALSE(appender.ok()) << target;
    EXPECT_EQ(appender.error().kind, Error::Kind::InvalidDirectory);
    EXPECT_TRUE(appender.error().io) << target;
  }
}

TEST(CreateTracingAppender, WritesQueuedLinesIntoTheFileOfTheirHour) {
  const testsupport::TempDir dir;
  AppenderOptions options;
  options.pid = 4242;
  options.now = [] { return k1305; };
  auto appender = create_tracing_appender(dir / "logs", LogFileInterval::Hourly, options);
  ASSERT_TRUE(appender.ok());
  {
    auto [writer, guard] = std::move(appender).value();
    writer.write("one\n", k1305);
    writer.write("two\n", k1305 + 1h);
  }  // dropping the guard writes what is queued
  EXPECT_EQ(read_file(dir / "logs" / "proc 4242.2024-03-09-13"), "one\n");
  EXPECT_EQ(read_file(dir / "logs" / "proc 4242.2024-03-09-14"), "two\n");
}

// A writer made before a fork: the child has none of the parent's threads. Its
// lines go to a file named with its own id, dropping its copy of the guard
// writes them and waits for no thread of the parent, and the parent's writer
// goes on.
TEST(CreateTracingAppender, ForkedChildWritesAFileOfItsOwn) {
  if (!testsupport::kForkedChildrenRun) GTEST_SKIP() << "no forked children under the sanitizers";
  const testsupport::TempDir dir;
  auto appender = create_tracing_appender(dir.path(), LogFileInterval::Hourly);
  ASSERT_TRUE(appender.ok());
  auto& [writer, guard] = appender.value();
  writer.write("parent before\n", Clock::now());
  ASSERT_TRUE(guard.flush(kPatience));

  const auto status = testsupport::in_forked_child([&] {
    writer.write("child\n", Clock::now());
    { const WorkerGuard dropped = std::move(guard); }
    return testsupport::log_files_of(dir.path(), ::getpid()) == "child\n" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);

  writer.write("parent after\n", Clock::now());
  ASSERT_TRUE(guard.flush(kPatience));
  EXPECT_EQ(testsupport::log_files_of(dir.path(), ::getpid()), "parent before\nparent after\n");
}

// The writer thread may be made by any thread (in a forked child, by whichever
// logs first there); signals meant for the process are left to the others.
TEST(NonBlocking, WriterThreadLeavesAsynchronousSignalsToOtherThreads) {
  sigset_t unblocked;
  sigemptyset(&unblocked);
  for (int signal : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&unblocked, signal);
  sigset_t previous;
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &unblocked, &previous), 0);

  std::promise<sigset_t> mask;
  auto made = make_non_blocking([&, first = true](std::span<const QueuedLine>) mutable {
    if (!std::exchange(first, false)) return;
    sigset_t own;
    pthread_sigmask(SIG_BLOCK, nullptr, &own);
    mask.set_value(own);
  });
  ASSERT_TRUE(made.ok());
  auto [writer, guard] = std::move(made).value();
  writer.write("line", k1305);
  ASSERT_TRUE(guard.flush(kPatience));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  const sigset_t writer_mask = mask.get_future().get();
  for (int signal : {SIGINT, SIGTERM, SIGUSR1, SIGCHLD}) EXPECT_TRUE(sigismember(&writer_mask, signal)) << signal;
  // A fault's signal belongs to the faulting thread.
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
    EXPECT_FALSE(sigismember(&writer_mask, signal)) << signal;
}

// The writer is held inside its first batch, so the queue fills up
// deterministically: the logging side must drop, not wait.
TEST(NonBlocking, DropsLinesWhenTheQueueIsFull) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> written;
  bool first = true;

  auto made = make_non_blocking(
      [&](std::span<const QueuedLine> lines) {
        if (std::exchange(first, false)) {
          entered.set_value();
          released.wait();
        }
        std::lock_guard lock(mutex);
        for (const QueuedLine& l : lines) written.push_back(l.text);
      },
      3);
  ASSERT_TRUE(made.ok());
  auto [writer, guard] = std::move(made).value();

  writer.write("held", k1305);
  entered.get_future().wait();
  for (const char* text : {"q1", "q2", "q3", "over1", "over2"}) writer.write(text, k1305);
  EXPECT_EQ(writer.dropped(), 2u);

  release.set_value();
  ASSERT_TRUE(guard.flush(std::chrono::seconds(30)));
  std::lock_guard lock(mutex);
  EXPECT_EQ(written, (std::vector<std::string>{"held", "q1", "q2", "q3"}));
}

// A sink that throws loses its batch, not the writer: later lines are still
// written and flushing does not wait for the lost ones.
TEST(NonBlocking, SinkFailureLosesOnlyItsBatch) {
  std::mutex mutex;
  std::vector<std::string> written;
  auto made = make_non_blocking([&](std::span<const QueuedLine> lines) {
    std::lock_guard lock(mutex);
    for (const QueuedLine& l : lines) {
      if (l.text == "bad") throw std::runtime_error("disk gone");
      written.push_back(l.text);
    }
  });
  ASSERT_TRUE(made.ok());
  auto [writer, guard] = std::move(made).value();
  writer.write("bad", k1305);
  ASSERT_TRUE(guard.flush(std::chrono::seconds(30)));
  writer.write("good", k1305);
  ASSERT_TRUE(guard.flush(std::chrono::seconds(30)));
  EXPECT_EQ(writer.dropped(), 1u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(written, std::vector<std::string>{"good"});
}

}  // namespace appender_test
}  // namespace logging
