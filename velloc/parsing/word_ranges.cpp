#include "velloc/parsing/word_ranges.hpp"

#include <cstring>

namespace velloc::parsing::util {

namespace {

// Words compared as they lie in memory: the big-endian bytes of `word` read as
// one native word, so that no word of the event needs its bytes swapped.
std::uint16_t as_stored_be(std::uint16_t word) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)};
  std::uint16_t stored;
  std::memcpy(&stored, bytes, 2);
  return stored;
}

// Word `index` of `data` as it lies in memory.
std::uint16_t stored_at(const std::uint8_t* data, std::size_t index) {
  std::uint16_t stored;
  std::memcpy(&stored, data + 2 * index, 2);
  return stored;
}

// The first index from `from` below `to` whose word equals `word`, else `to`.
// Blocks are tested whole, without an exit, which GCC turns into vector
// compares; a test per word with an exit ran at about one word per cycle.
template <class WordAt>
std::size_t find_first(std::size_t from, std::size_t to, std::uint16_t word, WordAt word_at) {
  constexpr std::size_t kBlock = 32;
  std::size_t i = from;
  for (; i < to && to - i >= kBlock; i += kBlock) {
    std::uint16_t hits = 0;
    for (std::size_t k = 0; k < kBlock; ++k) hits |= word_at(i + k) == word ? 0xFFFF : 0;
    if (hits != 0) break;
  }
  for (; i < to; ++i) {
    if (word_at(i) == word) return i;
  }
  return to;
}

// The runs between words `find` reports, over words 0 to `count` - 1.
template <class Find>
std::vector<WordRun> runs_between(std::size_t count, Find find) {
  std::vector<WordRun> runs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t stop = find(start, count);
    runs.push_back(WordRun{start, stop});
    if (stop == count) return runs;
    start = stop + 1;
  }
}

}  // namespace

std::vector<std::span<const std::uint16_t>> split_on(std::span<const std::uint16_t> words, std::uint16_t separator) {
  const auto runs = runs_between(words.size(), [&](std::size_t from, std::size_t to) {
    return find_first(from, to, separator, [&](std::size_t i) { return words[i]; });
  });
  std::vector<std::span<const std::uint16_t>> pieces;
  pieces.reserve(runs.size());
  for (const WordRun run : runs) pieces.push_back(words.subspan(run.begin, run.size()));
  return pieces;
}

std::vector<WordRun> split_be_on(Bytes bytes, std::size_t count, std::uint16_t separator) {
  return runs_between(count,
                      [&](std::size_t from, std::size_t to) { return find_be_word(bytes, from, to, separator); });
}

bool any_be_word(Bytes bytes, std::size_t from, std::size_t to, std::uint16_t word) {
  const std::uint16_t stored = as_stored_be(word);
  const std::uint8_t* data = bytes.data();
  std::uint16_t hits = 0;
  for (std::size_t i = from; i < to; ++i) hits |= stored_at(data, i) == stored ? 0xFFFF : 0;
  return hits != 0;
}

std::size_t find_be_word(Bytes bytes, std::size_t from, std::size_t to, std::uint16_t word) {
  const std::uint8_t* data = bytes.data();
  return find_first(from, to, as_stored_be(word), [data](std::size_t i) { return stored_at(data, i); });
}

}  // namespace velloc::parsing::util
