/*
 * Keeps, under one mutex, a shared and never-modified vector of running event totals for the
 * sealed chunks of a directory, keyed to the directory's fstat state. `view` drops the totals once
 * that state differs and reports whether the directory has been quiet for the settle time. `seal`
 * extends them only from a settled view taken under an unchanged state and vector, publishing a
 * new vector so views already handed out stay valid. `counted` and `was_counted` keep a separate
 * high-water mark per statx identity, and `closed_chunk_count` tells whether a chunk's ".bin" ends
 * exactly at its last indexed event.
 */
#include "velloc/acquisition/chunk_counts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <algorithm>
#include <array>

#include "velloc/acquisition/file_io.hpp"

namespace velloc::acquisition::detail {
namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Every reset and every failed view share this one pointer, so `seal`'s pointer comparison treats
// them as the same empty record.
const std::shared_ptr<const ChunkEnds>& no_ends() {
  static const auto empty = std::make_shared<const ChunkEnds>();
  return empty;
}

// The ".bin" length and the metadata sector length written in its header.
std::optional<std::pair<std::uint64_t, std::uint64_t>> bin_layout(const Directory& directory, std::size_t number) {
  auto file = file_io::open_regular(directory, chunk::bin_name(number));
  if (!file.ok()) return std::nullopt;
  std::array<std::uint8_t, chunk::MetadataSectorHeader::kSize> header{};
  // A ".bin" shorter than its header gives nothing rather than a partial read.
  if (file->size < header.size()) return std::nullopt;
  const std::int64_t got = chunk::io::pread_all(file->fd.get(), header.data(), header.size(), 0);
  if (got != static_cast<std::int64_t>(header.size())) return std::nullopt;
  const auto sector = chunk::MetadataSectorHeader::from_bytes(header);
  return std::pair{file->size, std::uint64_t{sector.metadata_sector_length}};
}

}  // namespace

std::optional<DirectoryState> directory_state(int directory) {
  struct stat st {};
  if (::fstat(directory, &st) != 0) return std::nullopt;
  return DirectoryState{st.st_dev, st.st_ino, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

std::optional<DirectoryIdentity> directory_identity(int directory) {
  struct statx st {};
  // With AT_EMPTY_PATH and an empty name, statx describes the descriptor itself. Without a birth
  // time, only device and inode tell directories apart.
  if (::statx(directory, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  const std::int64_t born = (st.stx_mask & STATX_BTIME) != 0
                                ? static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1'000'000'000 + st.stx_btime.tv_nsec
                                : 0;
  return DirectoryIdentity{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, born};
}

// A clock set back makes the directory look changed just now, which only delays sealing.
bool quiet_since(const DirectoryState& state, std::chrono::nanoseconds settle_time) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The later of the two times counts. With a settle time of 2 s, a change at 100 s and now at
  // 101.5 s, 1.5 s is short and the result is false.
  const std::int64_t last_change = std::max(state.modified_ns, state.changed_ns);
  return nanoseconds(now) - last_change >= settle_time.count();
}

// upper_bound finds the first total greater than `index`. For totals {3, 3, 10}, index 3 lands on
// position 2 with 3 before it, giving (2, 0) and skipping empty chunk 1. Index 10 is past the end
// and gives nothing.
std::optional<std::pair<std::size_t, std::uint64_t>> locate(const ChunkEnds& ends, std::uint64_t index) {
  const auto found = std::upper_bound(ends.begin(), ends.end(), index);
  if (found == ends.end()) return std::nullopt;
  const auto chunk = static_cast<std::size_t>(found - ends.begin());
  const std::uint64_t before = chunk == 0 ? 0 : ends[chunk - 1];
  return std::pair{chunk, index - before};
}

std::optional<std::pair<std::size_t, std::uint64_t>> ChunkCounts::View::locate(std::uint64_t index) const {
  return detail::locate(*ends, index);
}

ChunkCounts::ChunkCounts(std::chrono::nanoseconds settle_time) : settle_time_(settle_time), ends_(no_ends()) {}

ChunkCounts::View ChunkCounts::view(const Directory& directory) {
  const std::optional<DirectoryState> state = directory_state(directory.fd());
  // A directory that cannot be asked gets the empty, unsettled view, and the record is left as it
  // was.
  if (!state) return View{no_ends(), std::nullopt, false};
  const bool settled = quiet_since(*state, settle_time_);
  std::lock_guard lock(mutex_);
  // Any change in device, inode or times drops every sealed total. The new state is stored so
  // later seals can build on it.
  if (state_ != state) {
    state_ = state;
    ends_ = no_ends();
  }
  return View{ends_, state, settled};
}

void ChunkCounts::seal(const View& view, const std::vector<std::uint64_t>& counts) {
  if (counts.empty() || !view.settled) return;
  std::lock_guard lock(mutex_);
  // Comparing pointers catches another seal or a reset made after the view was taken.
  if (state_ != view.state || ends_ != view.ends) return;
  // Views held by other threads share the old vector, so a copy is extended and swapped in. Totals
  // {5, 12} with counts {4, 0} become {5, 12, 16, 16}.
  auto ends = std::make_shared<ChunkEnds>(*ends_);
  std::uint64_t total = view.events();
  for (std::uint64_t count : counts) {
    total += count;
    ends->push_back(total);
  }
  ends_ = std::move(ends);
}

void ChunkCounts::counted(const Directory& directory, std::uint64_t events) {
  const std::optional<DirectoryIdentity> identity = directory_identity(directory.fd());
  if (!identity) return;
  std::lock_guard lock(mutex_);
  // Another directory restarts the mark from zero.
  if (counted_in_ != identity) {
    counted_in_ = identity;
    counted_ = 0;
  }
  // A smaller count reported later never lowers the mark.
  counted_ = std::max(counted_, events);
}

bool ChunkCounts::was_counted(const Directory& directory, std::uint64_t index) {
  const std::optional<DirectoryIdentity> identity = directory_identity(directory.fd());
  std::lock_guard lock(mutex_);
  return identity && counted_in_ == identity && index < counted_;
}

std::optional<std::uint64_t> closed_chunk_count(const Directory& directory, std::size_t number,
                                                const chunk::ReadChunkFile& reader) {
  auto count = reader.len();
  if (!count.ok()) return std::nullopt;
  const auto layout = bin_layout(directory, number);
  if (!layout) return std::nullopt;
  const auto [bin_size, metadata_length] = *layout;
  // An empty chunk is closed when its ".bin" holds exactly the header and metadata: 8 + 100 = 108
  // bytes for 100 bytes of metadata.
  if (*count == 0) {
    if (bin_size != chunk::MetadataSectorHeader::kSize + metadata_length) return std::nullopt;
    return 0;
  }
  auto last = reader.entry(*count - 1);
  // Bytes past the last event, such as space extended to the capacity and not yet cut back, mean
  // the writer may still append.
  if (!last.ok() || last->end() != bin_size) return std::nullopt;
  return *count;
}

}  // namespace velloc::acquisition::detail
