// Single events read for a server that answers many such requests, most of
// them for a few acquisitions. Opening the acquisition and its chunk pair and
// finding the chunk afresh for every request costs more than the read itself,
// so what a read learns is kept for the next one: where the name leads, the
// event counts of the chunks, and the chunk pairs read last (kHeldPairs over
// all, whatever the number of reads and acquisitions).
//
// What is kept holds only while the acquisition's directory stays as it was
// when it was learnt (the same directory, no entry created, removed or renamed
// since), and is learnt only once the directory has been quiet for the settle
// time (kSettleTime unless the owner says otherwise; see chunk_counts.hpp).
// What no longer holds is let go of, with the chunk files held for it, by the
// next read of its name, or at once when the owner says directories changed
// (`forget_gone`): a removed acquisition's space is not kept taken.
// Every request still resolves the name below the root once, compares the
// directory's state, and reads below that directory's descriptor alone, so an
// acquisition removed, moved or changed answers exactly as a first look would,
// and a read racing a rename answers from the directory before it or the one
// after it, never from both; reads never go past what the index says is
// written.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/result.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk_io.hpp"
#include "velloc/acquisition/location.hpp"

namespace velloc::acquisition {

namespace detail {
struct KnownAcquisition;
class ChunkCounts;
}  // namespace detail

enum class EventReadError : std::uint8_t {
  NoSuchAcquisition,  // the name designates no acquisition below the root
  Unreadable,         // past the last event, or in a chunk that cannot be read
  WouldWait,          // waiting was refused: ask again where it is allowed
  OutOfResources,     // a file could not be opened for want of descriptors or memory
};
std::string_view display(EventReadError error);

class EventReads {
 public:
  // The chunk pairs held open between reads.
  static constexpr std::size_t kHeldPairs = 16;
  // The descriptors held open between reads, at most.
  static constexpr std::size_t kHeldDescriptors = 2 * kHeldPairs;
  // The descriptors one read holds open at once beyond those, at most: the
  // acquisition's directory, two chunk pairs, and a chunk's ".bin" looked at
  // on its own, or the ".bin" of an event left in its file. That last one
  // stays open after the read, with the event.
  static constexpr std::size_t kDescriptorsPerRead = 6;
  // An event up to this long is read into memory; a longer one is left in its
  // file, so that a read holds no more memory whatever length an entry claims.
  static constexpr std::size_t kInMemoryBytes = std::size_t{1} << 20;

  explicit EventReads(std::chrono::nanoseconds settle_time = kSettleTime);
  ~EventReads();
  EventReads(const EventReads&) = delete;
  EventReads& operator=(const EventReads&) = delete;

  // Event `index` of the acquisition that `name` designates below `root` into
  // `out`: the answer of `Acquisition::open_below` and then `get`, the bytes
  // of an event longer than kInMemoryBytes left in its file. With
  // Waiting::Refused nothing waits for the disk: a read that would, or that
  // needs more than what is kept, is WouldWait and nothing else is decided.
  common::Status<EventReadError> read(const std::shared_ptr<const RootDir>& root, std::string_view name,
                                      std::uint64_t index, chunk::EventOut& out, chunk::io::Waiting waiting);

  // Lets go of every acquisition kept below `root` whose name no longer leads
  // to its directory as it was learnt (removed, moved, changed): its chunk
  // files close at once, or when the last read in flight that holds them ends.
  // For the owner of the root after it removed or renamed a directory, so that
  // the space of what it removed is free when it is done. Touches the disk
  // (one look per acquisition kept); waits for no read.
  void forget_gone(const std::shared_ptr<const RootDir>& root);

 private:
  using Known = detail::KnownAcquisition;
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  template <class T>
  using ByName = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

  // Nothing when the name's acquisition is not kept, or no longer as kept.
  std::optional<common::Status<EventReadError>> read_known(const std::shared_ptr<const RootDir>& root,
                                                           std::string_view name, std::uint64_t index,
                                                           chunk::EventOut& out, chunk::io::Waiting waiting);
  common::Status<EventReadError> read_afresh(const std::shared_ptr<const RootDir>& root, std::string_view name,
                                             std::uint64_t index, chunk::EventOut& out);
  // What is kept of the name's acquisition, with where event `index` lies and
  // its pair when they are known already, all taken under one lock.
  struct Found {
    std::shared_ptr<Known> known;
    std::optional<std::pair<std::size_t, std::uint64_t>> at;  // chunk, index within
    std::shared_ptr<const chunk::ReadChunkFile> pair;
  };
  Found find(const std::shared_ptr<const RootDir>& root, std::string_view name, std::uint64_t index);
  // The open pair of chunk `chunk`, opened in `directory` when not yet held.
  common::Result<std::shared_ptr<const chunk::ReadChunkFile>, EventReadError> pair(const std::shared_ptr<Known>& known,
                                                                                   std::size_t chunk, int directory,
                                                                                   chunk::io::Waiting waiting);
  // Keeps `known` for the name in place of what was kept; nothing kept when null.
  void keep(std::string_view name, std::shared_ptr<Known> known);
  void drop(Known& known);  // with the mutex held
  // Drops what is kept for the name when it is still `known`.
  void forget(std::string_view name, const std::shared_ptr<Known>& known);
  void hold(const std::shared_ptr<Known>& known, std::size_t chunk,
            std::shared_ptr<const chunk::ReadChunkFile> pair);  // with the mutex held
  // Where the handles opened afresh for the name keep their chunk counts.
  std::shared_ptr<detail::ChunkCounts> counts_of(std::string_view name);

  const std::chrono::nanoseconds settle_time_;
  std::mutex mutex_;
  ByName<std::shared_ptr<Known>> known_;
  // The event counts of the chunks that can no longer change, of acquisitions
  // read lately but not kept (their directory is not quiet yet), so that a
  // read opens only the chunk that holds the event. Each read still opens its
  // directory afresh: no descriptor is held for them.
  ByName<std::shared_ptr<detail::ChunkCounts>> counts_;
  // The pairs held open: a pair newly held takes the place of the one held
  // longest, so the pairs that reads need now stay open, and no more than these.
  struct Held {
    std::weak_ptr<Known> known;
    std::size_t chunk = 0;
  };
  std::array<Held, kHeldPairs> held_;
  std::size_t next_held_ = 0;
};

}  // namespace velloc::acquisition
