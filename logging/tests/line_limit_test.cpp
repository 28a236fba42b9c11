#include "logging/line_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/log_capture.hpp"

namespace logging {
namespace line_limit_test {

using namespace std::chrono;
using LimitClock = LineLimit::Clock;

constexpr std::string_view kTarget = "kestrova_srv::test";

// A window that never closes while a test runs: what a test sees does not
// depend on how fast it runs.
std::shared_ptr<LineLimit> limit_of(std::uint32_t lines) {
  return std::make_shared<LineLimit>(kTarget, "route", lines, hours(1));
}

std::vector<CapturedEvent> with_message(const Capture& capture, std::string_view message) {
  std::vector<CapturedEvent> out;
  for (const CapturedEvent& e : capture.events())
    if (e.message.starts_with(message)) out.push_back(e);
  return out;
}

void log_in(const Span& span, Level level, const std::string& text) { emit(level, kTarget, span, text); }

// Of each kind of line (its place in the source and its level), a few are
// written; the others are counted in one line of the same level that quotes
// the first left out and names the route and the place.
TEST(LineLimit, WritesAFewLinesOfEachKindAndCountsTheRest) {
  Capture capture;
  auto limit = limit_of(2);
  const Span span = Span(kTarget, "request").limited(limit);
  for (int i = 0; i < 5; ++i) log_in(span, Level::Error, "refused " + std::to_string(i));
  for (int i = 0; i < 3; ++i) log_in(span, Level::Debug, "sending " + std::to_string(i));
  EXPECT_EQ(with_message(capture, "refused").size(), 2u);
  EXPECT_EQ(with_message(capture, "sending").size(), 2u);
  EXPECT_TRUE(with_message(capture, kLinesLeftOut).empty());

  limit->report_left_out();
  const auto counts = with_message(capture, kLinesLeftOut);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[0].level, Level::Error);
  EXPECT_EQ(counts[0].field("lines_left_out"), "3");
  EXPECT_EQ(counts[0].field("first"), "\"refused 2\"");
  EXPECT_EQ(counts[0].field("operation"), "route");
  EXPECT_TRUE(counts[0].field("source")->starts_with("logging/tests/line_limit_test.cpp:"))
      << *counts[0].field("source");
  EXPECT_TRUE(counts[0].spans.empty());
  EXPECT_EQ(counts[1].level, Level::Debug);
  EXPECT_EQ(counts[1].field("lines_left_out"), "1");

  // Counted once: nothing is left to report.
  limit->report_left_out();
  EXPECT_EQ(with_message(capture, kLinesLeftOut).size(), 2u);
}

// Spans opened inside a limited one are limited by it; a worker's span limited
// as a request's shows as before, with no trace of the request; a span
// without a limit, and the unlimited copy of a limited one, pass everything.
TEST(LineLimit, TravelsWithTheSpansOfTheRequest) {
  Capture capture;
  auto limit = limit_of(1);
  const Span request = Span().limited(limit);  // a route that opens no span
  const Span worker(kTarget, "worker");
  const Span on_behalf = worker.limited_as(request);
  const Span operation = on_behalf.child(kTarget, "open");
  for (int i = 0; i < 3; ++i) {
    log_in(operation, Level::Info, "opening");
    log_in(worker, Level::Info, "road");
    log_in(on_behalf.unlimited(), Level::Info, "lost");
    log_in(worker.limited_as(Span()), Level::Info, "unlimited");
  }
  const auto opening = with_message(capture, "opening");
  ASSERT_EQ(opening.size(), 1u);
  ASSERT_EQ(opening[0].spans.size(), 2u);
  EXPECT_EQ(opening[0].spans[0].name, "worker");
  EXPECT_EQ(opening[0].spans[1].name, "open");
  EXPECT_EQ(opening[0].line, " INFO worker:open: kestrova_srv::test: opening");
  EXPECT_EQ(with_message(capture, "road").size(), 3u);
  EXPECT_EQ(with_message(capture, "lost").size(), 3u);
  EXPECT_EQ(with_message(capture, "unlimited").size(), 3u);
  EXPECT_EQ(operation.limit(), limit.get());
  EXPECT_EQ(worker.limit(), nullptr);
}

// A count gathers for a window at least. The counts of a limit are written
// together when due: before the next line that passes then, else by
// `report_due` at the time `take_due` names (once), else when the limit goes;
// and no sooner than the count interval after the last.
TEST(LineLimit, WritesTheCountsTogetherWhenDue) {
  Capture capture;
  const LimitClock::time_point start{seconds(100)};
  const std::source_location here = std::source_location::current();
  const std::source_location there = std::source_location::current();
  auto counts = [&] { return with_message(capture, kLinesLeftOut); };
  {
    LineLimit limit(kTarget, "route", 1, seconds(1), nullptr, seconds(10));
    EXPECT_TRUE(limit.admit(Level::Warn, "a", 0, here, start));
    EXPECT_FALSE(limit.take_due().has_value());
    EXPECT_FALSE(limit.admit(Level::Warn, "b", 0, here, start + milliseconds(10)));
    EXPECT_FALSE(limit.admit(Level::Warn, "c", 0, here, start + milliseconds(20)));
    EXPECT_EQ(limit.take_due(), start + milliseconds(1010));
    EXPECT_FALSE(limit.take_due().has_value());  // asked for once
    // Another kind's count joins the report already due.
    EXPECT_TRUE(limit.admit(Level::Info, "x", 0, there, start + milliseconds(30)));
    EXPECT_FALSE(limit.admit(Level::Info, "y", 0, there, start + milliseconds(40)));
    EXPECT_FALSE(limit.take_due().has_value());
    limit.report_due(start + seconds(1));
    EXPECT_TRUE(counts().empty());

    EXPECT_TRUE(limit.admit(Level::Warn, "d", 0, here, start + milliseconds(1010)));
    ASSERT_EQ(counts().size(), 2u);
    EXPECT_EQ(counts()[0].level, Level::Warn);
    EXPECT_EQ(counts()[0].field("lines_left_out"), "2");
    EXPECT_EQ(counts()[0].field("first"), "\"b\"");
    EXPECT_EQ(counts()[1].level, Level::Info);
    EXPECT_EQ(counts()[1].field("lines_left_out"), "1");
    limit.report_due(start + milliseconds(1010));  // the timer finds nothing to write
    EXPECT_EQ(counts().size(), 2u);

    // The next report waits for the count interval, whatever passes meanwhile.
    EXPECT_FALSE(limit.admit(Level::Warn, "e", 0, here, start + milliseconds(1020)));
    EXPECT_EQ(limit.take_due(), start + milliseconds(11010));
    EXPECT_TRUE(limit.admit(Level::Warn, "f", 0, here, start + seconds(5)));
    EXPECT_EQ(counts().size(), 2u);
    limit.report_due(start + milliseconds(11010));
    ASSERT_EQ(counts().size(), 3u);
    EXPECT_EQ(counts()[2].field("first"), "\"e\"");

    EXPECT_TRUE(limit.admit(Level::Warn, "g", 0, here, start + milliseconds(11020)));
    EXPECT_FALSE(limit.admit(Level::Warn, "h", 0, here, start + milliseconds(11030)));
    EXPECT_EQ(limit.take_due(), start + milliseconds(21010));
  }
  ASSERT_EQ(counts().size(), 4u);
  EXPECT_EQ(counts()[3].field("lines_left_out"), "1");
  EXPECT_EQ(counts()[3].field("first"), "\"h\"");
}

// Threads of many requests of one route log at once: every line is written
// or counted, once.
TEST(LineLimit, CountsEveryLineOfManyThreads) {
  Capture capture;
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  auto limit = limit_of(3);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        const Span span = Span(kTarget, "worker").limited_as(Span().limited(limit));
        for (int i = 0; i < kLines; ++i) log_in(span, Level::Warn, "busy");
      });
  }
  limit->report_left_out();
  std::uint64_t left_out = 0;
  for (const CapturedEvent& e : with_message(capture, kLinesLeftOut))
    left_out += std::stoull(*e.field("lines_left_out"));
  EXPECT_EQ(with_message(capture, "busy").size(), 3u);
  EXPECT_EQ(left_out, std::uint64_t{kThreads * kLines - 3});
}

// A long line left out is quoted by its beginning only.
TEST(LineLimit, QuotesTheFirstLineLeftOutShortly) {
  Capture capture;
  auto limit = limit_of(0);
  log_in(Span().limited(limit), Level::Error, std::string(100'000, 'x'));
  limit->report_left_out();
  const auto counts = with_message(capture, kLinesLeftOut);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_LT(counts[0].field("first")->size(), kQuotedLine + 40);
  EXPECT_NE(counts[0].field("first")->find("(200 of 100000 bytes)"), std::string::npos);
}

}  // namespace line_limit_test
}  // namespace logging
