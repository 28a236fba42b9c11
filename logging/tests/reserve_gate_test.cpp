#include "logging/reserve_gate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "logging/appender.hpp"
#include "logging/kept_free.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/log_files.hpp"
#include "testsupport/small_tmpfs.hpp"
#include "testsupport/temp_dir.hpp"

namespace logging {
namespace reserve_gate_test {

using namespace std::chrono;
using GateClock = ReserveGate::Clock;

const GateClock::time_point kStart{seconds(1000)};
const Clock::time_point k1305 = sys_days{2024y / 3 / 9} + 13h + 5min;

constexpr std::uint64_t MiB = 1 << 20;

std::vector<QueuedLine> lines(std::size_t count, std::size_t size, std::string_view tag = "x") {
  std::vector<QueuedLine> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = std::string(tag) + std::to_string(i) + ' ';
    text.resize(size - 1, '.');
    out.push_back({k1305, text + '\n'});
  }
  return out;
}

// Lines in `text` that came from `lines` (tagged), and the drops counted in it.
struct Seen {
  std::size_t lines = 0;
  std::uint64_t dropped = 0;
};
Seen seen(const std::string& text, std::string_view tag) {
  Seen s;
  const std::regex told(R"( WARN kestrova_srv::logging: .* lines_dropped=(\d+)\n)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), told); it != std::sregex_iterator(); ++it)
    s.dropped += std::stoull((*it)[1]);
  for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1))
    if (at == 0 || text[at - 1] == '\n') ++s.lines;
  return s;
}

dev_t device_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : dev_t{0};
}

TEST(KeptFree, TheLargestReserveOfTheFileSystemHolds) {
  const dev_t here = 101;
  const dev_t elsewhere = 102;
  EXPECT_FALSE(kept_free_on(here).has_value());
  {
    const KeptFree small(here, {.bytes = 10, .percent = 7});
    const KeptFree large(here, {.bytes = 1000, .percent = 2});
    const KeptFree other(elsewhere, {.bytes = 5000, .percent = 50});
    const auto kept = kept_free_on(here);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->bytes, 1000u);
    EXPECT_EQ(kept->percent, 7u);
    {
      // An output whose file system is not known yet: kept wherever the logs are.
      const KeptFree unknown(std::nullopt, {.bytes = 3000, .percent = 0});
      EXPECT_EQ(kept_free_on(here)->bytes, 3000u);
    }
    EXPECT_EQ(kept_free_on(here)->bytes, 1000u);
  }
  EXPECT_FALSE(kept_free_on(here).has_value());
  EXPECT_FALSE(kept_free_on(elsewhere).has_value());
}

class ReserveGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = RollingFile::open(dir.path(), "proc 1", LogFileInterval::Hourly, k1305);
    ASSERT_TRUE(opened.ok());
    file.emplace(std::move(opened).value());
  }
  std::string written() {
    file->flush();
    return testsupport::log_files_of(dir.path(), 1);
  }

  testsupport::TempDir dir;
  std::optional<RollingFile> file;
  std::uint64_t room = 0;
  int looks = 0;
  ReserveGate gate{[this](int) -> std::optional<std::uint64_t> {
    ++looks;
    return room;
  }};
};

// Lines past the room are dropped; once there is room again, the next line
// comes after one that counts them.
TEST_F(ReserveGateTest, DropsWhatWouldEatIntoTheReserveAndSaysSoLater) {
  room = 1000;
  gate.write(*file, lines(15, 100, "first"), kStart);
  EXPECT_EQ(seen(written(), "first").lines, 10u);
  EXPECT_EQ(gate.dropped(), 5u);

  room = 0;
  gate.write(*file, lines(3, 100, "starved"), kStart + kRetryGap);
  EXPECT_EQ(gate.dropped(), 8u);

  room = MiB;
  gate.write(*file, lines(2, 100, "again"), kStart + 2 * kRetryGap);
  const std::string text = written();
  EXPECT_EQ(seen(text, "again").lines, 2u);
  EXPECT_EQ(seen(text, "starved").lines, 0u);
  EXPECT_EQ(seen(text, "first").dropped, 8u);
  EXPECT_EQ(gate.dropped(), 0u);
  EXPECT_LT(text.find("lines_dropped=8"), text.find("again0 "));
}

// The file system is asked once per kBytesPerLook written, and where the room
// is short, not more often than every kRetryGap: never once per line.
TEST_F(ReserveGateTest, AsksTheFileSystemRarely) {
  room = 100 * MiB;
  gate.write(*file, lines(10'000, 200), kStart);
  EXPECT_EQ(seen(written(), "x").lines, 10'000u);
  EXPECT_LE(looks, 10);  // 2,000,000 bytes in looks of 256 KiB

  looks = 0;
  room = 0;
  for (int ms = 0; ms < 1000; ++ms) gate.write(*file, lines(10, 200), kStart + 1h + milliseconds(ms));
  EXPECT_LE(looks, 101);
  EXPECT_EQ(gate.dropped(), 10'000u);
}

// However much room the last look found, what others wrote since is seen
// within kLookPeriod.
TEST_F(ReserveGateTest, LooksAgainAfterAWhile) {
  room = 100 * MiB;
  gate.write(*file, lines(1, 100), kStart);
  room = 0;
  gate.write(*file, lines(1, 100), kStart + kLookPeriod / 2);
  EXPECT_EQ(gate.dropped(), 0u);
  gate.write(*file, lines(1, 100), kStart + kLookPeriod);
  EXPECT_EQ(gate.dropped(), 1u);
}

// A line longer than one look's share is written when the room allows it,
// whatever its length, and dropped only when the room does not.
TEST_F(ReserveGateTest, WritesALongLineWhereThereIsRoomForIt) {
  const std::uint64_t longer = kBytesPerLook + 44'000;
  room = 100 * MiB;
  gate.write(*file, lines(1, longer, "long"), kStart);
  gate.write(*file, lines(1, 100, "short"), kStart);
  std::string text = written();
  EXPECT_EQ(seen(text, "long").lines, 1u);
  EXPECT_EQ(seen(text, "short").lines, 1u);
  EXPECT_EQ(gate.dropped(), 0u);

  room = longer - 1;
  gate.write(*file, lines(1, longer, "tight"), kStart + kLookPeriod);
  EXPECT_EQ(gate.dropped(), 1u);
  room = longer + kBytesPerLook;
  gate.write(*file, lines(1, longer, "roomy"), kStart + kLookPeriod + kRetryGap);
  text = written();
  EXPECT_EQ(seen(text, "tight").lines, 0u);
  EXPECT_EQ(seen(text, "roomy").lines, 1u);
  EXPECT_EQ(gate.dropped(), 0u);
}

// No reserve kept at all: every line passes, however long.
TEST_F(ReserveGateTest, WritesALongLineWhereTheFileSystemCannotSay) {
  ReserveGate blind([](int) { return std::optional<std::uint64_t>(); });
  blind.write(*file, lines(3, 2 * kBytesPerLook, "long"), kStart);
  EXPECT_EQ(seen(written(), "long").lines, 3u);
  EXPECT_EQ(blind.dropped(), 0u);
}

// A file system that cannot say how much room it has does not stop the log.
TEST_F(ReserveGateTest, WritesWhereTheFileSystemCannotSay) {
  ReserveGate blind([](int) { return std::optional<std::uint64_t>(); });
  blind.write(*file, lines(5000, 200), kStart);
  EXPECT_EQ(seen(written(), "x").lines, 5000u);
  EXPECT_EQ(blind.dropped(), 0u);
}

// The log directory on the output's file system: the files stop short of the
// reserve, and every line is either written or counted.
TEST(TracingAppender, LeavesTheReserveOfItsFileSystemFree) {
  testsupport::SmallTmpfs fs(16 * MiB);
  if (!fs.mounted()) GTEST_SKIP() << fs.why();
  const std::uint64_t reserve = 4 * MiB;
  const KeptFree kept(device_of(fs.path()), {.bytes = reserve, .percent = 0});
  ASSERT_TRUE(fs.fill(reserve + MiB));

  auto appender = create_tracing_appender(fs / "logs", LogFileInterval::Hourly);
  ASSERT_TRUE(appender.ok());
  auto& [writer, guard] = appender.value();
  const auto flood = lines(20'000, 200, "flood");  // 4 MB: more than the room above the reserve
  for (const QueuedLine& line : flood) writer.write(line.text, Clock::now());
  ASSERT_TRUE(guard.flush(testsupport::kDeadline));
  EXPECT_GE(fs.free_bytes(), reserve - 64 * 1024);  // a page or so of rounding

  // With room again, the next line (once the gate looks again) is written,
  // after the count of those dropped.
  fs.release();
  std::size_t after = 0;
  std::string text;
  ASSERT_TRUE(testsupport::eventually([&] {
    ++after;
    writer.write("after\n", Clock::now());
    if (!guard.flush(testsupport::kDeadline)) return false;
    text = testsupport::log_files_of(fs / "logs", ::getpid());
    return text.ends_with("after\n");
  }));
  const Seen s = seen(text, "flood");
  EXPECT_GT(s.dropped, 0u);
  EXPECT_EQ(s.lines + s.dropped, flood.size() + after - 1);  // the "after" lines dropped are counted too
}

}  // namespace reserve_gate_test
}  // namespace logging
