// Reads an acquisition back with the store's reader and sorts its events into
// intact, corrupt and duplicated ones against the events that were sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace pipeline_load {

struct Verdict {
  std::uint64_t sent = 0;
  std::uint64_t stored = 0;      // every event in the chunk files
  std::uint64_t intact = 0;      // distinct sent events stored whole
  std::uint64_t missing = 0;     // sent events not stored whole
  std::uint64_t corrupt = 0;     // stored events that are no intact sent event
  std::uint64_t duplicated = 0;  // stored again after an intact copy
  std::string read_error;        // set when the chunk files could not be read to the end

  // Share of the sent events that did not arrive whole, in percent.
  double loss_percent() const { return sent == 0 ? 0.0 : 100.0 * static_cast<double>(missing) / sent; }
};

// `sent` events of `event_size` bytes, numbered from 0, were sent.
Verdict verify(const std::filesystem::path& acquisition, std::uint64_t sent, std::size_t event_size);

}  // namespace pipeline_load
