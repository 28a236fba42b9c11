#include "web_api/http/descriptor_budget.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova_srv::web_api::http {
namespace descriptor_budget_test {

TEST(DescriptorBudgetTest, HoldsGiveBackWhatTheyTookOnce) {
  auto budget = std::make_shared<DescriptorBudget>(5);
  auto three = budget->take(3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->count(), 3u);
  EXPECT_FALSE(budget->take(3));
  auto two = budget->take(2);
  ASSERT_TRUE(two);
  EXPECT_FALSE(budget->take(1));
  EXPECT_EQ(budget->available(), 0u);

  DescriptorHold moved = std::move(*three);
  three.reset();
  EXPECT_EQ(budget->available(), 0u);
  moved = std::move(*two);  // the three it held come back, the two move in
  EXPECT_EQ(budget->available(), 3u);
  moved = DescriptorHold();
  EXPECT_EQ(budget->available(), 5u);
  EXPECT_TRUE(budget->take(0));
  EXPECT_TRUE(budget->take(5));
  EXPECT_EQ(budget->available(), 5u);

  // A part split off goes back on its own, when it goes; never more than was held.
  auto four = budget->take(4);
  ASSERT_TRUE(four);
  DescriptorHold one = four->split(1);
  EXPECT_EQ(one.count(), 1u);
  EXPECT_EQ(four->split(9).count(), 3u);  // a temporary: its three come back at once
  EXPECT_EQ(budget->available(), 4u);
  four.reset();
  EXPECT_EQ(budget->available(), 4u);
  one = DescriptorHold();
  EXPECT_EQ(budget->available(), 5u);
}

TEST(DescriptorBudgetTest, WakesOnceForTheFirstReturnAfterItWasAsked) {
  auto budget = std::make_shared<DescriptorBudget>(2);
  int woken = 0;
  budget->set_waker([&] { ++woken; });
  budget->take(1).reset();
  EXPECT_EQ(woken, 0);

  budget->wake_on_return();
  budget->take(1).reset();
  budget->take(1).reset();
  EXPECT_EQ(woken, 1);
}

TEST(DescriptorBudgetTest, ThreadsThatTakeAndGiveBackLeaveItWhole) {
  auto budget = std::make_shared<DescriptorBudget>(64);
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        auto hold = budget->take(static_cast<std::size_t>(1 + i % 16));
        if (!hold) ++refused;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(budget->available(), 64u);
}

TEST(DescriptorBudgetTest, TheProcessBudgetLeavesTheReserveAndWhatIsOpen) {
  auto budget = DescriptorBudget::for_process(100);
  ASSERT_TRUE(budget) << budget.error().text();
  const std::size_t limit = raise_descriptor_limit();
  EXPECT_LE((*budget)->total(), limit - 100 - 3);  // at least standard input, output and error are open
  EXPECT_GE((*budget)->total() + 100 + open_descriptors(), limit - 8);

  for (std::size_t reserve : {limit, limit - 1, limit + 1, limit - DescriptorBudget::kLeast}) {
    auto refused = DescriptorBudget::for_process(reserve);
    ASSERT_FALSE(refused) << reserve;
    EXPECT_EQ(refused.error().limit, limit);
    EXPECT_EQ(refused.error().reserve, reserve);
    EXPECT_NE(refused.error().text().find("of this process's " + std::to_string(limit) + " descriptors"),
              std::string::npos)
        << refused.error().text();
  }
}

// A claim takes what is left when that is enough; else it asks the room
// maker (which may answer from any thread), keeps what was made only when it
// is all it asked for, and goes on on its own executor either way.
TEST(DescriptorBudgetTest, ClaimsTakeWhatIsLeftOrTheRoomThatWasMade) {
  struct Case {
    std::string name;
    std::size_t left, wanted;
    std::optional<std::size_t> freed;  // by the room maker; none: no room maker
    std::size_t got, asked;
  };
  const std::vector<Case> cases = {
      {"what is left is taken without asking for room", 2, 2, 2, 2, 0},
      {"a spent budget without a room maker gives nothing", 0, 1, std::nullopt, 0, 0},
      {"what is left and what was freed make the room", 1, 3, 2, 3, 1},
      {"too little room is given back", 0, 3, 2, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t kTotal = 4;
    auto budget = std::make_shared<DescriptorBudget>(kTotal);
    std::vector<DescriptorHold> held;
    for (std::size_t i = 0; i + c.left < kTotal; ++i) held.push_back(std::move(*budget->take(1)));
    std::size_t asked = 0;
    std::thread maker;
    if (c.freed) {
      budget->set_room_maker([&](std::size_t count, RoomGrant grant) {
        ++asked;
        DescriptorHold made = budget->take_most(count);
        for (std::size_t i = 0; i < *c.freed; ++i) made.add(std::move(held[i]));
        maker = std::thread(
            [grant = std::move(grant), made = std::move(made)]() mutable { std::move(grant)(std::move(made)); });
      });
    }

    boost::asio::io_context ioc;
    auto strand = boost::asio::make_strand(ioc);
    std::size_t got = 0;
    bool on_its_strand = false;
    auto claim = [&]() -> boost::asio::awaitable<void> {
      auto hold = co_await budget->claim(c.wanted);
      on_its_strand = strand.running_in_this_thread();
      if (hold) got = hold->count();
    };
    boost::asio::co_spawn(strand, claim, boost::asio::detached);
    ioc.run();
    if (maker.joinable()) maker.join();

    EXPECT_EQ(got, c.got);
    EXPECT_EQ(asked, c.asked);
    EXPECT_TRUE(on_its_strand);
    EXPECT_EQ(budget->available(), c.left + c.freed.value_or(0) * c.asked);
  }
}

}  // namespace descriptor_budget_test
}  // namespace kestrova_srv::web_api::http
