/*
 * Reads the acquisition's chunks back in order and sorts each stored event as corrupt, duplicated
 * or intact, by its size and the sequence number check_event recovers. One flag per sent sequence
 * number tells a first intact copy apart from a later one. The missing count is derived only after
 * all chunks are read. Any read failure is kept in read_error.
 */
#include "bench/pipeline/verifier.hpp"

#include <algorithm>
#include <vector>

#include "bench/pipeline/event_stream.hpp"
#include "velloc/acquisition/acquisition.hpp"

namespace pipeline_load {

Verdict verify(const std::filesystem::path& acquisition, std::uint64_t sent, std::size_t event_size) {
  Verdict verdict;
  verdict.sent = sent;
  const Filler filler(std::max(event_size, kMinEventSize));
  // With sent 0 this is empty, and every stored event counts as corrupt.
  std::vector<bool> seen(sent, false);
  auto acq = velloc::acquisition::Acquisition::open(acquisition);
  if (!acq.ok()) {
    verdict.read_error = "open: " + acq.error().debug();
  } else {
    auto chunks = acq->iter_read_chunks();
    while (auto chunk = chunks.next()) {
      auto count = chunk->len();
      if (!count.ok()) {
        verdict.read_error = "chunk length: " + count.error().debug();
        break;
      }
      for (std::size_t i = 0; i < *count; ++i) {
        auto event = chunk->get(i);
        if (!event.ok()) {
          verdict.read_error = "event: " + event.error().debug();
          break;
        }
        ++verdict.stored;
        // An event of another size is a splice of two events around a lost datagram.
        const auto seq = event->size() == event_size ? check_event(*event, filler) : std::nullopt;
        // Numbers at or past sent count as corrupt before seen is indexed, which keeps the index
        // in range.
        if (!seq || *seq >= sent) {
          ++verdict.corrupt;
        } else if (seen[*seq]) {
          ++verdict.duplicated;
        } else {
          seen[*seq] = true;
          ++verdict.intact;
        }
      }
    }
  }
  // Each sequence number is counted intact at most once, so intact never exceeds sent; for
  // example, sent 100 and intact 97 give missing 3, whatever the duplicates.
  verdict.missing = sent - verdict.intact;
  return verdict;
}

}  // namespace pipeline_load
