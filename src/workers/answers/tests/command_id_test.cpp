/*
 * Tests the process-wide identifier counter and the stamping and parsing of identifiers. The
 * counter runs up to 65535, wraps to 1 and never gives 0. Concurrent draws never repeat.
 * set_command_id writes only bytes 2 and 3 of a marked command of at least 4 bytes, and
 * parse_answer_id reads bytes 4 and 5 of a marked answer of at least 6 bytes. Because the counter
 * lives for the whole process, each test other than the first sets it before drawing.
 */
#include "workers/answers/command_id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace kestrova_srv::workers::answers {
namespace command_id_test {

// Each test runs in a process of its own, so this sees the counter untouched.
TEST(CommandIdTest, FirstIdentifierOfTheProcessIsOne) { EXPECT_EQ(next_command_id(), 1); }

TEST(CommandIdTest, RunsUpTo65535ThenWrapsToOneAndNeverGivesZero) {
  set_command_counter_for_tests(65534);
  std::vector<CommandId> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(next_command_id());
  EXPECT_EQ(ids, (std::vector<CommandId>{65534, 65535, 1, 2}));

  // With the counter at 0, the first fetch yields 0, which next_command_id skips by drawing again,
  // so the result is 1.
  set_command_counter_for_tests(0);
  EXPECT_EQ(next_command_id(), 1);
}

// 4 threads of 16000 draws make 64000 identifiers from 1 up, below 65535, so nothing wraps. After
// sorting, no adjacent equal pair proves they are unique, and the largest must be 64000.
TEST(CommandIdTest, ConcurrentDrawsNeverRepeat) {
  set_command_counter_for_tests(1);
  constexpr int kThreads = 4, kEach = 16000;
  std::vector<std::vector<CommandId>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(next_command_id());
    });
  for (auto& thread : threads) thread.join();
  std::vector<CommandId> all;
  for (const auto& ids : drawn) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1);
  EXPECT_EQ(all.back(), kThreads * kEach);
}

// One stamping case: the command before stamping, the counter value set beforehand, the bytes
// expected afterwards and the identifier set_command_id should return.
struct StampCase {
  const char* name;
  Bytes command;
  CommandId next;
  Bytes expected;
  std::optional<CommandId> id;
};

TEST(CommandIdTest, StampsBytesTwoAndThreeOfMarkedCommandsOnly) {
  // 258 is 0x0102, so bytes 2 and 3 become 0x01 and 0x02 big-endian. In the third case, a later
  // 0xAD byte is not taken as a marker. The short, unmarked and empty commands come back
  // unchanged.
  const StampCase cases[] = {
      {"marked, 5 bytes", {0xAD, 0x01, 0x00, 0x00, 0x09}, 258, {0xAD, 0x01, 0x01, 0x02, 0x09}, 258},
      {"marked, 4 bytes", {0xAD, 0xFF, 0xFF, 0xFF}, 0x1234, {0xAD, 0xFF, 0x12, 0x34}, 0x1234},
      {"bytes past 3 kept",
       {0xAD, 0x7E, 0x00, 0x00, 0xAD, 0x00, 0x00, 0xFF},
       0xABCD,
       {0xAD, 0x7E, 0xAB, 0xCD, 0xAD, 0x00, 0x00, 0xFF},
       0xABCD},
      {"marked, 3 bytes", {0xAD, 0x01, 0x02}, 7, {0xAD, 0x01, 0x02}, std::nullopt},
      {"no marker", {0xAC, 0x01, 0x00, 0x00, 0x09}, 7, {0xAC, 0x01, 0x00, 0x00, 0x09}, std::nullopt},
      {"empty", {}, 7, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_command_counter_for_tests(c.next);
    Bytes command = c.command;
    EXPECT_EQ(set_command_id(command), c.id);
    EXPECT_EQ(command, c.expected);
    EXPECT_EQ(next_command_id(), c.next + 1);  // every command uses up one identifier
  }
}

TEST(CommandIdTest, ReadsTheIdentifierFromBytesFourAndFiveOfMarkedAnswers) {
  const std::pair<Bytes, std::optional<CommandId>> cases[] = {
      {{0xAD, 0x00, 0x00, 0x00, 0x01, 0x02}, 258},
      {{0xAD, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78}, 0x1234},
      {{0xAD, 0x00, 0x00, 0x00, 0x01}, std::nullopt},
      {{0xAC, 0x00, 0x00, 0x00, 0x01, 0x02}, std::nullopt},
      {{}, std::nullopt},
  };
  // The 5-byte answer stops one short of byte 5, and the 0xAC answer lacks the marker, so both
  // give none.
  for (const auto& [answer, id] : cases) EXPECT_EQ(parse_answer_id(answer), id) << ::testing::PrintToString(answer);
}

}  // namespace command_id_test
}  // namespace kestrova_srv::workers::answers
