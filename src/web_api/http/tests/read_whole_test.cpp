#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/async_test_util.hpp"
#include "web_api/http/message.hpp"

namespace kestrova_srv::web_api::http {
namespace read_whole_test {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// What a body may be charged beyond the bytes it has sent: a piece of memory
// (its pages whole).
constexpr std::size_t kStep = kMiB + 4096;

// A body handed out `step` bytes at a time, with its length declared or not,
// under a budget of `budget` bytes. It keeps the most that was ever charged
// beyond what it had handed out, and the most charged at all.
class MeteredBody final : public BodyReader {
 public:
  MeteredBody(std::string bytes, bool declared, std::size_t step, std::size_t budget)
      : bytes_(std::move(bytes)), declared_(declared), step_(step), budget_(budget) {}

  boost::asio::awaitable<common::Result<std::size_t, BodyFault>> read_some(std::span<char> into) override {
    const std::size_t n = std::min({into.size(), step_, bytes_.size() - handed_});
    std::memcpy(into.data(), bytes_.data() + handed_, n);
    handed_ += n;
    co_return n;
  }

  std::optional<std::uint64_t> declared_length() const override {
    if (!declared_) return std::nullopt;
    return claimed_.value_or(bytes_.size());
  }

  // From now on the body declares `length`, whatever it holds.
  void claim(std::uint64_t length) { claimed_ = length; }

  bool charge(std::size_t bytes) override {
    if (charged_ + bytes > budget_) return false;
    charged_ += bytes;
    most_ = std::max(most_, charged_);
    ahead_ = std::max(ahead_, charged_ - std::min(charged_, handed_));
    return true;
  }

  void release(std::size_t bytes) override {
    ASSERT_LE(bytes, charged_);
    charged_ -= bytes;
  }

  std::size_t charged() const { return charged_; }
  std::size_t most() const { return most_; }
  std::size_t ahead() const { return ahead_; }
  std::size_t handed() const { return handed_; }

 private:
  std::string bytes_;
  bool declared_;
  std::optional<std::uint64_t> claimed_;
  std::size_t step_;
  std::size_t budget_;
  std::size_t handed_ = 0;
  std::size_t charged_ = 0;
  std::size_t most_ = 0;
  std::size_t ahead_ = 0;
};

std::string body_of(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

common::Result<WholeBody, BodyFault> read(const std::shared_ptr<MeteredBody>& body, std::size_t limit) {
  Request request;
  request.reader = body;
  return testing::block_on([&] { return read_whole(request, limit); }, 1);
}

// Whatever its framing and however its bytes come, a body is charged for what
// it has sent and a step more, never for what it declares; read whole, it is
// charged its length in whole pages (a small one the first room it fits), and
// never more than its length and a step: a body as large as the limit is
// read within a budget of that and a step.
TEST(ReadWhole, ChargesWhatArrivesAStepAtATimeAndHoldsItsLengthOnceRead) {
  struct Case {
    std::size_t size;
    std::size_t step;
  };
  const std::vector<Case> cases = {
      {1, 1},        {5000, 700},           {65535, 65536},           {65536, 65536},
      {65537, 4096}, {3 * kMiB + 5, 65536}, {3 * kMiB + 5, 3 * kMiB}, {64 * kMiB, 256 * 1024},
  };
  for (const bool declared : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (declared ? "declared " : "chunked ") << c.size << " in steps of "
                                        << c.step);
      const std::string bytes = body_of(c.size);
      auto body = std::make_shared<MeteredBody>(bytes, declared, c.step, 64 * kMiB + kStep);
      auto whole = read(body, 64 * kMiB);
      ASSERT_TRUE(whole.ok());
      EXPECT_TRUE(whole->text() == bytes);
      EXPECT_LE(body->ahead(), kStep);
      EXPECT_LE(body->most(), c.size + kStep);
      if (declared || c.size > 64 * 1024) {
        EXPECT_GE(body->charged(), c.size);
        EXPECT_LT(body->charged(), c.size + 4096);
      }
    }
  }
}

// A body that has sent little holds little, however much it declares; one
// that finds the budget spent is refused, and one past the limit too.
TEST(ReadWhole, RefusesWhatTheBudgetOrTheLimitHasNoRoomFor) {
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "declared" : "chunked");
    const std::size_t budget = 4 * kMiB;
    auto fits = std::make_shared<MeteredBody>(body_of(budget), declared, 65536, declared ? budget : budget + kStep);
    auto read_fits = read(fits, 64 * kMiB);
    EXPECT_TRUE(read_fits.ok());

    auto spends = std::make_shared<MeteredBody>(body_of(budget + 1), declared, 65536, budget);
    auto refused = read(spends, 64 * kMiB);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), BodyFault::NoMemory);
    EXPECT_LE(spends->charged(), budget);

    auto long_body = std::make_shared<MeteredBody>(body_of(kMiB + 1), declared, 65536, 64 * kMiB);
    auto too_large = read(long_body, kMiB);
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error(), BodyFault::TooLarge);
  }
}

// A body that declares more than the limit is refused on its word: nothing of
// it is read or charged. One that declares the limit exactly is read.
TEST(ReadWhole, RefusesADeclaredLengthPastTheLimitUnread) {
  struct Case {
    std::uint64_t declared;
    bool refused;
  };
  const std::vector<Case> cases = {{kMiB + 1, true}, {std::uint64_t{10} << 30, true}, {kMiB, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "declared " << c.declared);
    auto body = std::make_shared<MeteredBody>(body_of(kMiB), true, 65536, 64 * kMiB);
    body->claim(c.declared);
    auto whole = read(body, kMiB);
    EXPECT_EQ(!whole.ok(), c.refused);
    if (!c.refused) continue;
    EXPECT_EQ(whole.error(), BodyFault::TooLarge);
    EXPECT_EQ(body->handed(), 0u);
    EXPECT_EQ(body->most(), 0u);
  }
}

}  // namespace read_whole_test
}  // namespace kestrova_srv::web_api::http
