#include "velloc/parsing/word_ranges.hpp"

namespace velloc::parsing::util {

std::vector<std::span<const std::uint16_t>> split_on(std::span<const std::uint16_t> words, std::uint16_t separator) {
  std::vector<std::span<const std::uint16_t>> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != separator) continue;
    pieces.push_back(words.subspan(start, i - start));
    start = i + 1;
  }
  pieces.push_back(words.subspan(start));
  return pieces;
}

}  // namespace velloc::parsing::util
