// Helpers shared by the event layouts: settings lookup, 16-bit word reading,
// masked-sample decoding, checked size arithmetic and the per-channel time axis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "event.hpp"

namespace velloc::parsing::util {

// ---- Settings from the `others` mapping --------------------------------------

// The value of `key` when it is a non-negative YAML integer that fits in 64 bits;
// any other value (absent, negative, float, quoted or tagged text, bool,
// sequence, map) gives nothing.
std::optional<std::uint64_t> fetch_params_u64(const Params& params, std::string_view key);
// The low 16 bits of the value, or `fallback`.
std::uint16_t fetch_params_u16(const Params& params, std::string_view key, std::uint16_t fallback);
std::size_t fetch_params_usize(const Params& params, std::string_view key, std::size_t fallback);

// ---- Word reading ------------------------------------------------------------

inline std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}
inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((static_cast<unsigned>(p[1]) << 8) | p[0]);
}
// Word `index` of `bytes`; the caller has checked 2 * index + 1 < bytes.size().
inline std::uint16_t be16_at(Bytes bytes, std::size_t index) { return be16(bytes.data() + 2 * index); }
inline std::uint16_t le16_at(Bytes bytes, std::size_t index) { return le16(bytes.data() + 2 * index); }

// A lone trailing byte is not a word.
inline std::size_t word_count(Bytes bytes) { return bytes.size() / 2; }

// A lazy view of a byte sequence as 16-bit words. A lone last byte is dropped.
template <bool BigEndian>
class AsU16 {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint16_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::uint16_t;

    iterator() = default;
    explicit iterator(const std::uint8_t* p) : p_(p) {}
    std::uint16_t operator*() const { return BigEndian ? be16(p_) : le16(p_); }
    iterator& operator++() {
      p_ += 2;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      p_ += 2;
      return old;
    }
    bool operator==(const iterator&) const = default;

   private:
    const std::uint8_t* p_ = nullptr;
  };

  explicit AsU16(Bytes bytes) : inner(bytes) {}
  iterator begin() const { return iterator(inner.data()); }
  iterator end() const { return iterator(inner.data() + 2 * word_count(inner)); }
  std::size_t size() const { return word_count(inner); }
  std::uint16_t operator[](std::size_t index) const {
    return BigEndian ? be16_at(inner, index) : le16_at(inner, index);
  }

  Bytes inner;
};

using AsU16Be = AsU16<true>;
using AsU16Le = AsU16<false>;

namespace iterext {
inline AsU16Be as_u16_be(Bytes bytes) { return AsU16Be(bytes); }
inline AsU16Le as_u16_le(Bytes bytes) { return AsU16Le(bytes); }
}  // namespace iterext

// All whole words of `bytes`.
std::vector<std::uint16_t> read_be_words(Bytes bytes);
std::vector<std::uint16_t> read_le_words(Bytes bytes);

// ---- Masked-word decoding ----------------------------------------------------

// A field of a word: (word & mask) >> shift. The shift is below 16 (see check_shift).
struct Field {
  std::uint16_t mask = 0xFFFF;
  unsigned shift = 0;

  std::uint16_t operator()(std::uint16_t word) const { return static_cast<std::uint16_t>((word & mask) >> shift); }
};

// A shift of 16 or more would empty every field: the layout cannot use it.
Status<ParsingError> check_shift(std::size_t shift);
// A Field from a mask and a shift as read from the settings.
Result<Field, ParsingError> make_field(std::uint16_t mask, std::size_t shift);

// Appends `count` samples read as big-endian words from `src`, each decoded
// through `field`, to `out`. `src` holds at least 2 * count bytes.
void append_samples_be(const std::uint8_t* src, std::size_t count, Field field, std::vector<float>& out);

// ---- Chips, separators -------------------------------------------------------

// The event channel of channel `in_chip` of chip `chip`: chip * per_chip + in_chip.
// InvalidChannel when it is not below `channels` (overflow included).
Result<std::size_t, ParsingError> chip_channel(std::size_t chip, std::size_t per_chip, std::size_t in_chip,
                                               std::size_t channels);

// The runs of `words` between words equal to `separator`; separators belong to no
// run. Leading, trailing or doubled separators give empty runs; no words give one
// empty run.
std::vector<std::span<const std::uint16_t>> split_on(std::span<const std::uint16_t> words, std::uint16_t separator);

// ---- Checked size arithmetic -------------------------------------------------

// Overflow gives nothing; callers turn that into InvalidParameters or
// UnexpectedLength depending on where the operands came from.
inline std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<std::size_t> checked_sub(std::size_t a, std::size_t b) {
  if (b > a) return std::nullopt;
  return a - b;
}
inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// A count from Params that must fit in a size_t.
inline std::optional<std::size_t> to_size(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(SIZE_MAX)) return std::nullopt;
  return static_cast<std::size_t>(value);
}

// ---- Event lists ---------------------------------------------------------------

// Channel counts above this (and above the event's byte count) are refused: no
// board has that many channels and each one costs three empty lists per event.
inline constexpr std::size_t kChannelLimit = 4096;

// `channels` empty lists in each of data, labels and time; InvalidParameters when
// `channels` exceeds both kChannelLimit and the size of `bytes`.
Status<ParsingError> init_lists(EventLists& event, std::uint64_t channels, Bytes bytes);

// ---- Time axis -----------------------------------------------------------------

// Appends, per channel below params.channels(), `samples` time values per window
// label: the window's offset from the channel's first window (wrapping around the
// circular buffer of `windows`) times `samples`, plus the sample index.
// Fails with MissingData when a channel below `channels` has no label list, or has
// labels but no time list. A value that does not fit the 16-bit axis fails:
// InvalidWindow when the label lies outside the circular buffer, InvalidParameters
// otherwise (windows x samples too large for the axis).
// Callers keep the label count tied to the event's size.
Status<ParsingError> set_time_axis(ChannelTimes& time, const ChannelLabels& window_labels, const Params& params);

}  // namespace velloc::parsing::util
