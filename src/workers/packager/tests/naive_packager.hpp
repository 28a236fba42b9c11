// The cutting rule written the plain way: every position tested with a full
// comparison, cut packages erased from the front of the buffer. The reference for
// the differential test and the baseline of the benchmark.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "workers/packager/packager_config.hpp"
#include "workers/packager/packages.hpp"

namespace kestrova_srv::workers::packager::testing {

class NaivePackager {
 public:
  // With the default capacity, the size_t maximum, the buffer is never dropped.
  explicit NaivePackager(PackagerConfig config, std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : config_(std::move(config)), capacity_(capacity) {}

  void append(std::span<const std::uint8_t> chunk) { buffer_.insert(buffer_.end(), chunk.begin(), chunk.end()); }

  Packages cut() {
    Packages out;
    const std::size_t le = config_.event_stop_word.size();
    const std::size_t la = config_.answer_stop_word.size();
    const std::size_t rescan = std::max(le, la);
    std::size_t pkg_start = 0;
    // Starts rescan bytes before the previous end, so a stop word split across appends is found; i
    // steps by one past a cut, so overlapping stop words are tested again.
    for (std::size_t i = start_index_ >= rescan ? start_index_ - rescan : 0; i < buffer_.size(); ++i) {
      // With la = 2: 14 bytes before the word give 16, an answer; 15 give 17, only an event.
      // Inside a word just cut, the length is la alone.
      const std::size_t pkg_len = (i >= pkg_start ? i - pkg_start : 0) + la;
      std::optional<std::size_t> end;
      bool event = false;
      if (word_at(i, config_.event_stop_word) && pkg_len > 16) {
        end = i + le;
        event = true;
      } else if (word_at(i, config_.answer_stop_word) && pkg_len <= 16) {
        end = i + la;
      }
      // For example, a 4-byte word at 10 ends at 14; a 2-byte word at 11 then ends at 13, before
      // the package start, so nothing is cut there.
      if (!end || *end < pkg_start) continue;
      (event ? out.events : out.answers)
          .emplace_back(buffer_.begin() + static_cast<std::ptrdiff_t>(pkg_start),
                        buffer_.begin() + static_cast<std::ptrdiff_t>(*end));
      pkg_start = *end;
    }
    // Only the bytes after the last cut stay; start_index_ records their length for the next
    // pass's rescan.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pkg_start));
    start_index_ = buffer_.size();
    // An unfinished package above capacity is dropped whole and the next scan starts from zero.
    if (start_index_ > capacity_) {
      buffer_.clear();
      start_index_ = 0;
    }
    return out;
  }

  bool empty() const { return buffer_.empty(); }
  std::size_t size() const { return buffer_.size(); }

 private:
  bool word_at(std::size_t i, const std::vector<std::uint8_t>& word) const {
    return i + word.size() <= buffer_.size() &&
           std::equal(word.begin(), word.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  PackagerConfig config_;
  std::size_t capacity_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_index_ = 0;
};

}  // namespace kestrova_srv::workers::packager::testing
