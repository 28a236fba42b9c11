// Event counts of the chunks of one acquisition that can no longer change, so
// that finding event i does not cost a look at every chunk before it.
//
// A chunk is sealed once the chunk after it exists and its writer has closed it
// (the ".bin" ends exactly at its last indexed event). The storage worker never
// returns to a chunk once it has moved past it, so a sealed count stays right as
// long as no chunk file is created, removed or renamed. Every use first compares
// the directory's identity and change times with those the counts were taken
// under and drops them on any difference. Counts are only recorded while the
// directory has been quiet for the settle time (kSettleTime unless the owner
// of the counts says otherwise).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk.hpp"

namespace velloc::acquisition::detail {

struct DirectoryState {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const DirectoryState&) const = default;
};

// The state of the directory open as `directory`; nothing when it cannot be asked.
std::optional<DirectoryState> directory_state(int directory);

// One directory told apart from every other that was or will be on its file
// system: a directory made in the place of a removed one may get its inode
// number again, but not its birth time (0 where the file system keeps none).
struct DirectoryIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t born_ns = 0;
  bool operator==(const DirectoryIdentity&) const = default;
};
std::optional<DirectoryIdentity> directory_identity(int directory);
// Whether the directory has been quiet for `settle_time`: chunks seen in it
// now may be taken as they are until its state changes.
bool quiet_since(const DirectoryState& state, std::chrono::nanoseconds settle_time);

using ChunkEnds = std::vector<std::uint64_t>;  // entry n: events in chunks 0..n

// The chunk holding event `index` and the index within it, when it lies in
// the chunks that `ends` counts.
std::optional<std::pair<std::size_t, std::uint64_t>> locate(const ChunkEnds& ends, std::uint64_t index);

class ChunkCounts {
 public:
  struct View {
    std::shared_ptr<const ChunkEnds> ends;
    std::optional<DirectoryState> state;
    // Whether chunks seen now may be recorded as sealed.
    bool settled = false;

    std::size_t chunks() const { return ends->size(); }
    std::uint64_t events() const { return ends->empty() ? 0 : ends->back(); }
    // The chunk holding event `index` and the index within it, when it is a sealed chunk.
    std::optional<std::pair<std::size_t, std::uint64_t>> locate(std::uint64_t index) const;
  };

  explicit ChunkCounts(std::chrono::nanoseconds settle_time = kSettleTime);

  std::chrono::nanoseconds settle_time() const { return settle_time_; }

  // The sealed counts that hold for the directory as it is now.
  View view(const Directory& directory);
  // Records `counts` as the counts of the chunks that follow the sealed ones of
  // `view`, unless the directory or the record changed in between.
  void seal(const View& view, const std::vector<std::uint64_t>& counts);

  // Records that `events` events were counted stored in `directory`. Stored
  // events leave an acquisition only with its files: one of them that cannot
  // be found again later says that they are gone, not that it lies past the end.
  void counted(const Directory& directory, std::uint64_t events);
  // Whether event `index` was counted stored in `directory` as it is now.
  bool was_counted(const Directory& directory, std::uint64_t index);

 private:
  const std::chrono::nanoseconds settle_time_;
  std::mutex mutex_;
  std::optional<DirectoryState> state_;
  std::shared_ptr<const ChunkEnds> ends_;
  // The most events counted in one directory, the last one counted in.
  std::optional<DirectoryIdentity> counted_in_;
  std::uint64_t counted_ = 0;
};

// The final event count of chunk `number`, read through its open reader, when
// its writer has closed it; nothing while it may still grow.
std::optional<std::uint64_t> closed_chunk_count(const Directory& directory, std::size_t number,
                                                const chunk::ReadChunkFile& reader);

}  // namespace velloc::acquisition::detail
