// Runs of words cut out of a longer sequence, and the search for a word that
// ends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "velloc/event.hpp"

namespace velloc::parsing::util {

// Words `begin` to `end` - 1 of a sequence.
struct WordRun {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

// The runs of `words` between words equal to `separator`; separators belong to no
// run. Leading, trailing or doubled separators give empty runs; no words give one
// empty run.
std::vector<std::span<const std::uint16_t>> split_on(std::span<const std::uint16_t> words, std::uint16_t separator);
// The same runs of the first `count` big-endian words of `bytes` (which holds
// them), by word index.
std::vector<WordRun> split_be_on(Bytes bytes, std::size_t count, std::uint16_t separator);

// Whether one of the big-endian words `from` to `to` - 1 of `bytes` (which holds
// them) equals `word`.
bool any_be_word(Bytes bytes, std::size_t from, std::size_t to, std::uint16_t word);
// The first of those words that equals `word`; `to` when none does.
std::size_t find_be_word(Bytes bytes, std::size_t from, std::size_t to, std::uint16_t word);

}  // namespace velloc::parsing::util
