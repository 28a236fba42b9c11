// The cutting rule: where the packages of a buffer end, and copies of them.
//
// A package runs from the end of the previous one up to and including its stop
// word. The length rule tells the two kinds apart: with n bytes before the stop
// word, n plus the answer stop word's length must be at most 16 for an answer
// and above 16 for an event (the answer stop word's length counts in both tests).
// The scan of a pass restarts a stop word's length before the previous end, so a
// stop word split across two intakes is found, and it goes on inside a stop word
// just cut, so overlapping stop words are tested again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "workers/packager/packager_config.hpp"
#include "workers/util/event_batch.hpp"

namespace kestrova_srv::workers::packager {

using Package = std::vector<std::uint8_t>;

// An answer is at most this long, counting the bytes before its stop word plus
// the answer stop word's length; an event is longer.
inline constexpr std::size_t kMaxAnswerLength = 16;

// A package's bytes: [start, end) of the buffer.
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Range&) const = default;
};

struct PackageLocations {
  std::vector<Range> answer_locations;
  std::vector<Range> event_locations;
  // End of the last range cut; 0 when nothing was cut.
  std::size_t bytes_consumed = 0;
};

struct Packages {
  std::vector<Package> answers;
  std::vector<Package> events;

  static Packages with_capacities(std::size_t answers, std::size_t events);
};

// The packages that end inside `data`, whose first `start_index` bytes were
// scanned in the previous pass. `out`'s lists are reused: a loop that keeps one
// PackageLocations allocates nothing here once its lists have grown.
//
// A stop word found inside the previous stop word can give a range that ends
// before the package start (one stop word holding the other not at its end); such
// a range cannot be a package and is skipped: nothing is cut at that position.
void package_locations_into(std::span<const std::uint8_t> data, const PackagerConfig& config, std::size_t start_index,
                            PackageLocations& out);

// Where the rest of a package whose start the stream lost ends in `data`, whose
// first `start_index` bytes were looked at before: after the first event stop
// word, wherever it lies, since how long that package was is not known, or
// after an answer stop word that ends within the first kMaxAnswerLength bytes
// (an answer is never longer, so one further in lies inside an event's body);
// 0 while no such word has come (an empty word ends nothing).
std::size_t rest_end(std::span<const std::uint8_t> data, const PackagerConfig& config, std::size_t start_index);

// Whether the package that `head` begins (no stop word has ended it yet) may
// still end as an answer: its answer stop word can end within
// kMaxAnswerLength bytes, the start of that word among the last bytes of
// `head` included.
bool may_end_as_answer(std::span<const std::uint8_t> head, const PackagerConfig& config);

// A package of `head` bytes in all, ending in `word_start`, was cut where the
// stream broke, and `next` are the bytes that came after the break. How many
// of them complete a stop word that begins in `word_start` and would have
// ended that package (the event stop word where the package is longer than
// an answer can be, else the answer stop word): 0 when none does; none while
// `next` is too short to tell.
std::optional<std::size_t> split_word_rest(std::span<const std::uint8_t> word_start, std::size_t head,
                                           std::span<const std::uint8_t> next, const PackagerConfig& config);

// Where, in `data`, the rest of an event ends when it is too short to be cut
// as one: after the event stop word at a position where the length rule cuts
// no event (the word then ends within kMaxAnswerLength bytes, for stop words
// of one length), counted from the start, or from the end of an answer that a
// cut from the start would give before it where the package in flight, of
// `head` bytes before `data` (0 when unknown), is too long to be an answer
// (an answer stop word in the event's body). 0 when `data` shows that no such
// word is there, or that the package ends as an answer; none while it is too
// short to tell.
std::optional<std::size_t> short_rest_end(std::span<const std::uint8_t> data, std::size_t head,
                                          const PackagerConfig& config);

PackageLocations package_locations(std::span<const std::uint8_t> data, const PackagerConfig& config,
                                   std::size_t start_index);

// One copy of each located package's bytes, answers and events each in stream order.
Packages copy_packages(std::span<const std::uint8_t> data, const PackageLocations& locations);
// The same copies, appended to `out`'s lists.
void append_packages(std::span<const std::uint8_t> data, const PackageLocations& locations, Packages& out);
// The same copies, the answers appended to `answers` and the events to one batch.
void append_packages(std::span<const std::uint8_t> data, const PackageLocations& locations,
                     std::vector<Package>& answers, EventBatch& events);

// Whether cutting after every intake gives the same packages as one cut after
// them all. Not so with an empty stop word (every scan begins with a cut) nor
// when a stop word can begin inside a stop word (one just cut can then close a
// package with bytes that an earlier cut already removed).
bool cuts_compose(const PackagerConfig& config);

struct CutResult {
  Packages packages;
  std::size_t bytes_consumed = 0;
};

CutResult packages(std::span<const std::uint8_t> data, const PackagerConfig& config, std::size_t start_index);

}  // namespace kestrova_srv::workers::packager
