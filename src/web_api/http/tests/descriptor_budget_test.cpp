#include "web_api/http/descriptor_budget.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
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

}  // namespace descriptor_budget_test
}  // namespace kestrova_srv::web_api::http
