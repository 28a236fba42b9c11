/*
 * Checks the two line formats of an event, the compact console line and the file line, against
 * exact text built from a fixed time, thread id and span chain. It then checks the subscriber that
 * sends one filtered event to both outputs. The LineFormat fixture builds every Record from its
 * own spans and source location, so the expected strings can be spelled out. The Layered fixture
 * joins a non-blocking file writer, whose callback fills a mutex-guarded vector, with a console
 * callback. It flushes after each event so both vectors can be read at once.
 */
#include "logging/line_format.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "logging/layers.hpp"

namespace logging {
namespace line_format_test {

using namespace std::chrono;
using testing::HasSubstr;
using testing::Not;

// A fixed instant with microseconds, so every expected line starts with the same timestamp,
// printed with six fraction digits and a trailing Z.
const Clock::time_point kTime = sys_days{2024y / 3 / 9} + 13h + 5min + 7s + 123456us;

class LineFormat : public testing::Test {
 protected:
  // The record points at the fixture's inner span and carries thread id 77 and the fixture's
  // source location.
  Record record(Level level, std::string_view message, std::span<const Field> fields) const {
    return Record{kTime, level, "kestrova_srv::web_api", &span, message, fields, location, 77};
  }
  // Builds the "path:line:" prefix as console lines print it, through the same source_path
  // shortening.
  std::string source() const { return fmt::format("{}:{}:", source_path(location.file_name()), location.line()); }

  // outer is the parent of span, so span_chain(span) yields server then connect.
  const Span outer{"kestrova_srv::web_api", "server", {{"addr", "\"127.0.0.1:8000\""}}};
  const Span span = outer.child("kestrova_srv::web_api", "connect", {{"port", "5"}, {"mode", "Udp"}});
  const std::source_location location = std::source_location::current();
  // Values are stored already quoted where quotes must appear; the formatters print them as given.
  const Field fields[2] = {{"bytes", "16"}, {"path", "\"/tmp/a b\""}};
};

// Order: timestamp, level right-aligned in five characters, ThreadId, span names joined by ":",
// source prefix, message, the event's fields, then the spans' fields from outer to inner. The
// target is left out.
TEST_F(LineFormat, ConsoleLineIsCompactWithSourcesAndNoTarget) {
  const std::string line = format_console(record(Level::Info, "Connected", fields), span_chain(span), true);
  EXPECT_EQ(line, "2024-03-09T13:05:07.123456Z  INFO ThreadId(77) server:connect: " + source() +
                      " Connected bytes=16 path=\"/tmp/a b\" addr=\"127.0.0.1:8000\" port=5 mode=Udp\n");
}

// With sources off and no spans, only the timestamp, level and message remain.
TEST_F(LineFormat, ConsoleLineWithoutSources) {
  const std::string line = format_console(record(Level::Warn, "Slow", {}), {}, false);
  EXPECT_EQ(line, "2024-03-09T13:05:07.123456Z  WARN Slow\n");
}

// The file line keeps each span's fields in braces and adds the target after the chain, but has no
// thread id or source.
TEST_F(LineFormat, FileLineHasSpansWithFieldsAndTargetButNoSource) {
  const std::string line = format_file(record(Level::Debug, "Connected", fields), span_chain(span));
  EXPECT_EQ(line,
            "2024-03-09T13:05:07.123456Z DEBUG server{addr=\"127.0.0.1:8000\"}:connect{port=5 mode=Udp}: "
            "kestrova_srv::web_api: Connected bytes=16 path=\"/tmp/a b\"\n");
}

// With an empty message, the fields follow the target directly, with no extra space.
TEST_F(LineFormat, ErrorEventWithoutMessage) {
  const Field error[] = {{"error", "failed to connect"}};
  EXPECT_EQ(format_file(record(Level::Error, "", error), {}),
            "2024-03-09T13:05:07.123456Z ERROR kestrova_srv::web_api: error=failed to connect\n");
}

// Paths under the project root become relative to it; other paths are returned unchanged.
TEST(SourcePath, IsRelativeToTheProjectRoot) {
  EXPECT_EQ(source_path(std::source_location::current().file_name()), "logging/tests/line_format_test.cpp");
  EXPECT_EQ(source_path("/elsewhere/x.cpp"), "/elsewhere/x.cpp");
}

// The installed subscriber: one filter in front of both outputs.
class Layered : public testing::Test {
 protected:
  // The writer's callback appends under the mutex, since the writer delivers lines apart from the
  // logging call.
  void SetUp() override {
    auto writer = make_non_blocking([this](std::span<const QueuedLine> lines) {
      std::lock_guard lock(mutex);
      for (const QueuedLine& l : lines) file_lines.push_back(l.text);
    });
    ASSERT_TRUE(writer.ok());
    guard.emplace(std::move(writer.value().second));
    // One filter, passing the server's target and its submodules at Debug and above, decides for
    // both outputs.
    subscriber.emplace(EnvFilter::parse("kestrova_srv=debug"), true, writer.value().first,
                       [this](std::string_view line) { console_lines.emplace_back(line); });
  }
  // As on the installed path, enabled is asked first, and a refused event never reaches event.
  // Flushing makes file_lines complete before the test reads it.
  void log(const Span& span, Level level, std::string_view target, std::string_view message) {
    if (!subscriber->enabled(level, target)) return;
    subscriber->event(Record{kTime, level, target, &span, message, {}, std::source_location::current(), 1});
    ASSERT_TRUE(guard->flush(std::chrono::seconds(30)));
  }

  std::mutex mutex;
  std::vector<std::string> file_lines;
  std::vector<std::string> console_lines;
  // guard and subscriber are optional so that SetUp can build them after the writer exists.
  std::optional<WorkerGuard> guard;
  std::optional<LayeredSubscriber> subscriber;
};

// The outer span's foreign target filters it out of both lines, leaving only create in the chain.
TEST_F(Layered, ServerDebugEventReachesBothOutputsWithoutForeignSpans) {
  // A span of the HTTP layer around the server's own span: filtered out like its events.
  const Span request("http::server", "request", {{"uri", "/acq"}});
  const Span mine = request.child("kestrova_srv::web_api", "create", {{"name", "\"a\""}});
  log(mine, Level::Debug, "kestrova_srv::web_api", "Creating");

  ASSERT_EQ(console_lines.size(), 1u);
  ASSERT_EQ(file_lines.size(), 1u);
  EXPECT_THAT(console_lines[0], HasSubstr(" create: logging/tests/line_format_test.cpp:"));
  EXPECT_THAT(console_lines[0], Not(HasSubstr("kestrova_srv::web_api")));
  EXPECT_THAT(file_lines[0], HasSubstr("DEBUG create{name=\"a\"}: kestrova_srv::web_api: Creating\n"));
  for (const auto& line : {console_lines[0], file_lines[0]}) EXPECT_THAT(line, Not(HasSubstr("request")));
}

// Neither a foreign target nor a prefix of the server's target reaches either output, even at
// Error.
TEST_F(Layered, OtherTargetsReachNeitherOutput) {
  log(Span(), Level::Error, "http::server", "Listening");
  log(Span(), Level::Info, "kestrova", "Near miss");
  EXPECT_TRUE(console_lines.empty());
  EXPECT_TRUE(file_lines.empty());
}

}  // namespace line_format_test
}  // namespace logging
