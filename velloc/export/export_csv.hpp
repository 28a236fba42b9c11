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

// The acquisition's stored pedestals; absent when the item is missing, cannot be
// read or does not decode.
std::optional<calibration::Pedestals> extract_pedestals(const acquisition::Acquisition& acq);

common::Status<ExportError> export_csv_from_acq(const acquisition::Acquisition& acq,
                                                std::span<const std::uint64_t> indices,
                                                const calibration::Corrections& corrections,
                                                const std::filesystem::path& out, std::size_t chunk_size);

}  // namespace velloc::csv
