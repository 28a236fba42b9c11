// Samples appended to a list straight from the event's words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace velloc::parsing::util {

// A random-access iterator over consecutive 16-bit words of an event, each
// decoded by `Decode` (a function of the word's address) as it is read. A list
// extended through it (vector::insert) writes every sample once, in a loop GCC
// vectorises; resize and a loop wrote each one twice, first zero with a call to
// memset per window.
template <class Decode>
class DecodedWords {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = float;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = float;

  DecodedWords(const std::uint8_t* word, Decode decode) : word_(word), decode_(decode) {}

  float operator*() const { return decode_(word_); }
  DecodedWords& operator++() {
    word_ += 2;
    return *this;
  }
  DecodedWords operator++(int) {
    DecodedWords before = *this;
    word_ += 2;
    return before;
  }
  DecodedWords& operator--() {
    word_ -= 2;
    return *this;
  }
  DecodedWords& operator+=(difference_type n) {
    word_ += 2 * n;
    return *this;
  }
  friend difference_type operator-(const DecodedWords& a, const DecodedWords& b) { return (a.word_ - b.word_) / 2; }
  friend bool operator==(const DecodedWords& a, const DecodedWords& b) { return a.word_ == b.word_; }

 private:
  const std::uint8_t* word_;
  Decode decode_;
};

// Appends the `count` words from `first` (all readable), each decoded by `decode`.
template <class Decode>
void append_decoded(std::vector<float>& out, const std::uint8_t* first, std::size_t count, Decode decode) {
  out.insert(out.end(), DecodedWords<Decode>(first, decode), DecodedWords<Decode>(first + 2 * count, decode));
}

}  // namespace velloc::parsing::util
