/*
 * Splits an event's bytes into 16-bit words in either byte order.
 */
#include "velloc/parsing/byte_order.hpp"

namespace velloc::parsing::util {

namespace {

template <bool BigEndian>
std::vector<std::uint16_t> read_words(Bytes bytes) {
  // `word_count` rounds down, so every index read stays in range: 5 bytes give 2 words.
  std::vector<std::uint16_t> words(word_count(bytes));
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = BigEndian ? be16_at(bytes, i) : le16_at(bytes, i);
  return words;
}

}  // namespace

std::vector<std::uint16_t> read_be_words(Bytes bytes) { return read_words<true>(bytes); }
std::vector<std::uint16_t> read_le_words(Bytes bytes) { return read_words<false>(bytes); }

}  // namespace velloc::parsing::util
