// How the board's byte stream is cut: the board model and the two stop words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova_srv::workers::packager {

// Any model text and any stop words are accepted, empty ones included: the model
// only chooses the loop, and the cutting rule gives every stop word a meaning.
struct PackagerConfig {
  std::string model;
  std::vector<std::uint8_t> event_stop_word;
  std::vector<std::uint8_t> answer_stop_word;

  // "PackagerConfig { model: \"m\", event_stop_word: [250, 206], answer_stop_word: [] }"
  std::string debug() const;

  bool operator==(const PackagerConfig&) const = default;

  // Whether `other` cuts the stream where this one does: the model only
  // chooses how events are grouped.
  bool same_stop_words(const PackagerConfig& other) const {
    return event_stop_word == other.event_stop_word && answer_stop_word == other.answer_stop_word;
  }
};

}  // namespace kestrova_srv::workers::packager
