/*
 * Tests the corrected adapter and the Corrections builder. Without pedestals, events pass through
 * unchanged; with pedestals, each event has its windows subtracted. Events are pulled one at a
 * time through next(), and a failing event yields its error in its own place while the events
 * after it are still corrected. The copy that is corrected keeps its other fields unchanged.
 */
#include "velloc/calibration/corrections.hpp"

#include <gtest/gtest.h>

#include <ranges>
#include <vector>

namespace velloc::calibration {
namespace corrections_test {

// An event type of its own, with a timing list the correction must not touch.
struct TimedEvent : EventLists {
  // make_event sets this to {{42}}, and the tests check that it comes through correction
  // unchanged.
  ChannelTiming timing;
  const ChannelTiming* channel_timing() const { return &timing; }
};
static_assert(Event<TimedEvent>);

// Builds one channel of two samples {first, first + 1} under a single window label. Against
// one_window's {1, 1}, the result is {first - 1, first}; for example, 10 gives {9, 10}.
TimedEvent make_event(std::uint16_t label, float first) {
  TimedEvent e;
  e.samples = {{first, first + 1}};
  e.labels = {{label}};
  e.times = {{0, 1}};
  e.timing = {{42}};
  return e;
}

// Params of one channel and two samples per window, so each label covers exactly the two samples
// of make_event.
Params two_samples() { return Params("tilsarv3", 1, 8, 2); }
Pedestals one_window() { return Pedestals{{{{1, 1}}}}; }  // channel 0, window 0 only

TEST(Corrected, WithoutPedestalsEveryEventPassesUnchanged) {
  std::vector<TimedEvent> events = {make_event(0, 10), make_event(3, 20)};
  std::vector<ChannelSamples> seen;
  for (auto& item : corrected(events, Corrections(two_samples()))) {
    ASSERT_TRUE(item.ok());
    seen.push_back(item->samples);
  }
  EXPECT_EQ(seen, (std::vector<ChannelSamples>{{{10, 11}}, {{20, 21}}}));
}

TEST(Corrected, AFailedEventYieldsItsErrorAndTheNextEventsGoOn) {
  // The second event's label has no window in the table.
  std::vector<TimedEvent> events = {make_event(0, 10), make_event(1, 20), make_event(0, 30)};
  // Label 1 asks for window 1 of channel 0, which one_window lacks, so the second event fails with
  // InvalidDataShape.
  auto adapter = corrected(events, Corrections(two_samples()).pedestals(one_window()));

  auto first = adapter.next();
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ((*first)->samples, (ChannelSamples{{9, 10}}));
  EXPECT_EQ((*first)->timing, (ChannelTiming{{42}}));
  EXPECT_EQ((*first)->times, (ChannelTimes{{0, 1}}));

  auto second = adapter.next();
  ASSERT_TRUE(second && !second->ok());
  EXPECT_EQ(second->error(), CalibrationError::InvalidDataShape);

  auto third = adapter.next();
  ASSERT_TRUE(third && third->ok());
  EXPECT_EQ((*third)->samples, (ChannelSamples{{29, 30}}));
  // After the three events the adapter is exhausted and next() returns an empty result.
  EXPECT_FALSE(adapter.next());

  // The caller's own events were copied out, not corrected in place.
  EXPECT_EQ(events[0].samples, (ChannelSamples{{10, 11}}));
}

TEST(Corrected, TakesEventsOnlyAsTheyAreAskedFor) {
  int parsed = 0;
  // parsed counts the events the transform view has produced, which shows when the adapter pulls
  // from its source.
  auto source = std::views::iota(0, 3) | std::views::transform([&parsed](int i) {
                  ++parsed;
                  return make_event(0, static_cast<float>(10 * i));
                });
  auto adapter = corrected(source, Corrections(two_samples()).pedestals(one_window()));
  EXPECT_EQ(parsed, 0);
  auto first = adapter.next();
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(parsed, 1);
  // Event 0 starts at 0, so {0, 1} minus {1, 1} is {-1, 0}.
  EXPECT_EQ((*first)->samples, (ChannelSamples{{-1, 0}}));
}

TEST(Corrections, PedestalsCanBeRemovedAgain) {
  auto corrections = Corrections(two_samples()).pedestals(one_window());
  ASSERT_TRUE(corrections.pedestals().has_value());
  // Label 1 would fail against one_window, so the unchanged {5, 6} below shows that the pedestals
  // are really gone.
  corrections = std::move(corrections).pedestals(std::nullopt);
  EXPECT_FALSE(corrections.pedestals().has_value());

  std::vector<TimedEvent> events = {make_event(1, 5)};
  auto adapter = corrected(std::move(events), corrections);
  auto only = adapter.next();
  ASSERT_TRUE(only && only->ok());
  EXPECT_EQ((*only)->samples, (ChannelSamples{{5, 6}}));
}

}  // namespace corrections_test
}  // namespace velloc::calibration
