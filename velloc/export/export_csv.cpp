#include "velloc/export/export_csv.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "velloc/export/csv_rows.hpp"
#include "velloc/export/event_source.hpp"
#include "velloc/parsing/model_table.hpp"

namespace velloc::csv {
namespace {

using acquisition::Acquisition;

// The event parsed and corrected, or nothing when either step fails.
template <class E, auto Parse>
std::optional<E> decode(Bytes raw, const Params& params, const calibration::Corrections& corrections) {
  auto event = Parse(raw, params);
  if (!event || !corrections.apply(*event)) return std::nullopt;
  return std::move(*event);
}

// A group's events are read and parsed twice, once to find the file's columns
// and once to write them, rather than held parsed until the header is known: a
// parsed event is several times the size of its bytes, and touching that much
// fresh memory costs more than reading the bytes again. Stored events never
// change, so both readings agree. Only the events of the first reading are
// written, so that the header fits every row; one that cannot be read the
// second time (its chunk removed meanwhile) is left out like any other. An
// event that parses but cannot be laid out as a table (a window label
// repeated back to back, say) is left out as well: it is as unusable as one
// that does not parse, and must not end the export.
template <class E, auto Parse>
common::Status<ExportError> export_chunk(EventSource& source, const Params& params,
                                         const calibration::Corrections& corrections,
                                         std::span<const std::uint64_t> indices, const std::filesystem::path& path,
                                         RowScratch& scratch) {
  // Opened, and emptied, before any event is read: an older, longer file must
  // not leave its tail behind the new records.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return common::Err{ExportError::from_errno(errno)};
  CsvWriter writer(fd);
  auto read = [&](std::uint64_t index) -> std::optional<E> {
    auto raw = source.get(index);
    if (!raw) return std::nullopt;
    return decode<E, Parse>(Bytes(raw->data(), raw->size()), params, corrections);
  };

  FileColumns columns;
  std::vector<std::uint64_t> surviving;
  surviving.reserve(indices.size());
  for (std::uint64_t index : indices) {
    auto event = read(index);
    if (!event || !fits_table(*event, params.samples(), scratch)) continue;
    columns.add(*event);
    surviving.push_back(index);
  }
  const ChannelList listed = columns.channels();
  auto status = write_header(writer, listed, columns.timing());
  std::size_t written = 0;
  for (std::size_t i = 0; status && i < surviving.size(); ++i) {
    auto event = read(surviving[i]);
    if (!event) continue;
    status = write_event(writer, params, *event, listed, written, scratch);
    if (status) {
      ++written;
    } else if (status.error().kind == ExportError::Kind::InvalidFormat) {
      status = {};  // refused before any of its rows was written
    }
  }
  auto finished = writer.finish();
  if (!status) return status;
  return finished;
}

std::filesystem::path group_file(const std::filesystem::path& out, const std::string& name, std::size_t group) {
  return out / (name + " (chunk " + std::to_string(group) + ").csv");
}

}  // namespace

common::Result<std::optional<calibration::Pedestals>, MiscDataError> extract_pedestals(const Acquisition& acq) {
  auto item = acq.misc_data(acquisition::MiscDataKind::PedestalsCalibration);
  if (!item) {
    if (item.error().kind == AcquisitionError::Kind::NoSuchMiscData) return std::optional<calibration::Pedestals>{};
    return common::Err{MiscDataError(MiscDataError::Kind::AccessDenied, std::string(item.error().display()))};
  }
  auto pedestals = calibration::Pedestals::from_bytes(item->data());
  if (!pedestals) return common::Err{std::move(pedestals).error()};
  return std::optional<calibration::Pedestals>(std::move(*pedestals));
}

common::Status<ExportError> export_csv_from_acq(const Acquisition& acq, std::span<const std::uint64_t> indices,
                                                const calibration::Corrections& corrections,
                                                const std::filesystem::path& out, std::size_t chunk_size) {
  auto metadata = acq.metadata();
  if (!metadata) return common::Err{ExportError(std::move(metadata).error())};
  const Params params = metadata->params();
  if (indices.empty()) return {};
  auto name = acq.name();
  if (!name) return common::Err{ExportError(ExportError::Kind::InvalidPath)};
  if (chunk_size == 0) chunk_size = kDefaultChunkSize;

  EventSource source(acq);
  RowScratch scratch;
  for (std::size_t start = 0, group = 0; start < indices.size(); start += chunk_size, ++group) {
    auto run = indices.subspan(start, std::min(chunk_size, indices.size() - start));
    auto path = group_file(out, *name, group);
    auto status = parsing::with_event_type(
        params.model(), [&]<class E, auto Parse>()->common::Status<ExportError> {
          return export_chunk<E, Parse>(source, params, corrections, run, path, scratch);
        });
    if (!status) return status;
  }
  return {};
}

}  // namespace velloc::csv
