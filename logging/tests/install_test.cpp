// The process-wide set-up can be installed only once per process, so each test
// runs its scenario in a forked child of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "logging/dispatch.hpp"
#include "logging/setup.hpp"
#include "testsupport/log_files.hpp"
#include "testsupport/temp_dir.hpp"

namespace logging {
namespace install_test {

using testing::HasSubstr;
using testing::Not;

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

}  // namespace install_test
}  // namespace logging
