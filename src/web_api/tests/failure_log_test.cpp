#include "web_api/failure_log.hpp"

#include <gtest/gtest.h>

#include <map>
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
  // The failure that begins the count names when it is due: the window's end.
  EXPECT_EQ(reminders[3], kStart + seconds(1));
  for (int i : {0, 1, 2, 4, 9}) EXPECT_FALSE(reminders[i].has_value()) << i;

  // The next failure after the window writes the count, then its own event.
  capture.clear();
  EXPECT_FALSE(log.failed(span, RequestError::NoSuchAcquisition, kStart + seconds(1)).has_value());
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

// A count is written when its time comes whether or not another failure
// follows, and whatever is still counted when the route goes.
TEST(FailureLog, CountsAreWrittenOnTimeAndAtTheEnd) {
  logging::Capture capture;
  {
    FailureLog log(kTarget, "show", 1, seconds(1));
    for (int i = 0; i < 4; ++i) log.failed(logging::Span(), RequestError::NoSuchAcquisition, kStart);
    log.report_left_out(RequestError::NoSuchAcquisition);
    EXPECT_EQ(told(capture).left_out["no acquisition with the given name"], 3u);
    log.report_left_out(RequestError::NoSuchAcquisition);  // nothing more to tell
    EXPECT_EQ(told(capture).left_out["no acquisition with the given name"], 3u);

    for (int i = 0; i < 5; ++i) log.failed(logging::Span(), RequestError::InvalidArguments, kStart);
  }
  const auto t = told(capture);
  EXPECT_EQ(t.events.at("invalid arguments"), 1u);
  EXPECT_EQ(t.left_out.at("invalid arguments"), 4u);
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
            if (i % 7 == 0) log.report_left_out(RequestError::NoSuchAcquisition);  // a timer that fires early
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
