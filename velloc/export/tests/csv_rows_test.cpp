/*
 * Tests row layout, cell number text and the CSV writer. A fixture writes events through
 * `FileColumns`, `write_header` and `write_event` into a temporary file and returns its text.
 * Worked examples pin exact rows, and the fast number paths are checked against the general
 * shortest-digits path over sweeps and pseudo-random floats.
 */
#include "velloc/export/csv_rows.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <sstream>

#include "testsupport/temp_dir.hpp"
#include "velloc/export/cell_text.hpp"

namespace velloc::csv {
namespace csv_rows_test {

// The timed variant exposes `timing` through `channel_timing`, and the timing test shows this adds
// a timing column per channel that `PlainEvent` lacks.
struct PlainEvent : EventLists {};
struct TimedEvent : EventLists {
  ChannelTiming timing;
  const ChannelTiming* channel_timing() const { return &timing; }
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CsvRows : public ::testing::Test {
 protected:
  // Columns come from every event before the header is written, so an event missing a channel
  // still fills that channel's columns with empty cells.
  template <class E>
  std::string export_events(const std::vector<E>& events, std::uint64_t samples) {
    auto path = dir_ / "out.csv";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    CsvWriter writer(fd);
    // `samples` goes last; with 2, each merged window spans two rows, as the worked example shows.
    Params params("test", 2, 4, samples);
    FileColumns columns;
    for (const auto& e : events) columns.add(e);
    auto listed = columns.channels();
    EXPECT_TRUE(write_header(writer, listed, columns.timing()).ok());
    RowScratch scratch;
    for (std::size_t i = 0; i < events.size(); ++i) {
      auto st = write_event(writer, params, events[i], listed, i, scratch);
      // A refused event does not stop the loop; only the last error kind is kept.
      if (!st) last_error_ = st.error().kind;
    }
    EXPECT_TRUE(writer.finish().ok());
    return read_file(path);
  }

  testsupport::TempDir dir_;
  std::optional<ExportError::Kind> last_error_;
};

// Events 0 to 4 have no lists and add no rows. Event 5's labels merge to 2, 3, 4, giving six rows
// at two per window. Channel 0 fills the first four, channel 1 the last four, and they share
// window 3. Data is rounded to tenths: 2.25 to 2.3, -0.04 to -0.
TEST_F(CsvRows, WorkedExampleFillsMergedWindows) {
  std::vector<PlainEvent> events(6);
  PlainEvent& e = events[5];
  e.labels = {{2, 3}, {3, 4}};
  e.samples = {{1.04f, 2.25f, -0.04f, 3.0f}, {10.0f, 10.5f, 11.0f, -2.25f}};
  e.times = {{0, 1, 2, 3}, {2, 3, 4, 5}};
  std::string out = export_events(events, 2);
  EXPECT_EQ(out,
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
            "0,5,2,1,0,,,\n"
            "0,5,2,2.3,1,,,\n"
            "0,5,3,-0,2,3,10,2\n"
            "0,5,3,3,3,3,10.5,3\n"
            "0,5,,,,4,11,4\n"
            "0,5,,,,4,-2.3,5\n");
}

// Channel 0 has no samples in event 1; channel 1 skips window 2 of the merged
// order and still fills consecutive rows, labelled with its own windows.
TEST_F(CsvRows, ChannelsWithoutSamplesOrWithGapsBetweenTheirWindows) {
  std::vector<PlainEvent> events(2);
  events[0].labels = {{1}, {1}};
  events[0].samples = {{1}, {2}};
  events[0].times = {{0}, {0}};
  events[1].labels = {{1, 2, 3}, {1, 3}};
  events[1].samples = {{}, {5, 6}};
  events[1].times = {{}, {7, 8}};
  // Event 1 merges to 1, 2, 3 with one sample per window, so it has three rows; channel 1's two
  // samples fill the first two and the third row is blank.
  EXPECT_EQ(export_events(events, 1),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
            "0,0,1,1,0,1,2,0\n"
            "0,1,,,,1,5,7\n"
            "0,1,,,,3,6,8\n"
            "0,1,,,,,,\n");
}

TEST_F(CsvRows, TimingColumnsRepeatPerWindowAndUseFloatRounding) {
  std::vector<TimedEvent> events(1);
  TimedEvent& e = events[0];
  e.labels = {{7}};
  e.samples = {{1.0f, std::numeric_limits<float>::quiet_NaN()}};
  e.times = {{0, 1}};
  e.timing = {{123456789u}};
  // 123456789 has no exact float, and 123456790 is the shortest text for the nearest one; the NaN
  // sample empties only its data cell.
  EXPECT_EQ(export_events(events, 2),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,timing_ch0\n"
            "0,0,7,1,0,123456790\n"
            "0,0,7,,1,123456790\n");
}

TEST_F(CsvRows, EventWithoutSamplesWritesOnlyTheHeader) {
  std::vector<PlainEvent> events(1);
  // No lists means no channel columns and no rows.
  EXPECT_EQ(export_events(events, 4), "acq_num,evt_num\n");
}

TEST_F(CsvRows, MalformedChannelFailsBeforeAnyRowIsWritten) {
  std::vector<PlainEvent> events(1);
  events[0].labels = {{2, 2}};  // the merged list holds label 2 once: 4 samples do not fit 2 rows
  events[0].samples = {{1, 2, 3, 4}};
  events[0].times = {{0, 1, 2, 3}};
  // Channel 0 is still listed, so its header columns appear, but the event is refused and adds no
  // row.
  EXPECT_EQ(export_events(events, 2), "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n");
  EXPECT_EQ(last_error_, ExportError::Kind::InvalidFormat);
}

// The export leaves out the events that `write_event` would refuse.
TEST(CsvRowsFit, EventsThatDoNotFitTheirTable) {
  auto event = [](std::vector<std::vector<std::uint16_t>> labels, std::vector<std::vector<float>> samples,
                  std::vector<std::vector<std::uint16_t>> times) {
    PlainEvent e;
    e.labels = std::move(labels);
    e.samples = std::move(samples);
    e.times = std::move(times);
    return e;
  };
  RowScratch scratch;
  // Here 2 labels times 2 samples per window give the 4 samples and 4 times provided; the empty
  // channel fits.
  EXPECT_TRUE(fits_table(event({{2, 3}, {}}, {{1, 2, 3, 4}, {}}, {{0, 1, 2, 3}, {}}), 2, scratch));
  EXPECT_TRUE(fits_table(event({{}}, {{}}, {{}}), 0, scratch)) << "nothing to lay out";
  EXPECT_FALSE(fits_table(event({{2, 2}}, {{1, 2, 3, 4}}, {{0, 1, 2, 3}}), 2, scratch)) << "label repeated";
  EXPECT_FALSE(fits_table(event({{2, 3}}, {{1, 2, 3}}, {{0, 1, 2}}), 2, scratch)) << "a sample short";
  EXPECT_FALSE(fits_table(event({{2}}, {{1, 2}}, {{0}}), 2, scratch)) << "a time short";
  EXPECT_FALSE(fits_table(event({{2}, {}}, {{1, 2}, {5, 6}}, {{0, 1}, {0, 1}}), 2, scratch)) << "no labels";
  EXPECT_FALSE(fits_table(event({{2}}, {{1, 2}}, {{0, 1}}), 0, scratch)) << "no samples per window";
  EXPECT_FALSE(fits_table(event({}, {{1, 2}}, {}), 2, scratch)) << "no lists for the channel";

  TimedEvent timed;
  timed.labels = {{7, 8}};
  timed.samples = {{1, 2}};
  timed.times = {{0, 1}};
  timed.timing = {{1, 2}};
  // With timing, each label needs one timing value: two labels fit two values and fail with one.
  EXPECT_TRUE(fits_table(timed, 1, scratch));
  timed.timing = {{1}};
  EXPECT_FALSE(fits_table(timed, 1, scratch)) << "a timing value short";
}

// Tenths round half away from zero, so 2.25 gives 2.3 and -0.04 keeps its sign as -0. Text is
// positional, never exponent form, NaN is an empty cell, and 16777217 prints 16777216, the float
// it becomes.
TEST(CellText, RoundingAndShortestDigits) {
  struct Case {
    float value;
    bool round;
    const char* text;
  } cases[] = {
      {2.25f, true, "2.3"},
      {-2.25f, true, "-2.3"},
      {1234.56f, true, "1234.6"},
      {100.0f, true, "100"},
      {-0.04f, true, "-0"},
      {0.04f, true, "0"},
      {0.5f, false, "0.5"},
      {123456789.0f, false, "123456790"},
      {16777217.0f, false, "16777216"},
      {-std::numeric_limits<float>::infinity(), false, "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), false, ""},
      {0.0f, false, "0"},
      {-0.0f, false, "-0"},
      {0.001f, false, "0.001"},
      {1e20f, false, "100000000000000000000"},
      {std::numeric_limits<float>::denorm_min(), false, "0.000000000000000000000000000000000000000000001"},
  };
  char buf[kCellTextCapacity];
  for (const auto& c : cases)
    EXPECT_EQ(cell_text(c.round ? round_one_decimal(c.value) : c.value, buf), c.text) << c.value;
}

// The direct paths for integers and tenths must print what the general
// shortest-digits path prints, across and beyond the ranges they take.
TEST(CellText, DirectPathsAgreeWithTheGeneralPath) {
  char fast[kCellTextCapacity];
  char general[kCellTextCapacity];
  auto check = [&](float v) {
    std::string_view expected(general, detail::write_positional(v, general) - general);
    ASSERT_EQ(cell_text(v, fast), expected) << v;
  };
  // 2,621,440 tenths is 262,144, which is 2^18; the second sweep spans 50,000 tenths on each side
  // of it.
  constexpr std::int32_t kTenthsLimit = 2'621'440;  // tenths below 2^18
  for (std::int32_t n = -200'000; n <= 200'000; ++n) check(round_one_decimal(static_cast<float>(n) / 10.0f));
  for (std::int32_t n = kTenthsLimit - 50'000; n <= kTenthsLimit + 50'000; ++n)
    check(round_one_decimal(static_cast<float>(n) / 10.0f));
  // Around 2^24, floats stop holding every integer, so this sweep covers exact and rounded
  // integers.
  for (std::uint32_t n = (1u << 24) - 50'000; n <= (1u << 24) + 50'000; ++n) check(static_cast<float>(n));
  std::uint32_t bits = 12345;
  for (int i = 0; i < 300'000; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, and this fixed-seed linear congruential step gives
    // the same bit patterns every run; non-finite floats are skipped.
    bits = bits * 1664525u + 1013904223u;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isnan(v) && !std::isinf(v)) check(v);
  }
  for (std::uint32_t v = 0; v <= 0xFFFF; ++v) {
    char out[kCellTextCapacity];
    ASSERT_EQ(std::string_view(out, detail::write_u16(out, static_cast<std::uint16_t>(v)) - out),
              cell_text(static_cast<float>(v), general));
  }
}

TEST(CellText, RoundingToTenthsMatchesRoundingTheScaledFloat) {
  std::uint32_t bits = 987654321;
  for (int i = 0; i < 600'000; ++i) {
    bits = bits * 1664525u + 1013904223u;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    // Ten times n/80 is n/8, so one value in eight sits exactly on a half after scaling, which
    // tests ties of both signs.
    if (i % 2) v = static_cast<float>(static_cast<std::int32_t>(bits) % 200'000) / 80.0f;  // many near halves
    const float expected = std::round(v * 10.0f) / 10.0f;
    const float got = round_one_decimal(v);
    if (std::isnan(expected)) {
      ASSERT_TRUE(std::isnan(got)) << v;
      continue;
    }
    // Bits are compared rather than values, so -0 and +0 are told apart.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected)) << v;
    char direct[kCellTextCapacity];
    char text[kCellTextCapacity];
    // `write_tenths` on the raw value must print what rounding first and then formatting prints.
    ASSERT_EQ(std::string_view(direct, write_tenths(direct, v) - direct), cell_text(expected, text)) << v;
  }
}

TEST(CsvWriter, RefusesRecordsOfAnotherWidthAndQuotesWhenNeeded) {
  testsupport::TempDir dir;
  auto path = dir / "w.csv";
  CsvWriter writer(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  writer.begin_record();
  writer.field("a,b");
  writer.field("say \"hi\"");
  EXPECT_TRUE(writer.end_record().ok());
  writer.begin_record();
  writer.field("only");
  // The first record fixed the width at two, so this one-field record is refused.
  auto st = writer.end_record();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ExportError::Kind::CsvError);
  EXPECT_TRUE(writer.finish().ok());
  // Only the accepted record reaches the file; inner quotes are doubled and the fields are wrapped
  // in quotes.
  EXPECT_EQ(read_file(path), "\"a,b\",\"say \"\"hi\"\"\"\n");
}

}  // namespace csv_rows_test
}  // namespace velloc::csv
