#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "testsupport/log_capture.hpp"
#include "workers/packager/event_builder.hpp"
#include "workers/packager/log.hpp"
#include "workers/packager/vembrel_packager.hpp"

namespace kestrova_srv::workers::packager::vembrel {
namespace vembrel_test {

using Bytes = std::vector<std::uint8_t>;

const Bytes kEvent{0xFA, 0xCE};
const Bytes kAnswer{0xAD, 0xDE};
constexpr std::int64_t kMs = 1'000'000;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes header(std::uint16_t upper, std::uint16_t lower) {
  return {0x00,
          0x01,
          static_cast<std::uint8_t>(upper >> 8),
          static_cast<std::uint8_t>(upper),
          static_cast<std::uint8_t>(lower >> 8),
          static_cast<std::uint8_t>(lower)};
}

// A window package of the given timing: long enough to be cut as an event.
Bytes window(std::uint32_t timing, std::uint8_t tag = 0x11) {
  return cat({header(static_cast<std::uint16_t>(timing >> 12), static_cast<std::uint16_t>(timing & 0xFFF)),
              Bytes(12, tag), kEvent});
}

PackagerConfig config() { return PackagerConfig{"vembrelv1_evalr2", kEvent, kAnswer}; }

TEST(WindowTiming, UsesTheLowTwelveBitsOfBothFields) {
  EXPECT_EQ(window_timing(Bytes{0, 0, 0, 1, 0}).error(), EventBuilderError::InvalidWindow);
  EXPECT_EQ(*window_timing(header(0x0123, 0x0456)), 0x123456u);
  EXPECT_EQ(*window_timing(header(0xF123, 0x7456)), 0x123456u);
  // A carry into the upper field keeps all 24 bits: the timings differ by 1.
  EXPECT_EQ(*window_timing(header(16, 0)) - *window_timing(header(15, 0xFFF)), 1u);
}

TEST(EventBuilder, GroupsByTheFirstWindowsTiming) {
  const std::uint32_t t = 100'000;
  EventBuilder builder;
  EXPECT_EQ(builder.try_insert_window(Bytes{1, 2, 3, 4, 5}).error(), EventBuilderError::InvalidWindow);
  EXPECT_TRUE(builder.empty());
  ASSERT_TRUE(builder.try_insert_window(window(t, 1)).ok());
  ASSERT_TRUE(builder.try_insert_window(window(t + 1500, 2)).ok());
  ASSERT_TRUE(builder.try_insert_window(window(t - 988, 3)).ok());
  EXPECT_EQ(builder.try_insert_window(window(t + 1501, 4)).error(), EventBuilderError::WindowTimingMismatched);
  EXPECT_EQ(builder.size(), 3 * window(t).size());

  const auto event = builder.reset_with_initial_window(window(t + 1501, 4));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, cat({window(t, 1), window(t + 1500, 2), window(t - 988, 3)}));
  EXPECT_EQ(builder.timing(), t + 1501);
  EXPECT_EQ(builder.reset(), window(t + 1501, 4));
  EXPECT_EQ(builder.reset(), std::nullopt);
}

struct Feed {
  VembrelPackager packager;
  std::vector<Bytes> events;
  std::vector<Bytes> answers;

  void pass(std::int64_t now, std::initializer_list<Bytes> chunks = {}) {
    for (const Bytes& c : chunks) packager.append(c);
    Packages out = packager.pass(now);
    events.insert(events.end(), out.events.begin(), out.events.end());
    answers.insert(answers.end(), out.answers.begin(), out.answers.end());
  }
};

TEST(VembrelPackager, ComparesEveryWindowWithTheFirst) {
  const std::uint32_t t = 5000;
  Feed run{VembrelPackager(config(), 0), {}, {}};
  run.pass(10 * kMs, {window(t, 1), window(t + 1000, 2), window(t + 1600, 3)});
  EXPECT_EQ(run.events, (std::vector<Bytes>{cat({window(t, 1), window(t + 1000, 2)})}));
  EXPECT_EQ(run.packager.current_event().timing(), t + 1600);
}

TEST(VembrelPackager, FlushesAnOpenEventAfterMoreThanFiftyMilliseconds) {
  const std::uint32_t t = 5000;
  Feed run{VembrelPackager(config(), 0), {}, {}};
  run.pass(10 * kMs, {window(t, 1)});
  run.pass(60 * kMs);  // exactly 50 ms later: kept open
  EXPECT_TRUE(run.events.empty());
  // Past 50 ms the open event leaves before this pass's windows, which begin a
  // new event although their timing would have fitted.
  run.pass(110 * kMs + 1, {window(t + 1, 2)});
  EXPECT_EQ(run.events, (std::vector<Bytes>{window(t, 1)}));
  run.pass(120 * kMs);
  run.pass(171 * kMs);
  EXPECT_EQ(run.events, (std::vector<Bytes>{window(t, 1), window(t + 1, 2)}));
  run.pass(300 * kMs);
  EXPECT_EQ(run.events.size(), 2u);
}

TEST(VembrelPackager, PassesAnswersOnAndDropsWindowsWithoutTiming) {
  // An answer stop word longer than 16 bytes lets every event stop word cut, so a
  // window too short for a timing reaches the builder.
  const Bytes long_answer(17, 0xAD);
  Feed run{VembrelPackager(PackagerConfig{"vembrelv2_eval", kEvent, long_answer}, 0), {}, {}};
  run.pass(kMs, {cat({{1, 2, 3}, kEvent}), window(7000, 1), window(7001, 2)});
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(run.packager.current_event().size(), 2 * window(7000).size());
  EXPECT_TRUE(run.answers.empty());

  // With the default stop words an answer cut among windows comes out unchanged.
  Feed other{VembrelPackager(config(), 0), {}, {}};
  other.pass(kMs, {window(7000, 1), cat({{9, 9}, kAnswer}), window(9000, 2)});
  EXPECT_EQ(other.answers, (std::vector<Bytes>{cat({{9, 9}, kAnswer})}));
  EXPECT_EQ(other.events, (std::vector<Bytes>{window(7000, 1)}));
}

TEST(VembrelPackager, SendsAnEventBeforeItOutgrowsTheCapacity) {
  logging::Capture capture;
  const std::size_t w = window(0).size();
  Feed run{VembrelPackager(config(), 0, 3 * w), {}, {}};
  run.pass(kMs, {window(10, 1), window(10, 2), window(10, 3), window(10, 4)});
  EXPECT_EQ(run.events, (std::vector<Bytes>{cat({window(10, 1), window(10, 2), window(10, 3)})}));
  EXPECT_EQ(run.packager.current_event().size(), w);
  const auto logged = capture.events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::Warn);
  EXPECT_EQ(logged[0].target, kVembrelLogTarget);
}

}  // namespace vembrel_test
}  // namespace kestrova_srv::workers::packager::vembrel
