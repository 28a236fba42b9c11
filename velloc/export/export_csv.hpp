// Export of selected events of an acquisition to CSV files: one file per group
// of `chunk_size` indices, named "<acquisition> (chunk <n>).csv".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/calibration/corrections.hpp"
#include "velloc/calibration/pedestals.hpp"
#include "velloc/error.hpp"

namespace velloc::csv {

inline constexpr std::size_t kDefaultChunkSize = 1000;

// The acquisition's stored pedestals; none when the item does not exist, and
// the reason when it exists but cannot be read (AccessDenied, with the read
// error's text) or decoded, so that a caller who asked for them can say so.
common::Result<std::optional<calibration::Pedestals>, MiscDataError> extract_pedestals(
    const acquisition::Acquisition& acq);

common::Status<ExportError> export_csv_from_acq(const acquisition::Acquisition& acq,
                                                std::span<const std::uint64_t> indices,
                                                const calibration::Corrections& corrections,
                                                const std::filesystem::path& out, std::size_t chunk_size);

}  // namespace velloc::csv
