// Builders for raw events in tests: 16-bit words in either byte order, and
// Params from a YAML mapping of board settings.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"

namespace velloc::parsing::testing {

// Appends 16-bit words, high byte first unless it is built with false, and single bytes, so a test
// can build odd-length or unaligned events. Each call returns the writer, so calls chain.
class WordWriter {
 public:
  explicit WordWriter(bool big_endian = true) : big_endian_(big_endian) {}

  WordWriter& word(std::uint16_t w) {
    const auto hi = static_cast<std::uint8_t>(w >> 8);
    const auto lo = static_cast<std::uint8_t>(w & 0xFF);
    bytes_.push_back(big_endian_ ? hi : lo);
    bytes_.push_back(big_endian_ ? lo : hi);
    return *this;
  }
  WordWriter& words(std::initializer_list<std::uint16_t> ws) {
    for (auto w : ws) word(w);
    return *this;
  }
  WordWriter& repeat(std::uint16_t w, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) word(w);
    return *this;
  }
  WordWriter& byte(std::uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  Bytes view() const { return Bytes(bytes_); }
  // Counts whole words only: a trailing single byte from byte() is dropped, so 5 bytes give 2.
  std::size_t word_count() const { return bytes_.size() / 2; }

 private:
  bool big_endian_;
  std::vector<std::uint8_t> bytes_;
};

// others is parsed by YAML::Load, so a malformed string throws here instead of producing settings
// the parser cannot read.
inline Params make_params(std::string model, std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                          const std::string& others = "{}") {
  return Params(std::move(model), channels, windows, samples, YAML::Load(others));
}

}  // namespace velloc::parsing::testing
