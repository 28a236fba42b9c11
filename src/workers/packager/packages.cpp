#include "workers/packager/packages.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kestrova_srv::workers::packager {

namespace {

constexpr std::size_t kNotFound = std::numeric_limits<std::size_t>::max();

// The end of the positions where a word of `length` bytes may start: it must fit
// in the `size` bytes, and the scan never goes past the last byte (this bounds
// the empty word, which fits everywhere).
std::size_t fit_end(std::size_t size, std::size_t length) {
  if (length == 0) return size;
  return length <= size ? size - length + 1 : 0;
}

// First position p in [from, to) where `word` starts. The jumps between
// candidates go through memchr on the word's first byte; the empty word starts
// everywhere.
std::size_t find_word(const std::uint8_t* data, std::size_t from, std::size_t to, std::span<const std::uint8_t> word) {
  if (from >= to) return kNotFound;
  if (word.empty()) return from;
  const std::uint8_t first = word[0];
  const std::size_t rest = word.size() - 1;
  while (from < to) {
    const auto* hit = static_cast<const std::uint8_t*>(std::memchr(data + from, first, to - from));
    if (hit == nullptr) return kNotFound;
    if (rest == 0 || std::memcmp(hit + 1, word.data() + 1, rest) == 0) return static_cast<std::size_t>(hit - data);
    from = static_cast<std::size_t>(hit - data) + 1;
  }
  return kNotFound;
}

}  // namespace

Packages Packages::with_capacities(std::size_t answers, std::size_t events) {
  Packages out;
  out.answers.reserve(answers);
  out.events.reserve(events);
  return out;
}

// Only positions where a stop word starts can cut, so the scan jumps from one
// such position to the next instead of testing every byte. The length rule
// splits the positions from i on in two: while the package length stays at most
// 16 (a prefix) only the answer stop word can cut, after it only the event stop
// word. So the answer word is looked for in the short prefix first, then the
// event word in the rest.
void package_locations_into(std::span<const std::uint8_t> data, const PackagerConfig& config, std::size_t start_index,
                            PackageLocations& out) {
  out.answer_locations.clear();
  out.event_locations.clear();
  const std::span<const std::uint8_t> event_word(config.event_stop_word);
  const std::span<const std::uint8_t> answer_word(config.answer_stop_word);
  const std::size_t event_length = event_word.size();
  const std::size_t answer_length = answer_word.size();
  const std::size_t rescan = std::max(event_length, answer_length);
  const std::size_t size = data.size();
  const std::size_t answer_end = fit_end(size, answer_length);
  const std::size_t event_end = fit_end(size, event_length);

  std::size_t pkg_start = 0;
  std::size_t i = start_index >= rescan ? start_index - rescan : 0;
  while (i < size) {
    // First position from i on where the package length exceeds the answer
    // maximum. Before pkg_start (inside the stop word just cut) the length is
    // the answer stop word's alone.
    const std::size_t boundary =
        answer_length > kMaxAnswerLength ? i : std::max(i, pkg_start + kMaxAnswerLength + 1 - answer_length);
    bool is_answer = true;
    std::size_t found = find_word(data.data(), i, std::min(boundary, answer_end), answer_word);
    if (found == kNotFound) {
      is_answer = false;
      found = find_word(data.data(), boundary, event_end, event_word);
      if (found == kNotFound) break;
    }
    const std::size_t end = found + (is_answer ? answer_length : event_length);
    if (end >= pkg_start) {
      (is_answer ? out.answer_locations : out.event_locations).push_back(Range{pkg_start, end});
      pkg_start = end;
    }
    i = found + 1;
  }
  out.bytes_consumed = pkg_start;
}

std::size_t rest_end(std::span<const std::uint8_t> data, const PackagerConfig& config, std::size_t start_index) {
  const std::span<const std::uint8_t> event_word(config.event_stop_word);
  const std::span<const std::uint8_t> answer_word(config.answer_stop_word);
  const std::size_t rescan = std::max(event_word.size(), answer_word.size());
  const std::size_t from = start_index >= rescan ? start_index - rescan : 0;
  // Answer stop words may start only where they end within an answer's length.
  const std::size_t answer_starts =
      answer_word.size() <= kMaxAnswerLength ? kMaxAnswerLength - answer_word.size() + 1 : 0;
  const std::size_t ends[] = {fit_end(data.size(), event_word.size()),
                              std::min(fit_end(data.size(), answer_word.size()), answer_starts)};
  const std::span<const std::uint8_t> words[] = {event_word, answer_word};
  std::size_t end = 0;
  for (std::size_t w = 0; w < 2; ++w) {
    if (words[w].empty()) continue;
    const std::size_t found = find_word(data.data(), from, ends[w], words[w]);
    if (found == kNotFound) continue;
    const std::size_t word_end = found + words[w].size();
    end = end == 0 ? word_end : std::min(end, word_end);
  }
  return end;
}

bool may_end_as_answer(std::span<const std::uint8_t> head, const PackagerConfig& config) {
  const std::span<const std::uint8_t> word(config.answer_stop_word);
  const std::size_t length = word.size();
  // The word may start at p: past the head, or inside it where the head's last
  // bytes are the word's first ones.
  for (std::size_t p = head.size() >= length ? head.size() - length + 1 : 0; p + length <= kMaxAnswerLength; ++p) {
    if (p >= head.size() || std::memcmp(head.data() + p, word.data(), head.size() - p) == 0) return true;
  }
  return false;
}

// The normal scan tests the positions in order and, at each, the word that the
// length rule allows there; so does this, over the positions of `word_start`.
std::optional<std::size_t> split_word_rest(std::span<const std::uint8_t> word_start, std::size_t head,
                                           std::span<const std::uint8_t> next, const PackagerConfig& config) {
  const std::size_t kept = word_start.size();
  for (std::size_t j = 0; j < kept; ++j) {
    const std::size_t package_length = head - kept + j + config.answer_stop_word.size();
    const std::span<const std::uint8_t> word(package_length > kMaxAnswerLength ? config.event_stop_word
                                                                                : config.answer_stop_word);
    const std::size_t have = kept - j;
    if (word.size() <= have || std::memcmp(word.data(), word_start.data() + j, have) != 0) continue;
    const std::size_t needed = word.size() - have;
    const std::size_t known = std::min(needed, next.size());
    if (known > 0 && std::memcmp(word.data() + have, next.data(), known) != 0) continue;
    if (known < needed) return std::nullopt;
    return needed;
  }
  return 0;
}

// An answer stop word where the package in flight is longer than an answer
// can be lies inside the event's body: a cut from the clear on would cut an
// answer there, and the event's last bytes after it would begin the next
// package, so the rest may end a short span after it too. One where the
// package may end as an answer ends it: no event's rest follows.
std::optional<std::size_t> short_rest_end(std::span<const std::uint8_t> data, std::size_t head,
                                          const PackagerConfig& config) {
  const std::span<const std::uint8_t> word(config.event_stop_word);
  const std::span<const std::uint8_t> answer_word(config.answer_stop_word);
  const std::size_t answer_length = answer_word.size();
  if (word.empty() || answer_length > kMaxAnswerLength) return 0;
  // The positions where a word may start: its package counts at most
  // kMaxAnswerLength with the answer stop word's length.
  const std::size_t starts = kMaxAnswerLength - answer_length + 1;
  const std::size_t size = data.size();
  std::size_t from = 0;
  std::size_t found = find_word(data.data(), 0, std::min(fit_end(size, word.size()), starts), word);
  if (found == kNotFound && answer_length > 0) {
    const std::size_t answer = find_word(data.data(), 0, std::min(fit_end(size, answer_length), starts), answer_word);
    if (answer != kNotFound) {
      if (head + answer + answer_length <= kMaxAnswerLength) return 0;
      from = answer + answer_length;
      found = find_word(data.data(), from, std::min(fit_end(size, word.size()), from + starts), word);
    }
  }
  if (found != kNotFound) return found + word.size();
  if (size < from + starts - 1 + word.size()) return std::nullopt;
  return 0;
}

PackageLocations package_locations(std::span<const std::uint8_t> data, const PackagerConfig& config,
                                   std::size_t start_index) {
  PackageLocations out;
  package_locations_into(data, config, start_index, out);
  return out;
}

Packages copy_packages(std::span<const std::uint8_t> data, const PackageLocations& locations) {
  Packages out = Packages::with_capacities(locations.answer_locations.size(), locations.event_locations.size());
  append_packages(data, locations, out);
  return out;
}

void append_packages(std::span<const std::uint8_t> data, const PackageLocations& locations, Packages& out) {
  for (const Range& r : locations.answer_locations)
    out.answers.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(r.start),
                             data.begin() + static_cast<std::ptrdiff_t>(r.end));
  for (const Range& r : locations.event_locations)
    out.events.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(r.start),
                            data.begin() + static_cast<std::ptrdiff_t>(r.end));
}

void append_packages(std::span<const std::uint8_t> data, const PackageLocations& locations,
                     std::vector<Package>& answers, EventBatch& events) {
  for (const Range& r : locations.answer_locations)
    answers.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(r.start),
                         data.begin() + static_cast<std::ptrdiff_t>(r.end));
  if (locations.event_locations.empty()) return;
  const std::size_t bytes = locations.event_locations.back().end - locations.event_locations.front().start;
  events.reserve(events.size() + locations.event_locations.size(), events.byte_size() + bytes);
  for (const Range& r : locations.event_locations) events.add(data.subspan(r.start, r.end - r.start));
}

namespace {

// Whether `w` can begin inside `u`, at an offset past its first byte.
bool begins_inside(std::span<const std::uint8_t> u, std::span<const std::uint8_t> w) {
  for (std::size_t p = 1; p < u.size(); ++p) {
    const std::size_t m = std::min(u.size() - p, w.size());
    if (std::memcmp(u.data() + p, w.data(), m) == 0) return true;
  }
  return false;
}

}  // namespace

bool cuts_compose(const PackagerConfig& config) {
  const std::span<const std::uint8_t> e(config.event_stop_word), a(config.answer_stop_word);
  if (e.empty() || a.empty()) return false;
  return !begins_inside(e, e) && !begins_inside(e, a) && !begins_inside(a, e) && !begins_inside(a, a);
}

CutResult packages(std::span<const std::uint8_t> data, const PackagerConfig& config, std::size_t start_index) {
  const PackageLocations locations = package_locations(data, config, start_index);
  return CutResult{copy_packages(data, locations), locations.bytes_consumed};
}

}  // namespace kestrova_srv::workers::packager
