/*
 * Exports a list of event indices to CSV files, one file per run of chunk_size indices.
 * export_csv_from_acq loads the parameters and, for each run, picks the event type for the model
 * through with_event_type. export_chunk opens and truncates the file, then keeps the events that
 * read, parse and correct. All the events are collected before the header is written, because the
 * header lists every channel present in any of them and adds the timing columns if any event has
 * channel timing.
 */
#include "export/export_csv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "export/csv_rows.hpp"
#include "parsing/model_table.hpp"

namespace velloc::csv {
namespace {

using acquisition::Acquisition;

// The group's events that could be read, parsed and corrected, in group order.
template <class E, auto Parse>
std::vector<E> surviving_events(const Acquisition& acq, const Params& params,
                                const calibration::Corrections& corrections, std::span<const std::uint64_t> indices) {
  std::vector<E> events;
  events.reserve(indices.size());
  for (std::uint64_t index : indices) {
    auto raw = acq.get(index);
    // An event that cannot be read, parsed or corrected is skipped without an error.
    if (!raw) continue;
    auto event = Parse(Bytes(raw->data(), raw->size()), params);
    if (!event) continue;
    if (!corrections.apply(*event)) continue;
    events.push_back(std::move(*event));
  }
  return events;
}

// Parses, corrects and writes one run of indices into its own file, through a writer that owns the
// descriptor.
template <class E, auto Parse>
Status<ExportError> export_chunk(const Acquisition& acq, const Params& params,
                                 const calibration::Corrections& corrections,
                                 std::span<const std::uint64_t> indices, const std::filesystem::path& path) {
  // Opened, and emptied, before any event is read: an older, longer file must
  // not leave its tail behind the new records.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // An open failure is reported from errno before any event is read.
  if (fd < 0) return Err{ExportError::from_errno(errno)};
  CsvWriter writer(fd);
  auto events = surviving_events<E, Parse>(acq, params, corrections, indices);
  auto listed = channels(events);
  auto status = write_header(writer, listed, any_channel_timing(events));
  std::vector<float> table;
  // The loop stops at the first failing event, and the table buffer is reused across events.
  for (std::size_t i = 0; status && i < events.size(); ++i)
    status = write_event(writer, params, events[i], listed, i, table);
  // finish runs even after a failure so the file is closed; a write error wins over a close error.
  auto finished = writer.finish();
  if (!status) return status;
  return finished;
}

std::filesystem::path group_file(const std::filesystem::path& out, const std::string& name, std::size_t group) {
  // A name of "run" and group 2 gives "run (chunk 2).csv" inside out.
  return out / (name + " (chunk " + std::to_string(group) + ").csv");
}

}  // namespace

std::optional<calibration::Pedestals> extract_pedestals(const Acquisition& acq) {
  auto item = acq.misc_data(acquisition::MiscDataKind::PedestalsCalibration);
  // Pedestal data that is absent and pedestal data that cannot be decoded both give nullopt.
  if (!item) return std::nullopt;
  auto pedestals = calibration::Pedestals::from_bytes(item->data());
  if (!pedestals) return std::nullopt;
  return std::move(*pedestals);
}

Status<ExportError> export_csv_from_acq(const Acquisition& acq, std::span<const std::uint64_t> indices,
                                        const calibration::Corrections& corrections,
                                        const std::filesystem::path& out, std::size_t chunk_size) {
  auto metadata = acq.metadata();
  if (!metadata) return Err{ExportError(std::move(metadata).error())};
  const Params params = metadata->params();
  // Empty indices create no files, but the metadata must still load.
  if (indices.empty()) return {};
  auto name = acq.name();
  if (!name) return Err{ExportError(ExportError::Kind::InvalidPath)};
  // A chunk size of 0 means the default.
  if (chunk_size == 0) chunk_size = kDefaultChunkSize;

  for (std::size_t start = 0, group = 0; start < indices.size(); start += chunk_size, ++group) {
    // The last run is shorter: 10 indices in chunks of 4 give runs of 4, 4 and 2 in chunks 0, 1
    // and 2.
    auto run = indices.subspan(start, std::min(chunk_size, indices.size() - start));
    auto path = group_file(out, *name, group);
    auto status = parsing::with_event_type(params.model(), [&]<class E, auto Parse>() -> Status<ExportError> {
      return export_chunk<E, Parse>(acq, params, corrections, run, path);
    });
    // The first failing chunk ends the export; files already written stay.
    if (!status) return status;
  }
  return {};
}

}  // namespace velloc::csv
