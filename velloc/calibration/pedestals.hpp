// Pedestals: the per-cell offsets of a board's samples, one value per channel,
// window label and sample position, and their subtraction from parsed events.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "velloc/acquisition/metadata.hpp"
#include "velloc/error.hpp"
#include "velloc/event.hpp"

namespace velloc::calibration {

// Per channel, per window label, per sample position within the window. No
// shape is imposed: a table that does not suit an event fails when that event
// is corrected.
using PedestalTable = std::vector<std::vector<std::vector<float>>>;

struct Pedestals {
  PedestalTable data;

  // Decodes the stored "pedestals_calibration" item: a gzip-compressed pickle
  // of None (`InvalidMiscData`), of a mapping with the key "data", or of a
  // list or tuple whose first element is the table.
  static common::Result<Pedestals, MiscDataError> from_bytes(Bytes bytes);

  // Subtracts the pedestals from the event's samples in place. On failure the
  // samples handled before it stay corrected.
  template <Event E>
  common::Status<CalibrationError> correct(E& event, const Params& params) const {
    return correct_lists(event.data_mut(), event.window_labels(), params);
  }

  // The same on the lists of an event: samples and window labels per channel.
  common::Status<CalibrationError> correct_lists(ChannelSamples& samples, const ChannelLabels& labels,
                                                 const Params& params) const;
};

}  // namespace velloc::calibration
