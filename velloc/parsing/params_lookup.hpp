// Settings of a layout read from the `others` mapping of an acquisition's parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"

namespace velloc::parsing::util {

// The value of `key` when it is a non-negative YAML integer that fits in 64 bits;
// any other value (absent, negative, float, quoted or tagged text, bool,
// sequence, map) gives nothing.
std::optional<std::uint64_t> fetch_params_u64(const Params& params, std::string_view key);
// The low 16 bits of the value, or `fallback`.
std::uint16_t fetch_params_u16(const Params& params, std::string_view key, std::uint16_t fallback);
std::size_t fetch_params_usize(const Params& params, std::string_view key, std::size_t fallback);

}  // namespace velloc::parsing::util
