// The process-wide set-up can be installed only once per process, so each test
// runs its scenario in a forked child of its own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "logging/dispatch.hpp"
#include "logging/line_format.hpp"
#include "logging/record.hpp"
#include "logging/setup.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/forked_child.hpp"
#include "testsupport/log_files.hpp"
#include "testsupport/temp_dir.hpp"

namespace logging {
namespace install_test {

using testing::HasSubstr;
using testing::Not;
using testsupport::eventually;

// The child's failures are printed to its stderr, which the parent shows.
void report_failures() {
  const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const testing::TestPartResult& part = result->GetTestPartResult(i);
    if (part.failed()) std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
  }
}

template <class Body>
void in_child(Body body) {
  EXPECT_EXIT(
      {
        body();
        report_failures();
        std::exit(testing::Test::HasFailure() ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

void flush_files() {
  const auto handler = installed_handler();
  ASSERT_TRUE(handler && handler->tracing_guard);
  ASSERT_TRUE(handler->tracing_guard->flush(std::chrono::seconds(30)));
}

TEST(Install, DefaultSetUpOnceFilteredToBothOutputs) {
  in_child([] {
    const testsupport::TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    ::setenv(kLogLevelVariable, "debug", 1);  // a user's value, overwritten
    const auto logs = home / "Orvanta" / "logs";

    testing::internal::CaptureStdout();
    ASSERT_TRUE(setup_default_global_logging().ok());
    EXPECT_STREQ(std::getenv(kLogLevelVariable), "kestrova_srv=debug");
    emit(Level::Debug, "kestrova_srv::web_api", Span(), "probe debug");
    emit(Level::Info, "other::module", Span(), "foreign event");

    // A second set-up, default or not, changes nothing.
    const auto again = setup_default_global_logging();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), "failed to set global default subscriber");
    LogHandler elsewhere;
    elsewhere.log_dir = home / "elsewhere";
    const auto second = LogHandler::install(std::move(elsewhere));
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, Error::Kind::AlreadyInstalled);
    EXPECT_EQ(installed_handler()->log_dir, logs);

    emit(Level::Info, "kestrova_srv", Span(), "after second set-up");
    flush_files();
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string files = testsupport::log_files_of(logs, ::getpid());

    EXPECT_EQ(occurrences(console, "probe debug"), 1u) << console;
    EXPECT_EQ(occurrences(console, "after second set-up"), 1u) << console;
    EXPECT_EQ(occurrences(files, "kestrova_srv::web_api: probe debug"), 1u) << files;
    EXPECT_EQ(occurrences(files, "kestrova_srv: after second set-up"), 1u) << files;
    EXPECT_THAT(console, HasSubstr(" DEBUG ThreadId("));
    EXPECT_THAT(console, HasSubstr("logging/tests/install_test.cpp:"));
    EXPECT_THAT(console, Not(HasSubstr("kestrova_srv::web_api")));
    EXPECT_THAT(files, Not(HasSubstr("install_test.cpp")));
    EXPECT_THAT(files, Not(HasSubstr("ThreadId")));
    for (const auto& out : {console, files}) EXPECT_THAT(out, Not(HasSubstr("foreign event")));
  });
}

TEST(Install, FailedSetUpLeavesNothingInstalled) {
  in_child([] {
    const testsupport::TempDir home;
    std::ofstream(home / "Orvanta") << "a file where the folder belongs";
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);

    const auto failed = setup_default_global_logging();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "failed to create log directory");
    EXPECT_FALSE(global_default_installed());
    EXPECT_EQ(installed_handler(), nullptr);

    const testsupport::TempDir other;
    ::setenv("XDG_DATA_HOME", other.path().c_str(), 1);
    EXPECT_TRUE(setup_default_global_logging().ok());
  });
}

class Counting : public Subscriber {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void event(const Record&) override { ++count; }
  int count = 0;
};

TEST(Install, ForeignDefaultIsLeftInPlace) {
  in_child([] {
    const testsupport::TempDir home;
    ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    auto foreign = std::make_shared<Counting>();
    ASSERT_TRUE(set_global_default(foreign).ok());

    const auto result = setup_default_global_logging();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, Error::Kind::AlreadyInstalled);
    EXPECT_EQ(installed_handler(), nullptr);
    emit(Level::Info, "anything", Span(), "still mine");
    EXPECT_EQ(foreign->count, 1);
  });
}

// A child forked while another thread of its parent logs, as a Python program
// that forks (os.fork, multiprocessing) after using a Server is: that thread
// may hold a lock of logging at the fork, and the parent's writer thread does
// not come along. Every child logs from two threads into a file named with its
// own id, its exit ends and writes what it still queued, and the parent's lines
// keep arriving in the parent's file.
constexpr int kForks = 40;
constexpr int kChildLines = 50;  // per thread of a child
constexpr auto kPatience = testsupport::kDeadline;

void log_child_lines(int child, int thread) {
  for (int k = 0; k < kChildLines; ++k) {
    emit(Level::Info, "kestrova_srv", Span(), "child line",
         {{"pid", std::to_string(::getpid())}, {"child", std::to_string(child)}, {"thread", std::to_string(thread)}});
  }
}

// The child's exit status says what failed.
int log_in_child(int child) {
  // The thread that forked goes on in the child, under the child's id.
  const bool own_thread_id = current_thread_id() == static_cast<std::uint64_t>(::getpid());
  std::thread second([child] { log_child_lines(child, 1); });
  log_child_lines(child, 0);
  second.join();
  if (!installed_handler()->tracing_guard->flush(kPatience)) return 2;
  // Left for the exit to write.
  emit(Level::Info, "kestrova_srv", Span(), "child last",
       {{"pid", std::to_string(::getpid())}, {"child", std::to_string(child)}});
  return own_thread_id ? 0 : 3;
}

// Lines of every child, by child: the ids of the processes whose files hold
// them, and how many there are. Each line must lie in the file of the process
// that logged it.
struct ChildLines {
  std::set<long> pids;
  int count = 0;
};

std::map<int, ChildLines> lines_of_children(const std::filesystem::path& dir) {
  static const std::regex name(R"(proc (\d+)\..*)");
  static const std::regex line(R"(INFO kestrova_srv: child (line|last) pid=(\d+) child=(\d+))");
  std::set<long> pids;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::smatch named;
    const std::string file_name = entry.path().filename().string();
    if (std::regex_match(file_name, named, name) && std::stol(named[1]) != ::getpid()) pids.insert(std::stol(named[1]));
  }
  std::map<int, ChildLines> children;
  for (const long pid : pids) {
    std::istringstream text(testsupport::log_files_of(dir, pid));
    for (std::string text_line; std::getline(text, text_line);) {
      std::smatch found;
      if (!std::regex_search(text_line, found, line)) {
        ADD_FAILURE() << "in the files of " << pid << ": " << text_line;
        continue;
      }
      EXPECT_EQ(std::stol(found[2]), pid) << text_line;
      ChildLines& child = children[std::stoi(found[3])];
      child.pids.insert(pid);
      ++child.count;
    }
  }
  return children;
}

// The highest number of a "parent line" in the parent's files; -1: none.
long last_parent_line(const std::string& files) {
  static const std::regex line(R"(parent line n=(\d+))");
  long last = -1;
  for (auto it = std::sregex_iterator(files.begin(), files.end(), line); it != std::sregex_iterator(); ++it)
    last = std::max(last, std::stol((*it)[1]));
  return last;
}

// Formats every event, as a capture does, but keeps nothing. Asked to, it
// holds on a while inside its next event, and with it the lock of the attached
// subscribers, so that a fork comes while another thread holds that lock.
class Formatting : public Subscriber {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void event(const Record& record) override {
    std::string line;
    append_file_body(line, record, span_chain(*record.span));
    formatted_ += line.size();
    if (!hold_next_.exchange(false)) return;
    ++holds_;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  void hold_next() { hold_next_ = true; }
  int holds() const { return holds_; }

 private:
  std::size_t formatted_ = 0;
  std::atomic<bool> hold_next_ = false;
  std::atomic<int> holds_ = 0;
};

// Logs numbered lines from a thread of its own until stopped.
class SteadyLogger {
 public:
  SteadyLogger()
      : thread_([this] {
          for (long n = 0; !stopping_; ++n) {
            emit(Level::Info, "kestrova_srv", Span(), "parent line", {{"n", std::to_string(n)}});
            logged_ = n + 1;
            // A pause now and then keeps the files small; the lines come steadily still.
            if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~SteadyLogger() { stop(); }

  long logged() const { return logged_; }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stopping_ = false;
  std::atomic<long> logged_ = 0;
  std::thread thread_;
};

TEST(Install, ChildForkedWhileAnotherThreadLogsWritesAFileOfItsOwn) {
  if (!testsupport::kForkedChildrenRun) GTEST_SKIP() << "no forked children under the sanitizers";
  in_child([] {
    const testsupport::TempDir home;
    // The console lines of this many events would flood the test's output.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ASSERT_GE(::dup2(null, STDOUT_FILENO), 0);
    LogHandler handler;
    handler.log_dir = home / "logs";
    ASSERT_TRUE(LogHandler::install(std::move(handler)).ok());
    Formatting attached;
    attach(&attached);
    emit(Level::Info, "kestrova_srv", Span(), "parent before forks");

    SteadyLogger logger;
    ASSERT_TRUE(eventually([&] { return logger.logged() > 100; }));

    for (int child = 0; child < kForks; ++child) {
      attached.hold_next();
      ASSERT_TRUE(eventually([&] { return attached.holds() > child; }));
      testsupport::ForkedChild forked([child] { return log_in_child(child); });
      ASSERT_EQ(forked.wait(kPatience), std::optional<int>(0)) << "child " << child;
    }

    const long after_forks = logger.logged();
    ASSERT_TRUE(eventually([&] { return logger.logged() > after_forks + 100; }));
    logger.stop();
    detach(&attached);
    emit(Level::Info, "kestrova_srv", Span(), "parent after forks");
    flush_files();

    const std::string parent = testsupport::log_files_of(home / "logs", ::getpid());
    EXPECT_THAT(parent, HasSubstr("kestrova_srv: parent after forks"));
    EXPECT_GE(last_parent_line(parent), after_forks);
    EXPECT_THAT(parent, Not(HasSubstr("child")));
    const auto children = lines_of_children(home / "logs");
    EXPECT_EQ(children.size(), static_cast<std::size_t>(kForks));
    for (const auto& [child, lines] : children) {
      EXPECT_EQ(lines.count, 2 * kChildLines + 1) << "child " << child;
      EXPECT_EQ(lines.pids.size(), 1u) << "child " << child;
    }
  });
}

}  // namespace install_test
}  // namespace logging
