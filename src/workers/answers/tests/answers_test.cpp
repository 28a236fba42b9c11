#include "workers/answers/answers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <span>
#include <vector>

#include "runtime/task_handle.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/io_threads.hpp"
#include "testsupport/run_threads.hpp"

namespace kestrova_srv::workers::answers {
namespace answers_test {

using testsupport::eventually;
using testsupport::IoThreads;
using testsupport::kDeadline;
using testsupport::ready;
using Clock = Answers::Clock;

// An answer that carries `id`, followed by `tag`.
Bytes answer(CommandId id, std::uint8_t tag) {
  return {0xAD, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), tag};
}

class AnswersTest : public ::testing::TestWithParam<int> {
 protected:
  IoThreads io{GetParam()};
  Answers answers{128};
};

TEST_P(AnswersTest, AnAnswerStoredBeforeTheWaitIsTakenEvenWithoutTime) {
  answers.insert(answer(258, 1));
  const Bytes short_answer{0xAD, 0x01, 0x02, 0x03, 0x04};  // carries no identifier: key 0
  answers.insert(short_answer);
  EXPECT_TRUE(answers.contains_key(0));

  EXPECT_EQ(io.run(answers.wait_answer(258, Clock::duration::zero())), answer(258, 1));
  EXPECT_EQ(io.run(answers.wait_answer(0, Clock::duration::zero())), short_answer);
  EXPECT_EQ(answers.len(), 0u);
  EXPECT_EQ(io.run(answers.wait_answer(258, std::chrono::milliseconds(1))), std::nullopt);
  EXPECT_EQ(answers.waits(), 0u);
}

TEST_P(AnswersTest, AWaitIsWokenByTheInsertionOfItsAnswer) {
  auto waiting = io.spawn(answers.wait_answer(77, kDeadline));
  ASSERT_TRUE(eventually([&] { return answers.waits() == 1; }));
  answers.insert(answer(78, 0));  // another key does not end the wait
  answers.insert(answer(77, 5));
  EXPECT_EQ(waiting.get(), answer(77, 5));
  EXPECT_TRUE(answers.contains_key(78));
  EXPECT_EQ(answers.waits(), 0u);
}

// Two waits for the same key: the one that comes second to an entry finds it
// gone and goes on waiting for the next answer instead of giving up.
TEST_P(AnswersTest, AnEntryTakenByAnotherWaitCountsAsNotFoundYet) {
  auto first = io.spawn(answers.wait_answer(0, kDeadline));
  auto second = io.spawn(answers.wait_answer(0, kDeadline));
  ASSERT_TRUE(eventually([&] { return answers.waits() == 2; }));
  const Bytes a{0xAD, 1}, b{0xAD, 2};
  answers.insert(a);
  ASSERT_TRUE(eventually([&] { return ready(first) || ready(second); }));
  EXPECT_FALSE(ready(first) && ready(second));
  answers.insert(b);
  auto one = first.get(), other = second.get();
  ASSERT_TRUE(one && other);
  EXPECT_TRUE((*one == a && *other == b) || (*one == b && *other == a));
}

TEST_P(AnswersTest, EachWantedAnswerHasItsOwnDeadline) {
  const auto now = Clock::now();
  answers.insert(answer(4, 4));
  std::vector<Answers::Wanted> wanted{
      {1, now + kDeadline}, {2, now}, {3, now + kDeadline}, {4, now}, {0, now + kDeadline}, {0, now + kDeadline}};
  auto waiting = io.spawn(answers.wait_answers(std::move(wanted)));
  ASSERT_TRUE(eventually([&] { return answers.waits() == 1; }));
  answers.insert(answer(3, 3));
  answers.insert(answer(1, 1));
  answers.insert(Bytes{0xAD, 0});
  ASSERT_TRUE(eventually([&] { return !answers.contains_key(0); }));
  answers.insert(Bytes{0xAD, 1});
  auto found = waiting.get();
  const std::vector<std::optional<Bytes>> expected{answer(1, 1), std::nullopt,   answer(3, 3),
                                                   answer(4, 4), Bytes{0xAD, 0}, Bytes{0xAD, 1}};
  EXPECT_EQ(found, expected);
  EXPECT_EQ(answers.len(), 0u);
}

TEST_P(AnswersTest, ACancelledWaitGivesNoneAndLeavesNoTrace) {
  std::promise<std::optional<Bytes>> result;
  auto task = runtime::spawn_task(
      io.executor(),
      [](Answers table, std::promise<std::optional<Bytes>>& out) -> boost::asio::awaitable<void> {
        out.set_value(co_await table.wait_answer(9, kDeadline));
      }(answers, result),
      "wait");
  ASSERT_TRUE(eventually([&] { return answers.waits() == 1; }));
  task.cancel();
  EXPECT_EQ(result.get_future().get(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return task.done(); }));
  EXPECT_EQ(answers.waits(), 0u);
  answers.insert(answer(9, 0));  // nobody is woken, the answer stays
  EXPECT_TRUE(answers.contains_key(9));
}

TEST_P(AnswersTest, ClearDropsEveryAnswer) {
  for (CommandId id = 1; id <= 3; ++id) answers.insert(answer(id, 0));
  EXPECT_EQ(
      answers.debug().rfind("Answers { answers: BoundedHashMap { capacity: 128, map: {3: [173, 0, 0, 0, 0, 3, 0]", 0),
      0u);
  answers.clear();
  EXPECT_EQ(answers.len(), 0u);
  EXPECT_EQ(answers.debug(), "Answers { answers: BoundedHashMap { capacity: 128, map: {}, order: [] } }");
  EXPECT_EQ(io.run(answers.wait_answer(1, std::chrono::milliseconds(1))), std::nullopt);
}

// The answers under the keys of a registered wait are kept for it, however many
// come before it looks; the others fill the table only to its capacity, and
// what a wait leaves behind joins them as the newest.
TEST_P(AnswersTest, AnswersARegisteredWaitWantsAreNeverEvicted) {
  std::vector<CommandId> ids(200);
  std::iota(ids.begin(), ids.end(), CommandId{1});
  auto expectation = answers.expect(ids);
  for (CommandId id = 1; id <= 300; ++id) {
    if (id <= 200) answers.insert(answer(id, static_cast<std::uint8_t>(id)));
    answers.insert(answer(1000 + id, 0));  // nobody wants these
  }
  EXPECT_EQ(answers.len(), 200u + 128u);
  std::vector<Answers::Wanted> wanted;
  for (const CommandId id : ids) wanted.push_back({id, Clock::now() + kDeadline});
  const auto found = io.run(answers.wait_answers(std::move(expectation), std::move(wanted)));
  ASSERT_EQ(found.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(found[i], answer(ids[i], static_cast<std::uint8_t>(ids[i])));
  EXPECT_EQ(answers.len(), 128u);

  {
    auto unspent = answers.expect(std::vector<CommandId>{5000});
    answers.insert(answer(5000, 0));
    EXPECT_EQ(answers.len(), 129u);
  }
  EXPECT_TRUE(answers.contains_key(5000));
  EXPECT_FALSE(answers.contains_key(1172));  // the oldest made room
  EXPECT_EQ(answers.len(), 128u);

  auto cleared = answers.expect(std::vector<CommandId>{6000});
  answers.insert(answer(6000, 0));
  answers.clear();  // also what a read in flight was about to take
  EXPECT_EQ(answers.len(), 0u);
}

// An answer looks only at the waits that want its key: with many reads waiting
// at once, an insertion costs the same however many there are (it walked them
// all, under the table's lock).
TEST_P(AnswersTest, AnInsertionLooksOnlyAtTheWaitsForItsKey) {
  constexpr std::size_t kWaits = 2000;
  std::vector<CommandId> ids(kWaits);
  std::iota(ids.begin(), ids.end(), CommandId{1});
  std::vector<Answers::Expectation> expectations;
  for (const CommandId& id : ids) expectations.push_back(answers.expect(std::span(&id, 1)));
  expectations.push_back(answers.expect(std::span(ids.data(), 1)));  // a second wait for the first key
  ASSERT_EQ(answers.waits(), kWaits + 1);
  for (const CommandId id : ids) answers.insert(answer(id, 0));
  EXPECT_EQ(answers.waits_examined(), kWaits + 1);
  EXPECT_EQ(answers.len(), kWaits);  // kept for their waits beyond the table's capacity
  expectations.clear();
  EXPECT_EQ(answers.waits(), 0u);
  answers.insert(answer(1, 1));
  EXPECT_EQ(answers.waits_examined(), kWaits + 1);
}

INSTANTIATE_TEST_SUITE_P(Threads, AnswersTest, ::testing::ValuesIn(testsupport::kThreadCounts),
                         [](const auto& info) { return std::to_string(info.param) + "thread"; });

}  // namespace answers_test
}  // namespace kestrova_srv::workers::answers
