#include "velloc/acquisition/event_reads.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "velloc/acquisition/chunk_counts.hpp"

namespace velloc::acquisition {

using chunk::ReadChunkFile;
using chunk::io::Waiting;
using detail::DirectoryState;
using Pair = std::shared_ptr<const ReadChunkFile>;

namespace {

// Acquisitions kept at once, and counts of others (beyond, every one is learnt afresh).
constexpr std::size_t kKnownLimit = 64;
constexpr std::size_t kCountsLimit = 64;

}  // namespace

// What a read learnt of one acquisition, as its directory was in `state`.
struct detail::KnownAcquisition {
  std::weak_ptr<const RootDir> root;
  std::filesystem::path relative;  // the name as written, below the root
  DirectoryState state;
  // Events in chunks 0..n of the chunks that can no longer change, n = 0, 1, ...
  std::vector<std::uint64_t> sealed_ends;
  // The pairs 0..size-1 that opened; the walk of the chunks ends there. The
  // ones held open are set. Guarded by the mutex of EventReads.
  std::vector<Pair> pairs;
  // Whether it is still in the map: pairs opened for a dropped one are not held.
  bool kept = true;

  bool of(const std::shared_ptr<const RootDir>& other) const {
    return !root.owner_before(other) && !other.owner_before(root);
  }
};

namespace {

// The metadata file is there as an entry of the directory itself, not a link
// whose target could go without the directory changing.
bool has_own_metadata(int directory) {
  const chunk::io::Fd metadata =
      open_beneath(directory, kMetadataFileName.data(), O_PATH | O_NOFOLLOW, 0, RESOLVE_NO_SYMLINKS);
  struct stat st {};
  return metadata.valid() && ::fstat(metadata.get(), &st) == 0 && !S_ISLNK(st.st_mode);
}

// The acquisition held as `directory` (found as `relative` below the root) as
// it is now, when its directory has been quiet for `settle_time` and holds
// nothing that could change behind its state: its metadata and every chunk file
// are entries of their own, regular files, and the walk of the chunks ends at a
// missing pair. Nothing otherwise.
std::shared_ptr<detail::KnownAcquisition> learn(const std::shared_ptr<const RootDir>& root,
                                                const std::filesystem::path& relative, const Directory& directory,
                                                std::chrono::nanoseconds settle_time) {
  const std::optional<DirectoryState> state = detail::directory_state(directory.fd());
  if (!state || !detail::quiet_since(*state, settle_time) || !has_own_metadata(directory.fd())) return nullptr;

  // Two pairs open at a time at most, whatever the number of chunks: the
  // descriptors come from what the store's writers need as well.
  std::vector<std::uint64_t> ends;
  std::uint64_t total = 0;
  bool sealing = true;
  std::size_t chunks = 0;
  std::optional<ReadChunkFile> previous;
  for (;; ++chunks) {
    auto opened = ReadChunkFile::open_own(directory.fd(), chunks, Waiting::Allowed);
    if (!opened.ok() && opened.error() == ENOENT) break;
    if (!opened.ok()) return nullptr;
    if (previous && sealing) {
      const auto count = detail::closed_chunk_count(directory, chunks - 1, *previous);
      sealing = count.has_value();
      if (sealing) ends.push_back(total += *count);
    }
    previous = std::move(opened).value();
  }
  if (detail::directory_state(directory.fd()) != state) return nullptr;

  auto known = std::make_shared<detail::KnownAcquisition>();
  known->root = root;
  known->relative = relative;
  known->state = *state;
  known->sealed_ends = std::move(ends);
  known->pairs.resize(chunks);
  return known;
}

}  // namespace

std::string_view display(EventReadError error) {
  switch (error) {
    case EventReadError::NoSuchAcquisition:
      return "no acquisition with the given name";
    case EventReadError::Unreadable:
      return "event index out of bounds";
    case EventReadError::WouldWait:
      return "the read would wait";
    case EventReadError::OutOfResources:
      return "out of file descriptors or memory";
  }
  return "unknown";
}

EventReads::EventReads(std::chrono::nanoseconds settle_time) : settle_time_(settle_time) {}
EventReads::~EventReads() = default;

common::Status<EventReadError> EventReads::read(const std::shared_ptr<const RootDir>& root, std::string_view name,
                                                std::uint64_t index, chunk::EventOut& out, Waiting waiting) {
  if (auto known = read_known(root, name, index, out, waiting)) return std::move(*known);
  if (waiting == Waiting::Refused) return common::Err{EventReadError::WouldWait};
  return read_afresh(root, name, index, out);
}

std::optional<common::Status<EventReadError>> EventReads::read_known(const std::shared_ptr<const RootDir>& root,
                                                                     std::string_view name, std::uint64_t index,
                                                                     chunk::EventOut& out, Waiting waiting) {
  Found found = find(root, name, index);
  if (found.known == nullptr) return std::nullopt;
  Known& known = *found.known;
  const chunk::io::Fd directory = waiting == Waiting::Refused
                                      ? root->open_cached(known.relative.c_str(), O_PATH | O_DIRECTORY)
                                      : root->open(known.relative, O_PATH | O_DIRECTORY);
  if (!directory.valid()) {
    if (waiting == Waiting::Refused && errno == EAGAIN) return common::Err{EventReadError::WouldWait};
    if (short_of_resources(errno)) return common::Err{EventReadError::OutOfResources};
    // Removed or moved away: what is held for it would keep its space taken.
    forget(name, found.known);
    return std::nullopt;
  }
  if (detail::directory_state(directory.get()) != known.state) {
    forget(name, found.known);
    return std::nullopt;
  }

  if (!found.at) {
    // The chunks after the sealed ones may still grow: their counts are asked for now.
    std::uint64_t before = known.sealed_ends.empty() ? 0 : known.sealed_ends.back();
    for (std::size_t chunk = known.sealed_ends.size(); chunk < known.pairs.size() && !found.at; ++chunk) {
      auto opened = pair(found.known, chunk, directory.get(), waiting);
      if (!opened.ok()) return common::Err{opened.error()};
      const auto count = (*opened)->len();
      if (!count.ok()) return common::Err{EventReadError::Unreadable};
      if (index - before < *count) {
        found.at = std::pair{chunk, index - before};
        found.pair = std::move(opened).value();
      }
      before += *count;
    }
    if (!found.at) return common::Err{EventReadError::Unreadable};
  }
  if (found.pair == nullptr) {
    auto opened = pair(found.known, found.at->first, directory.get(), waiting);
    if (!opened.ok()) return common::Err{opened.error()};
    found.pair = std::move(opened).value();
  }
  switch (found.pair->read_into(found.at->second, out, waiting, kInMemoryBytes)) {
    case ReadChunkFile::Read::Done:
      return common::Status<EventReadError>{};
    case ReadChunkFile::Read::Unreadable:
      return common::Err{EventReadError::Unreadable};
    case ReadChunkFile::Read::WouldWait:
      return common::Err{EventReadError::WouldWait};
    case ReadChunkFile::Read::OutOfResources:
      return common::Err{EventReadError::OutOfResources};
  }
  return common::Err{EventReadError::Unreadable};
}

common::Status<EventReadError> EventReads::read_afresh(const std::shared_ptr<const RootDir>& root,
                                                       std::string_view name, std::uint64_t index,
                                                       chunk::EventOut& out) {
  const auto out_of_resources = [](const AcquisitionError& error) {
    return error.kind == AcquisitionError::Kind::OutOfResources;
  };
  auto opened = Acquisition::open_below(root, name, settle_time_);
  if (!opened.ok()) {
    if (out_of_resources(opened.error())) return common::Err{EventReadError::OutOfResources};
    return common::Err{EventReadError::NoSuchAcquisition};
  }
  // The name is resolved once: what is learnt and what is read are of the directory it designated then.
  Acquisition acquisition = std::move(opened).value();
  const auto directory = acquisition.location().directory();
  if (directory.ok()) keep(name, learn(root, acquisition.location().path(), *directory, settle_time_));
  acquisition.keep_counts_in(counts_of(name));
  auto read = acquisition.read_into(index, out, kInMemoryBytes);
  if (!read.ok()) {
    if (out_of_resources(read.error())) return common::Err{EventReadError::OutOfResources};
    return common::Err{EventReadError::Unreadable};
  }
  return {};
}

EventReads::Found EventReads::find(const std::shared_ptr<const RootDir>& root, std::string_view name,
                                   std::uint64_t index) {
  std::lock_guard lock(mutex_);
  const auto known = known_.find(name);
  if (known == known_.end() || !known->second->of(root)) return {};
  Found found{known->second, detail::locate(known->second->sealed_ends, index), nullptr};
  if (found.at) found.pair = found.known->pairs[found.at->first];
  return found;
}

common::Result<Pair, EventReadError> EventReads::pair(const std::shared_ptr<Known>& known, std::size_t chunk,
                                                      int directory, Waiting waiting) {
  {
    std::lock_guard lock(mutex_);
    if (known->pairs[chunk] != nullptr) return known->pairs[chunk];
  }
  auto opened = ReadChunkFile::open_own(directory, chunk, waiting);
  if (!opened.ok()) {
    if (opened.error() == EAGAIN && waiting == Waiting::Refused) return common::Err{EventReadError::WouldWait};
    if (short_of_resources(opened.error())) return common::Err{EventReadError::OutOfResources};
    return common::Err{EventReadError::Unreadable};
  }
  auto fresh = std::make_shared<const ReadChunkFile>(std::move(opened).value());
  std::lock_guard lock(mutex_);
  if (known->pairs[chunk] != nullptr) return known->pairs[chunk];
  if (known->kept) hold(known, chunk, fresh);
  return fresh;
}

void EventReads::hold(const std::shared_ptr<Known>& known, std::size_t chunk, Pair pair) {
  Held& slot = held_[next_held_];
  next_held_ = (next_held_ + 1) % held_.size();
  if (const auto earlier = slot.known.lock()) earlier->pairs[slot.chunk].reset();
  slot = Held{known, chunk};
  known->pairs[chunk] = std::move(pair);
}

void EventReads::keep(std::string_view name, std::shared_ptr<Known> known) {
  std::lock_guard lock(mutex_);
  const auto found = known_.find(name);
  if (found != known_.end()) {
    drop(*found->second);
    known_.erase(found);
  }
  if (known == nullptr) return;
  if (known_.size() >= kKnownLimit) {
    for (auto& [_, other] : known_) drop(*other);
    known_.clear();
  }
  known_.emplace(std::string(name), std::move(known));
}

// The pairs close here unless a read in flight holds them: it finishes on its
// own and closes them then, and opens none to hold for a dropped one.
void EventReads::drop(Known& known) {
  known.kept = false;
  for (Pair& pair : known.pairs) pair.reset();
}

void EventReads::forget(std::string_view name, const std::shared_ptr<Known>& known) {
  std::lock_guard lock(mutex_);
  const auto found = known_.find(name);
  if (found == known_.end() || found->second != known) return;  // learnt afresh meanwhile
  drop(*known);
  known_.erase(found);
}

void EventReads::forget_gone(const std::shared_ptr<const RootDir>& root) {
  std::vector<std::pair<std::string, std::shared_ptr<Known>>> kept;
  {
    std::lock_guard lock(mutex_);
    kept.reserve(known_.size());
    for (const auto& [name, known] : known_) {
      if (known->of(root)) kept.emplace_back(name, known);
    }
  }
  // Looked at without the lock: reads go on meanwhile. What cannot be looked
  // at, for want of descriptors too, is let go of as well: it is learnt again.
  for (const auto& [name, known] : kept) {
    const chunk::io::Fd directory = root->open(known->relative, O_PATH | O_DIRECTORY);
    if (directory.valid() && detail::directory_state(directory.get()) == known->state) continue;
    forget(name, known);
  }
}

std::shared_ptr<detail::ChunkCounts> EventReads::counts_of(std::string_view name) {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(name);
  if (found != counts_.end()) return found->second;
  if (counts_.size() >= kCountsLimit) counts_.clear();
  return counts_.emplace(std::string(name), std::make_shared<detail::ChunkCounts>(settle_time_)).first->second;
}

}  // namespace velloc::acquisition
