#include "web_api/failure_log.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/log_capture.hpp"

namespace kestrova_srv::web_api {
namespace failure_log_test {

using namespace std::chrono;
using Clock = FailureLog::Clock;

constexpr std::string_view kTarget = "kestrova_srv::web_api::acquisition";
const Clock::time_point kStart{seconds(1000)};

// What a capture holds of one route's failures: the ERROR events written, and
// the failures counted as left out, by error text.
struct Told {
  std::map<std::string, std::uint64_t> events;
  std::map<std::string, std::uint64_t> left_out;
};

Told told(const logging::Capture& capture) {
  Told t;
  for (const auto& e : capture.events()) {
    if (e.level != logging::Level::Error || e.target != kTarget) continue;
    const std::string error = e.field("error").value_or("");
    if (e.message.empty()) {
      ++t.events[error];
      continue;
    }
    EXPECT_EQ(e.message, kFailuresLeftOut);
    EXPECT_EQ(e.field("operation"), "show");
    EXPECT_TRUE(e.spans.empty());
    t.left_out[error] += std::stoull(e.field("requests_left_out").value_or("0"));
  }
  return t;
}

TEST(FailureLog, WritesAFewEventsAWhileAndCountsTheRest) {
  logging::Capture capture;
  FailureLog log(kTarget, "show", 3, seconds(1));
  const logging::Span span(kTarget, "show", {{"query", "Q"}});
  std::vector<std::optional<Clock::time_point>> reminders;
  for (int i = 0; i < 10; ++i)
    reminders.push_back(log.failed(span, RequestError::NoSuchAcquisition, kStart + milliseconds(i)));

  auto t = told(capture);
  EXPECT_EQ(t.events["no acquisition with the given name"], 3u);
  EXPECT_TRUE(t.left_out.empty());
  for (const auto& e : capture.events()) EXPECT_TRUE(e.in_span("show"));
  // The failure that begins the count names when it is due: a window later.
  EXPECT_EQ(reminders[3], kStart + milliseconds(3) + seconds(1));
  for (int i : {0, 1, 2, 4, 9}) EXPECT_FALSE(reminders[i].has_value()) << i;

  // The next failure once the count is due writes it, then its own event.
  capture.clear();
  EXPECT_FALSE(log.failed(span, RequestError::NoSuchAcquisition, *reminders[3]).has_value());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field("requests_left_out"), "7");
  EXPECT_EQ(events[0].field("error"), "no acquisition with the given name");
  EXPECT_EQ(events[1].message, "");
  EXPECT_TRUE(events[1].in_span("show"));
}

TEST(FailureLog, EachKindOfErrorHasARateOfItsOwn) {
  logging::Capture capture;
  FailureLog log(kTarget, "show", 2, seconds(1));
  for (int i = 0; i < 50; ++i) log.failed(logging::Span(), RequestError::NoSuchAcquisition, kStart);
  // A fault of the server's own still shows amid a flood of a client's mistakes.
  log.failed(logging::Span(), RequestError::Unknown, kStart);
  const auto t = told(capture);
  EXPECT_EQ(t.events.at("no acquisition with the given name"), 2u);
  EXPECT_EQ(t.events.at("unknown error occurred"), 1u);
}

// The counts of a route are written together when their time comes, whether
// or not another failure follows, no sooner than the count interval after the
// last, and whatever is still counted when the route goes.
TEST(FailureLog, CountsAreWrittenTogetherWhenDueAndAtTheEnd) {
  logging::Capture capture;
  {
    FailureLog log(kTarget, "show", 1, seconds(1), nullptr, seconds(10));
    std::vector<std::optional<Clock::time_point>> due;
    for (int i = 0; i < 4; ++i) due.push_back(log.failed(logging::Span(), RequestError::NoSuchAcquisition, kStart));
    for (int i = 0; i < 3; ++i)
      due.push_back(log.failed(logging::Span(), RequestError::InvalidArguments, kStart + milliseconds(10)));
    // Only the first failure left out names a time: the other count joins it.
    EXPECT_EQ(due[1], kStart + seconds(1));
    for (int i : {0, 2, 3, 4, 5, 6}) EXPECT_FALSE(due[i].has_value()) << i;
    log.report_due(kStart + milliseconds(999));
    EXPECT_TRUE(told(capture).left_out.empty());
    log.report_due(kStart + seconds(1));
    EXPECT_EQ(told(capture).left_out["no acquisition with the given name"], 3u);
    EXPECT_EQ(told(capture).left_out["invalid arguments"], 2u);
    log.report_due(kStart + seconds(1));  // nothing more to tell
    EXPECT_EQ(told(capture).left_out["no acquisition with the given name"], 3u);

    std::optional<Clock::time_point> next;
    for (int i = 0; i < 5; ++i)
      if (auto d = log.failed(logging::Span(), RequestError::NoSuchAcquisition, kStart + seconds(2))) next = d;
    EXPECT_EQ(next, kStart + seconds(11));
  }
  const auto t = told(capture);
  EXPECT_EQ(t.events.at("no acquisition with the given name"), 2u);
  EXPECT_EQ(t.left_out.at("no acquisition with the given name"), 7u);
  EXPECT_EQ(t.events.at("invalid arguments"), 1u);
  EXPECT_EQ(t.left_out.at("invalid arguments"), 2u);
}

// The routes of a server share one budget, which their ERROR events (each
// with the route's state) and their other lines pass after their own
// limits: a client going round them all writes no more than the budget, and
// every failure and line is written or counted once.
TEST(FailureLog, TheRoutesShareOneBudget) {
  logging::Capture capture;
  constexpr int kRoutes = 25;
  constexpr int kRounds = 20;
  constexpr std::size_t kBudget = 8000;
  auto budget = std::make_shared<logging::LineBudget>(kBudget, hours(1));
  const logging::Span span(kTarget, "show", {{"state", std::string(1200, 's')}});
  const logging::Field error{"error", std::string(display(RequestError::NoSuchAcquisition))};
  const std::size_t event_size = logging::line_size(kTarget, span, "", {&error, 1});
  {
    std::vector<std::unique_ptr<FailureLog>> routes;
    for (int r = 0; r < kRoutes; ++r)
      routes.push_back(std::make_unique<FailureLog>(kTarget, "show", kFailureEvents, hours(1), budget, hours(1)));
    for (int round = 0; round < kRounds; ++round)
      for (const auto& route : routes) {
        logging::emit(logging::Level::Warn, kTarget, span.limited(route->lines()), "working");
        route->failed(span, RequestError::NoSuchAcquisition, kStart);
      }
  }
  std::uint64_t lines = 0;
  std::uint64_t lines_left_out = 0;
  for (const auto& e : capture.events()) {
    if (e.message == "working") ++lines;
    if (e.message == logging::kLinesLeftOut) lines_left_out += std::stoull(*e.field("lines_left_out"));
  }
  const std::size_t line_size = logging::line_size(kTarget, span, "working", {});
  const auto t = told(capture);
  const std::uint64_t events = t.events.at("no acquisition with the given name");
  EXPECT_LE(events * event_size + lines * line_size, kBudget + event_size);
  EXPECT_GT(events, 0u);
  EXPECT_EQ(events + t.left_out.at("no acquisition with the given name"), std::uint64_t{kRoutes * kRounds});
  EXPECT_EQ(lines + lines_left_out, std::uint64_t{kRoutes * kRounds});
}

// Requests of one route fail on several threads at once: each failure is
// written or counted exactly once.
TEST(FailureLog, EveryFailureIsWrittenOrCountedOnce) {
  logging::Capture capture;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  {
    FailureLog log(kTarget, "show");
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; ++n)
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          if (auto due = log.failed(logging::Span(), RequestError::NoSuchAcquisition))
            if (i % 7 == 0) log.report_due(*due);  // a timer that fires before the next failure
        }
      });
    for (auto& t : threads) t.join();
  }
  auto t = told(capture);
  const std::string error = "no acquisition with the given name";
  EXPECT_EQ(t.events[error] + t.left_out[error], std::uint64_t{kThreads * kEach});
  EXPECT_GT(t.left_out[error], 0u);
}

}  // namespace failure_log_test
}  // namespace kestrova_srv::web_api
