/*
 * Turns one event into a dense float table and writes it as CSV rows. write_event_rows first
 * checks every non-empty channel view with fits_table, before anything reaches the writer. It then
 * fills a rows × columns table with NaN and places each channel's cells at the rows data_endpoints
 * gives. Finally it prints every cell through cell_text, where NaN becomes an empty field.
 * write_header emits the matching column order: acq_num, evt_num, then windnum, data, time and
 * optionally timing per channel.
 */
#include "export/csv_rows.hpp"

namespace velloc::csv {
namespace {

// NaN marks a cell with no value; cell_text prints it as an empty field.
constexpr float kNoValue = std::numeric_limits<float>::quiet_NaN();

bool fits_table(const ChannelView& v, std::size_t samples, bool include_timing,
                std::span<const std::uint16_t> merged, std::size_t rows) {
  if (v.labels.empty() || samples == 0) return false;
  std::size_t expected = 0;
  // The data must hold exactly labels × samples values; an overflowing product counts as a misfit.
  if (__builtin_mul_overflow(v.labels.size(), samples, &expected) || expected != v.data.size()) return false;
  if (v.time.size() != v.data.size()) return false;
  if (include_timing && v.timing.size() != v.labels.size()) return false;
  auto [start, end] = data_endpoints(v.data.size(), v.labels, merged, samples);
  // With merged labels {3,4,5}, samples 10, and channel labels {4,5} with 20 values: label_pos is
  // 1, so rows 10 to 30, within 30 rows.
  return start <= end && end <= rows;
}

}  // namespace

Status<ExportError> write_header(CsvWriter& writer, std::span<const std::size_t> channels, bool include_timing) {
  writer.begin_record();
  writer.plain_field("acq_num");
  writer.plain_field("evt_num");
  fmt::memory_buffer name;
  auto add = [&](std::string_view prefix, std::size_t channel) {
    name.clear();
    fmt::format_to(std::back_inserter(name), "{}{}", prefix, channel);
    writer.plain_field(std::string_view(name.data(), name.size()));
  };
  for (std::size_t c : channels) {
    add("windnum_ch", c);
    add("data_ch", c);
    add("time_ch", c);
    if (include_timing) add("timing_ch", c);
  }
  return writer.end_record();
}

std::pair<std::size_t, std::size_t> data_endpoints(std::size_t data_len, std::span<const std::uint16_t> win_labels,
                                                   std::span<const std::uint16_t> labels, std::size_t samples) {
  std::size_t label_pos = 0;
  if (!win_labels.empty()) {
    // A first label missing from the merged labels leaves label_pos at 0, so the samples start at
    // row 0.
    auto it = std::find(labels.begin(), labels.end(), win_labels.front());
    if (it != labels.end()) label_pos = static_cast<std::size_t>(it - labels.begin());
  }
  std::size_t start = label_pos * samples;
  return {start, start + data_len};
}

Status<ExportError> write_event_rows(CsvWriter& writer, std::size_t samples, std::span<const ChannelView> views,
                                     std::span<const std::uint16_t> merged_labels, bool include_timing,
                                     std::size_t index, std::vector<float>& table) {
  const std::size_t per_channel = include_timing ? 4 : 3;
  const std::size_t columns = views.size() * per_channel + 2;
  std::size_t rows = 0;
  // An overflowing row count is reported as a malformed event, before the table is sized.
  if (__builtin_mul_overflow(merged_labels.size(), samples, &rows))
    return Err{ExportError(ExportError::Kind::InvalidFormat)};
  for (const auto& v : views)
    if (!v.data.empty() && !fits_table(v, samples, include_timing, merged_labels, rows))
      return Err{ExportError(ExportError::Kind::InvalidFormat)};

  table.assign(rows * columns, kNoValue);
  const float evt_num = static_cast<float>(index);
  for (std::size_t r = 0; r < rows; ++r) {
    // The acq_num column is always 0; evt_num is the caller's index.
    table[r * columns] = 0.0f;
    table[r * columns + 1] = evt_num;
  }
  for (std::size_t i = 0; i < views.size(); ++i) {
    const ChannelView& v = views[i];
    if (v.data.empty()) continue;
    auto [row_start, row_end] = data_endpoints(v.data.size(), v.labels, merged_labels, samples);
    const std::size_t first_column = 2 + i * per_channel;
    // k / samples is the window of sample k: with samples 10, k 25 falls in window 2 and takes
    // labels[2] and timing[2].
    for (std::size_t k = 0; k < row_end - row_start; ++k) {
      float* cell = &table[(row_start + k) * columns + first_column];
      cell[0] = static_cast<float>(v.labels[k / samples]);
      cell[1] = round_one_decimal(v.data[k]);
      cell[2] = static_cast<float>(v.time[k]);
      if (include_timing) cell[3] = static_cast<float>(v.timing[k / samples]);
    }
  }

  // One buffer serves every cell; plain_field copies the returned view out before the next
  // cell_text call overwrites it.
  char text[kCellTextCapacity];
  for (std::size_t r = 0; r < rows; ++r) {
    writer.begin_record();
    const float* row = &table[r * columns];
    for (std::size_t col = 0; col < columns; ++col) writer.plain_field(cell_text(row[col], text));
    // A failing record stops the event, and no later row of the event is written.
    VELLOC_TRY(writer.end_record());
  }
  return {};
}

}  // namespace velloc::csv
