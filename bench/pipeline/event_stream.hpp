// Self-checking events for the board-to-disk load runs, shared by the sender
// process and the verifier.
//
// An event of `size` bytes: its sequence number in 8 digits of 6 bits (low digit
// first), its size in 4 such digits, filler bytes that follow from the sequence
// number, and the event stop word FA 5A. No byte before the stop word reaches
// 0xF0, so neither stop word (FA 5A, answer FA CE) can occur inside an event: a
// lost datagram shows as a corrupt or missing event, never as a shifted cut.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace pipeline_load {

inline constexpr std::array<std::uint8_t, 2> kEventStopWord{0xFA, 0x5A};
inline constexpr std::array<std::uint8_t, 2> kAnswerStopWord{0xFA, 0xCE};

inline constexpr std::size_t kSeqDigits = 8;
inline constexpr std::size_t kSizeDigits = 4;
inline constexpr std::size_t kFillerStart = kSeqDigits + kSizeDigits;
// Room for the header, one filler byte and the stop word; above 16 bytes, so the
// packager cuts it as an event.
inline constexpr std::size_t kMinEventSize = kFillerStart + 1 + kEventStopWord.size() + 6;
inline constexpr std::size_t kMaxEventSize = std::size_t{1} << 24;
// Filler byte i of event n is (n + i) % kFillerPeriod.
inline constexpr std::size_t kFillerPeriod = 0xF0;

// The filler of every event, as one pattern: event n's bytes from kFillerStart on
// are the pattern from (n % kFillerPeriod) + kFillerStart on.
class Filler {
 public:
  explicit Filler(std::size_t max_event_size) : pattern_(kFillerPeriod + max_event_size) {
    for (std::size_t j = 0; j < pattern_.size(); ++j) pattern_[j] = static_cast<std::uint8_t>(j % kFillerPeriod);
  }
  const std::uint8_t* of(std::uint64_t seq) const { return pattern_.data() + seq % kFillerPeriod + kFillerStart; }

 private:
  std::vector<std::uint8_t> pattern_;
};

inline void put_digits(std::uint8_t* out, std::uint64_t value, std::size_t digits) {
  for (std::size_t d = 0; d < digits; ++d) out[d] = static_cast<std::uint8_t>((value >> (6 * d)) & 0x3F);
}

inline std::optional<std::uint64_t> get_digits(const std::uint8_t* in, std::size_t digits) {
  std::uint64_t value = 0;
  for (std::size_t d = 0; d < digits; ++d) {
    if (in[d] > 0x3F) return std::nullopt;
    value |= std::uint64_t{in[d]} << (6 * d);
  }
  return value;
}

// Writes event `seq` of `size` bytes (kMinEventSize ..< kMaxEventSize) at `out`.
inline void write_event(std::uint8_t* out, std::uint64_t seq, std::size_t size, const Filler& filler) {
  put_digits(out, seq, kSeqDigits);
  put_digits(out + kSeqDigits, size, kSizeDigits);
  const std::size_t filler_size = size - kFillerStart - kEventStopWord.size();
  std::memcpy(out + kFillerStart, filler.of(seq), filler_size);
  std::memcpy(out + size - kEventStopWord.size(), kEventStopWord.data(), kEventStopWord.size());
}

// The sequence number of an intact event; none for anything else.
inline std::optional<std::uint64_t> check_event(std::span<const std::uint8_t> event, const Filler& filler) {
  if (event.size() < kMinEventSize) return std::nullopt;
  const auto seq = get_digits(event.data(), kSeqDigits);
  const auto size = get_digits(event.data() + kSeqDigits, kSizeDigits);
  if (!seq || !size || *size != event.size()) return std::nullopt;
  const std::size_t stop_at = event.size() - kEventStopWord.size();
  if (std::memcmp(event.data() + stop_at, kEventStopWord.data(), kEventStopWord.size()) != 0) return std::nullopt;
  if (std::memcmp(event.data() + kFillerStart, filler.of(*seq), stop_at - kFillerStart) != 0) return std::nullopt;
  return seq;
}

}  // namespace pipeline_load
