// Settings of a layout read from the `others` mapping of an acquisition's parameters.
#pragma once

#include <array>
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

// A value looked up as fetch_params_u16 and fetch_params_usize give it.
inline std::uint16_t low16_or(std::optional<std::uint64_t> value, std::uint16_t fallback) {
  return value ? static_cast<std::uint16_t>(*value & 0xFFFF) : fallback;
}
inline std::size_t size_or(std::optional<std::uint64_t> value, std::size_t fallback) {
  return value ? static_cast<std::size_t>(*value) : fallback;
}

// The same lookups for the many keys one parse reads: the mapping is walked and
// its keys classified once, not once per key, which cost a parse of a small
// event as much as its samples. Keeps views into `params`, which must outlive
// it unchanged.
class Settings {
 public:
  explicit Settings(const Params& params);

  const Params& params() const { return params_; }
  // Inline: a key written out at the call is then compared without a call.
  std::optional<std::uint64_t> u64(std::string_view key) const {
    // The first entry under the key decides, as in the walk of fetch_params_u64.
    for (std::size_t i = 0; i < kept_; ++i) {
      if (entries_[i].key == key) return entries_[i].value;
    }
    if (whole_) return std::nullopt;
    return fetch_params_u64(params_, key);
  }
  std::uint16_t u16(std::string_view key, std::uint16_t fallback) const { return low16_or(u64(key), fallback); }
  std::size_t usize(std::string_view key, std::size_t fallback) const { return size_or(u64(key), fallback); }

 private:
  // Text keys kept from the start of the mapping; a key not among them in a
  // mapping with more is looked up the slow way.
  static constexpr std::size_t kKept = 24;
  struct Entry {
    std::string_view key;
    std::optional<std::uint64_t> value;
  };

  const Params& params_;
  std::array<Entry, kKept> entries_;
  std::size_t kept_ = 0;
  bool whole_ = false;  // every text key of the mapping is kept
};

}  // namespace velloc::parsing::util
