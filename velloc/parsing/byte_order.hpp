// 16-bit words of an event's bytes, big- or little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velloc/event.hpp"

namespace velloc::parsing::util {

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

// All whole words of `bytes`.
std::vector<std::uint16_t> read_be_words(Bytes bytes);
std::vector<std::uint16_t> read_le_words(Bytes bytes);

}  // namespace velloc::parsing::util
