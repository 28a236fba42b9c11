// Stored pedestals items made to expand: a few bytes that decompress, decode or
// build into gigabytes. Each must be answered with a SerializationError while
// the memory the decoding holds stays small. Replaces operator new to watch the
// bytes held at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "velloc/calibration/pedestals.hpp"
#include "velloc/calibration/tests/gzip_support.hpp"

namespace {
// Every block carries its size in front, so that the bytes held at once are known.
constexpr std::size_t kHeader = 16;
std::size_t g_held = 0;
std::size_t g_peak = 0;
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  auto* p = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, &size, sizeof size);
  g_held += size;
  g_peak = std::max(g_peak, g_held);
  return p + kHeader;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  g_held -= size;
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace velloc::calibration {
namespace bombs_test {

using namespace std::string_literals;

// Far below what any of the items would take if decoded as they ask, and well
// above what a refused item needs: the decompressed bytes up to the limit where
// the content itself is small.
constexpr std::size_t kAllowedPeak = std::size_t{256} << 20;

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A list of `n` references to memo slot `slot`, memoised in `into`.
std::string refs(std::size_t n, std::uint8_t slot, std::uint8_t into) {
  std::string s = "]"s + "q" + static_cast<char>(into) + "(";
  for (std::size_t i = 0; i < n; ++i) s += "h"s + static_cast<char>(slot);
  return s + "e";
}

// One window of `samples` floats, then levels of lists that each refer `fan` times to the level below.
std::string fan_out(std::size_t samples, std::size_t fan, int levels) {
  std::string s =
      "\x80\x02}U\x04"
      "data]q\x00("s;
  for (std::size_t i = 0; i < samples; ++i) s += "G\x3f\xf8\x00\x00\x00\x00\x00\x00"s;
  s += "e0";
  for (int level = 1; level <= levels; ++level) s += refs(fan, static_cast<std::uint8_t>(level - 1), level) + "0";
  return s + "h" + static_cast<char>(levels) + "s.";
}

std::string repeated(const std::string& head, std::size_t n, const std::string& unit, const std::string& tail) {
  std::string s = head;
  s.reserve(head.size() + n * unit.size() + tail.size());
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s + tail;
}

TEST(PedestalBombs, AreRefusedInBoundedMemory) {
  struct Case {
    const char* name;
    std::function<std::string()> content;  // before compression
    const char* expected;
  } cases[] = {
      // 1000 channels of 1000 references to one window of 1000 values: 10^9 numbers.
      {"memo fan-out", [] { return fan_out(1000, 1000, 2); }, "more than"},
      // The same with windows of 2000 values: 2 x 10^9 numbers.
      {"wider fan-out", [] { return fan_out(2000, 1000, 2); }, "more than"},
      {"gzip bomb", [] { return std::string(std::size_t{300} << 20, '\0'); }, "exceeds"},
      {"many values", [] { return repeated("(", std::size_t{40} << 20, "N", "l."); }, "more than"},
      {"many lists", [] { return repeated("(", std::size_t{20} << 20, "]", "l."); }, "more than"},
      {"many texts", [] { return repeated("(", std::size_t{10} << 20, "\x8c\x01x", "l."); }, "more than"},
      {"memo index",
       [] {
         return "Nr"s + le32(1u << 27) +
                "0]q\x00h\x00"
                "a.";
       },
       "memo"},
      {"memo slots", [] { return repeated("N", std::size_t{20} << 20, "\x94", "."); }, "more than"},
  };
  for (const auto& c : cases) {
    const auto item = testing::gzip_compress(c.content());
    const std::size_t before = g_held;
    g_peak = before;
    auto result = Pedestals::from_bytes(item);
    const std::size_t peak = g_peak - before;
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().kind, MiscDataError::Kind::SerializationError) << c.name;
    EXPECT_NE(result.error().detail.find(c.expected), std::string::npos) << c.name << ": " << result.error().detail;
    EXPECT_LT(peak, kAllowedPeak) << c.name << " held " << (peak >> 20) << " MiB";
  }
}

}  // namespace bombs_test
}  // namespace velloc::calibration

namespace velloc::calibration {
namespace bombs_test {

// The bound keeps room for real tables: 128 channels x 512 windows x 32 samples,
// also in the text form of protocol 0, which spends an opcode on every append.
TEST(PedestalBombs, ATableOfHalfTheBoundDecodes) {
  std::string text = "(l(l";  // a list whose first item is the table
  for (int c = 0; c < 128; ++c) {
    text += "(l";
    for (int w = 0; w < 512; ++w) {
      text += "(l";
      for (int k = 0; k < 32; ++k) text += "F12.25\na";
      text += "a";
    }
    text += "a";
  }
  text += "a.";
  auto result = Pedestals::from_bytes(testing::gzip_compress(text));
  ASSERT_TRUE(result.ok()) << result.error().detail;
  ASSERT_EQ(result->data.size(), 128u);
  EXPECT_EQ(result->data[127].size(), 512u);
  EXPECT_EQ(result->data[127][511], std::vector<float>(32, 12.25f));
}

}  // namespace bombs_test
}  // namespace velloc::calibration
