#include "workers/packager/stop_word_packager.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testsupport/log_capture.hpp"
#include "workers/packager/log.hpp"
#include "workers/packager/packages.hpp"
#include "workers/packager/tests/naive_packager.hpp"

namespace kestrova_srv::workers::packager {
namespace stop_word_packager_test {

using Bytes = std::vector<std::uint8_t>;

Bytes fill(std::size_t n) { return Bytes(n, 0x11); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kEvent{0xFA, 0xCE};
const Bytes kAnswer{0xAD, 0xDE};

struct CutCase {
  std::string name;
  Bytes event_word;
  Bytes answer_word;
  std::vector<Bytes> passes;  // bytes appended before each pass
  std::vector<Bytes> answers;
  std::vector<Bytes> events;
  std::size_t left = 0;
};

std::vector<CutCase> cut_cases() {
  const Bytes e4{1, 2, 3, 4};
  const Bytes a1{0xAD};
  return {
      {"answer_of_16_bytes", kEvent, kAnswer, {cat({fill(14), kAnswer})}, {cat({fill(14), kAnswer})}, {}, 0},
      {"event_of_17_bytes", kEvent, kAnswer, {cat({fill(15), kEvent})}, {}, {cat({fill(15), kEvent})}, 0},
      {"event_stop_word_too_early_stays_inside",
       kEvent,
       kAnswer,
       {cat({fill(14), kEvent, fill(5), kEvent})},
       {},
       {cat({fill(14), kEvent, fill(5), kEvent})},
       0},
      {"answer_stop_word_too_late_runs_on",
       kEvent,
       kAnswer,
       {cat({fill(15), kAnswer, fill(3), kEvent})},
       {},
       {cat({fill(15), kAnswer, fill(3), kEvent})},
       0},
      // Only the answer stop word's length counts: 16 bytes + 1 before a 4-byte event stop word.
      {"shortest_event_with_short_answer_word", e4, a1, {cat({fill(16), e4})}, {}, {cat({fill(16), e4})}, 0},
      {"one_byte_short_of_an_event", e4, a1, {cat({fill(15), e4})}, {}, {}, 19},
      {"several_packages_in_one_pass",
       kEvent,
       kAnswer,
       {cat({fill(14), kAnswer, fill(20), kEvent, fill(4), kAnswer, fill(30), kEvent, fill(3)})},
       {cat({fill(14), kAnswer}), cat({fill(4), kAnswer})},
       {cat({fill(20), kEvent}), cat({fill(30), kEvent})},
       3},
      {"event_stop_word_split_across_passes",
       kEvent,
       kAnswer,
       {cat({fill(20), {0xFA}}), cat({{0xCE}, fill(2)})},
       {},
       {cat({fill(20), kEvent})},
       2},
      {"answer_stop_word_split_across_passes",
       kEvent,
       kAnswer,
       {cat({fill(5), {0xAD}}), {0xDE}},
       {cat({fill(5), kAnswer})},
       {},
       0},
      {"empty_buffer", kEvent, kAnswer, {{}, {}}, {}, {}, 0},
      // Every scanned position closes an answer; a pass that starts its scan at
      // position 0 closes an empty one there first; the last byte waits.
      {"empty_answer_stop_word", kEvent, {}, {{1, 2, 3, 4}, {5}}, {{}, {1}, {2}, {3}, {}, {4}}, {}, 1},
      {"empty_event_stop_word", {}, kAnswer, {fill(40)}, {}, {fill(15), fill(15)}, 10},
      // The scan goes on inside the stop word just cut.
      {"overlapping_answer_stop_words",
       kEvent,
       {0xAA, 0xAA},
       {cat({fill(3), {0xAA, 0xAA, 0xAA}})},
       {cat({fill(3), {0xAA, 0xAA}}), {0xAA}},
       {},
       0},
      // The answer stop word is the middle of the event stop word: found again
      // inside it, its cut would end before the package start and is skipped.
      {"cut_ending_before_its_start_is_skipped",
       {1, 2, 3},
       {2},
       {cat({fill(20), {1, 2, 3}, fill(3), {2}})},
       {cat({fill(3), {2}})},
       {cat({fill(20), {1, 2, 3}})},
       0},
  };
}

class Cutting : public ::testing::TestWithParam<CutCase> {};

TEST_P(Cutting, CutsAsTheRuleSays) {
  const CutCase& c = GetParam();
  StopWordPackager packager(PackagerConfig{"model", c.event_word, c.answer_word});
  std::vector<Bytes> answers, events;
  for (const Bytes& pass : c.passes) {
    packager.append(pass);
    if (packager.empty()) continue;
    Packages cut = packager.cut();
    answers.insert(answers.end(), cut.answers.begin(), cut.answers.end());
    events.insert(events.end(), cut.events.begin(), cut.events.end());
  }
  EXPECT_EQ(answers, c.answers);
  EXPECT_EQ(events, c.events);
  EXPECT_EQ(packager.size(), c.left);
}

INSTANTIATE_TEST_SUITE_P(Packager, Cutting, ::testing::ValuesIn(cut_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(PackageLocations, ResumesAStopWordLengthBeforeThePreviousEnd) {
  const PackagerConfig config{"m", kEvent, kAnswer};
  // The answer stop word at 0 lies before the resumed scan; the event stop word
  // that straddles the old end (18) is found.
  const Bytes data = cat({kAnswer, fill(15), kEvent, fill(1)});
  const auto locations = package_locations(data, config, 18);
  EXPECT_TRUE(locations.answer_locations.empty());
  EXPECT_EQ(locations.event_locations, (std::vector<Range>{{0, 19}}));
  EXPECT_EQ(locations.bytes_consumed, 19u);

  const auto from_start = packages(data, config, 0);
  EXPECT_EQ(from_start.packages.answers, (std::vector<Bytes>{kAnswer}));
  EXPECT_EQ(from_start.packages.events, (std::vector<Bytes>{cat({fill(15), kEvent})}));
  EXPECT_EQ(from_start.bytes_consumed, 19u);
}

TEST(StopWordPackager, DropsAnUnfinishedPackageBeyondTheCapacity) {
  logging::Capture capture;
  StopWordPackager packager(PackagerConfig{"m", kEvent, kAnswer}, 32);
  packager.append(fill(32));
  EXPECT_TRUE(packager.cut().events.empty());
  EXPECT_EQ(packager.size(), 32u);  // at the capacity: kept
  EXPECT_TRUE(capture.events().empty());

  packager.append(fill(1));
  EXPECT_TRUE(packager.cut().events.empty());
  EXPECT_EQ(packager.size(), 0u);
  const auto logged = capture.events();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::Warn);
  EXPECT_EQ(logged[0].target, kLogTarget);

  // The stream goes on from the next bytes.
  packager.append(cat({fill(15), kEvent}));
  EXPECT_EQ(packager.cut().events, (std::vector<Bytes>{cat({fill(15), kEvent})}));
}

// After a clear that cut an event (a head no answer can be), the rest of it
// that the length rule would not cut as an event goes with it, counted in the
// clear's line; a longer one is an event of its own. With an answer stop word
// of 1 byte and an event stop word of 4, that bound lies at 19 bytes, not 16.
TEST(StopWordPackager, AClearDropsTheRestOfTheEventItCutWhenTooShortToBeOne) {
  const Bytes event_word{0xE1, 0xE2, 0xE3, 0xE4};
  const Bytes cut = cat({fill(56), event_word});
  const Bytes next = cat({Bytes(16, 0x22), event_word});  // the shortest event
  for (const std::size_t rest : {3u, 16u, 19u, 20u}) {
    SCOPED_TRACE(rest);
    logging::Capture capture;
    StopWordPackager packager(PackagerConfig{"m", event_word, {0xAA}});
    packager.append(Bytes(cut.begin(), cut.end() - static_cast<std::ptrdiff_t>(rest)));
    EXPECT_TRUE(packager.cut().events.empty());
    packager.clear({});
    packager.append(cat({Bytes(cut.end() - static_cast<std::ptrdiff_t>(rest), cut.end()), next}));
    const bool dropped = rest < next.size();
    std::vector<Bytes> expected{next};
    if (!dropped) expected.insert(expected.begin(), Bytes(cut.end() - static_cast<std::ptrdiff_t>(rest), cut.end()));
    EXPECT_EQ(packager.cut().events, expected);
    const auto logged = capture.events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("bytes_dropped"), std::to_string(dropped ? cut.size() : cut.size() - rest));
    EXPECT_EQ(logged[0].field("events_lost"), "1");
  }
}

TEST(PackagerConfig, DebugFormEscapesTheModelAndListsTheStopWords) {
  const PackagerConfig config{"a\"b\nc", {0xFA, 0xCE}, {}};
  EXPECT_EQ(config.debug(),
            "PackagerConfig { model: \"a\\\"b\\nc\", event_stop_word: [250, 206], answer_stop_word: [] }");
}

TEST(LogAnswers, OneDebugLinePerAnswer) {
  logging::Capture capture;
  log_answers(logging::Span(), {{1, 2}, {}});
  const auto logged = capture.events();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, logging::Level::Debug);
  EXPECT_EQ(logged[0].target, kLogTarget);
  EXPECT_EQ(logged[0].message, "Answer: [1, 2]");
  EXPECT_EQ(logged[1].message, "Answer: []");
}

// Random stop words of 0 to 4 bytes from a small alphabet (so they overlap and
// contain one another), streams with and without stop-word bytes in the payload,
// cut into random chunks (1-byte chunks included) and grouped into random passes
// (passes without new bytes included): every package must equal the reference's.
// Where the stop words allow it (cuts_compose), a packager that cuts after every
// chunk (as the loop does) must give the same packages as one cut after the pass.
TEST(StopWordPackager, MatchesTheNaiveScannerOnRandomStreams) {
  std::mt19937 rng(20240611);
  auto uniform = [&](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  auto word = [&] {
    Bytes w(uniform(0, 4));
    for (auto& b : w) b = static_cast<std::uint8_t>(0xA0 + uniform(0, 2));
    return w;
  };
  std::size_t compared = 0;
  int per_chunk_runs = 0;
  for (int run = 0; run < 400; ++run) {
    const PackagerConfig config{"m", word(), word()};
    const bool payload_has_stop_bytes = run % 2 == 0;
    const std::size_t capacity =
        std::vector<std::size_t>{std::numeric_limits<std::size_t>::max(), 24, 64}[uniform(0, 2)];
    Bytes stream;
    for (int segment = 0, n = static_cast<int>(uniform(1, 40)); segment < n; ++segment) {
      for (std::size_t k = uniform(0, 40); k > 0; --k)
        stream.push_back(payload_has_stop_bytes ? static_cast<std::uint8_t>(0xA0 + uniform(0, 4))
                                                : static_cast<std::uint8_t>(uniform(0, 0x9F)));
      const Bytes& tail = uniform(0, 1) ? config.event_stop_word : config.answer_stop_word;
      stream.insert(stream.end(), tail.begin(), tail.end());
    }
    const std::size_t max_chunk = run % 4 == 1 ? 1 : uniform(1, 64);

    StopWordPackager packager(config, capacity);
    testing::NaivePackager naive(config, capacity);
    // Past a capacity the buffer is dropped where a cut finds it too long, so
    // cutting more often drops elsewhere.
    const bool unbounded = capacity == std::numeric_limits<std::size_t>::max() && cuts_compose(config);
    per_chunk_runs += unbounded ? 1 : 0;
    StopWordPackager per_chunk(config, capacity);
    Packages per_chunk_cut;
    std::size_t at = 0;
    while (at < stream.size()) {
      for (std::size_t chunks = uniform(0, 3); chunks > 0 && at < stream.size(); --chunks) {
        const std::size_t len = std::min(uniform(1, max_chunk), stream.size() - at);
        const std::span<const std::uint8_t> chunk(stream.data() + at, len);
        packager.append(chunk);
        naive.append(chunk);
        per_chunk.append(chunk);
        per_chunk.cut_into(per_chunk_cut);
        at += len;
      }
      ASSERT_EQ(packager.empty(), naive.empty());
      if (naive.empty()) continue;
      const Packages fast = packager.cut();
      const Packages slow = naive.cut();
      ASSERT_EQ(fast.answers, slow.answers) << "run " << run << " " << config.debug();
      ASSERT_EQ(fast.events, slow.events) << "run " << run << " " << config.debug();
      ASSERT_EQ(packager.size(), naive.size()) << "run " << run;
      if (unbounded) {
        ASSERT_EQ(per_chunk_cut.answers, slow.answers) << "run " << run << " " << config.debug();
        ASSERT_EQ(per_chunk_cut.events, slow.events) << "run " << run << " " << config.debug();
        ASSERT_EQ(per_chunk.size(), naive.size()) << "run " << run;
        per_chunk_cut = Packages{};
      }
      compared += fast.answers.size() + fast.events.size();
    }
  }
  EXPECT_GT(compared, 10'000u);
  EXPECT_GT(per_chunk_runs, 20);
}

TEST(StopWordPackager, CutsComposeOnlyWithoutOverlappingStopWords) {
  const struct {
    Bytes event, answer;
    bool compose;
  } cases[] = {
      {{0xFA, 0x5A}, {0xFA, 0xCE}, true},  {{0xFA, 0xFA}, {0xFA, 0xCE}, false},  // self-overlap
      {{0xAB, 0xCD}, {0xCD, 0x01}, false}, {{0x01, 0xAB, 0xCD}, {0xCD}, false},  // suffix is a prefix
      {{0x01, 0x02, 0x03}, {0x02}, false}, {{0xFA, 0x5A}, {}, false},            // inside; empty
      {{0x01, 0x02}, {0x01, 0x02}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cuts_compose(PackagerConfig{"m", c.event, c.answer}), c.compose)
        << PackagerConfig{"m", c.event, c.answer}.debug();
}

}  // namespace stop_word_packager_test
}  // namespace kestrova_srv::workers::packager
