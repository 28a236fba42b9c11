/*
 * Tests gzip::decompress on streams made by gzip_compress. A single member round-trips, and
 * concatenated members are joined into one buffer. Every damaged or foreign input becomes a
 * SerializationError with a non-empty detail, and the size limit is inclusive.
 */
#include "velloc/calibration/gzip.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velloc/calibration/tests/gzip_support.hpp"

namespace velloc::calibration::gzip {
namespace gzip_test {

using testing::bytes;
using testing::gzip_compress;

std::string as_text(const Buffer& v) { return {v.begin(), v.end()}; }

TEST(Gzip, DecompressesOneMemberAndJoinsConcatenatedMembers) {
  const std::string payload(100000, 'p');
  auto one = decompress(gzip_compress(payload));
  ASSERT_TRUE(one.ok()) << one.error().detail;
  EXPECT_EQ(as_text(*one), payload);

  // Two separate members back to back, so decompress must go on past the end of the first one.
  auto both = gzip_compress("first ");
  const auto second = gzip_compress("second");
  both.insert(both.end(), second.begin(), second.end());
  auto joined = decompress(both);
  ASSERT_TRUE(joined.ok()) << joined.error().detail;
  EXPECT_EQ(as_text(*joined), "first second");
}

TEST(Gzip, BrokenStreamsAreSerializationErrors) {
  // Each bad input comes from this one valid stream: cut in half, cut to its first 10 bytes (the
  // fixed gzip header), given one extra byte, or with its middle byte flipped.
  const auto good = gzip_compress(std::string(5000, 'x'));
  auto trailing = good;
  trailing.push_back('!');
  auto corrupt = good;
  corrupt[good.size() / 2] ^= 0xFF;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
  } cases[] = {
      {"empty", {}},
      {"not gzip", bytes("\x80\x04N.")},
      {"truncated", {good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)}},
      {"header only", {good.begin(), good.begin() + 10}},
      {"junk after the member", trailing},
      {"corrupt", corrupt},
  };
  for (const auto& c : cases) {
    auto result = decompress(c.input);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind, MiscDataError::Kind::SerializationError) << c.name;
    EXPECT_FALSE(result.error().detail.empty()) << c.name;
  }
}

// 1000 'z' decompress to exactly 1000 bytes, so a limit of 1000 passes. A limit of 999 fails with
// a detail naming the limit.
TEST(Gzip, SizeLimitAdmitsExactlyTheLimit) {
  const auto compressed = gzip_compress(std::string(1000, 'z'));
  EXPECT_TRUE(decompress(compressed, 1000).ok());
  auto over = decompress(compressed, 999);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().detail.find("exceeds 999 bytes"), std::string::npos) << over.error().detail;
}

}  // namespace gzip_test
}  // namespace velloc::calibration::gzip
