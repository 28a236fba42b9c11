#include "logging/line_budget.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "logging/line_limit.hpp"
#include "testsupport/log_capture.hpp"

namespace logging {
namespace line_budget_test {

using namespace std::chrono;
using BudgetClock = LineBudget::Clock;

constexpr std::string_view kTarget = "kestrova_srv::test";

// The room fills up at an even pace, to the whole budget at most; a line that
// finds any room passes whole, and what it overdrew later lines wait for.
TEST(LineBudget, RefillsEvenlyAndMakesOverdrawnRoomGoodLater) {
  const BudgetClock::time_point start{seconds(100)};
  LineBudget budget(1000, seconds(1));
  struct Step {
    milliseconds at;
    std::size_t bytes;
    bool passes;
  };
  const std::vector<Step> steps = {
      {milliseconds(0), 600, true},      // 400 left
      {milliseconds(0), 600, true},      // -200: passes, overdrawn
      {milliseconds(100), 10, false},    // -100
      {milliseconds(250), 10, true},     // 50, then 40
      {milliseconds(250), 100, true},    // -60
      {milliseconds(10'000), 900, true}, // full again, never more than full: 100
      {milliseconds(10'000), 200, true}, // -100
      {milliseconds(10'000), 1, false},
      {milliseconds(9'000), 1, false},   // an earlier time from another thread refills nothing
  };
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(budget.take(steps[i].bytes, start + steps[i].at), steps[i].passes) << "step " << i;
}

// A line is as long as its spans make it: the fields of every span it lies in
// (a route's state among them) count.
TEST(LineBudget, SizesALineWithItsSpans) {
  const Span outer(kTarget, "request", {{"state", std::string(1200, 's')}});
  const Span inner = outer.child(kTarget, "open", {{"path", "p"}});
  const std::array<Field, 1> fields = {Field{"error", "gone"}};
  const std::size_t bare = line_size(kTarget, Span(), "", {});
  EXPECT_GE(bare, kTarget.size());
  EXPECT_GT(line_size(kTarget, inner, "message", fields), bare + 1200 + std::string_view("message gone").size());
}

// Several routes log many kinds of lines at once, on threads of their own,
// each kind within its own limit: together they write no more than the budget
// they share (and one line it overdrew), and every line left out, by its
// kind's limit or by the budget, is counted once in its kind's count.
TEST(LineBudget, BoundsTheLinesOfManyKindsOfSeveralLimits) {
  Capture capture;
  constexpr int kLimits = 4;
  constexpr int kEach = 200;  // lines of each kind
  constexpr std::uint32_t kPerKind = 5;
  constexpr std::size_t kBudget = 20'000;
  const std::string message(150, 'm');
  const std::array<Level, 4> levels = {Level::Error, Level::Warn, Level::Info, Level::Debug};
  const std::array<std::source_location, 3> places = {std::source_location::current(),
                                                      std::source_location::current(),
                                                      std::source_location::current()};
  auto budget = std::make_shared<LineBudget>(kBudget, hours(1));
  std::vector<std::shared_ptr<LineLimit>> limits;
  for (int r = 0; r < kLimits; ++r)
    limits.push_back(
        std::make_shared<LineLimit>(kTarget, "route" + std::to_string(r), kPerKind, hours(1), budget, hours(1)));
  {
    std::vector<std::jthread> threads;
    for (int r = 0; r < kLimits; ++r)
      threads.emplace_back([&, r] {
        const Span span = Span(kTarget, "request").limited(limits[r]);
        for (int i = 0; i < kEach; ++i)
          for (const Level level : levels)
            for (const std::source_location& place : places) emit(level, kTarget, span, message, {}, place);
      });
  }
  const std::size_t size = line_size(kTarget, Span(kTarget, "request"), message, {});
  limits.clear();  // the routes go: every count is written

  // (operation, level, source line) -> lines written, lines counted
  std::map<std::tuple<std::string, Level, std::string>, std::pair<std::uint64_t, std::uint64_t>> kinds;
  std::uint64_t written = 0;
  for (const CapturedEvent& e : capture.events()) {
    if (e.message == message) {
      ++written;
      continue;
    }
    ASSERT_EQ(e.message, kLinesLeftOut);
    EXPECT_TRUE(e.spans.empty());
    auto& kind = kinds[{*e.field("operation"), e.level, *e.field("source")}];
    ++kind.first;  // counting lines of the kind
    kind.second += std::stoull(*e.field("lines_left_out"));
  }
  EXPECT_LE(written * size, kBudget + size);
  EXPECT_GT(written * size, kBudget - size);
  // Each kind counted in one line, all it left out.
  ASSERT_EQ(kinds.size(), kLimits * levels.size() * places.size());
  std::uint64_t left_out = 0;
  for (const auto& [kind, count] : kinds) {
    EXPECT_EQ(count.first, 1u);
    EXPECT_GE(count.second, std::uint64_t{kEach - kPerKind});
    left_out += count.second;
  }
  EXPECT_EQ(written + left_out, std::uint64_t{kLimits * kEach * levels.size() * places.size()});
}

}  // namespace line_budget_test
}  // namespace logging
