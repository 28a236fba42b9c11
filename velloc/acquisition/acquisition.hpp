// An acquisition is one directory: "metadata.yml", numbered chunk pairs with the
// events, and up to four misc-data items. `Acquisition` is a handle on it that
// reads the directory afresh on every operation, so any number of handles in
// any thread or process can look at one acquisition while the storage worker
// appends to it. No operation takes a lock or keeps a file open beyond itself.
//
// A handle opened with a path finds the directory by that path once per
// operation, and every file of the operation is opened in the directory found:
// a rename meanwhile gives the answer of the directory before it or of the one
// after it, never a mix. Paths are taken as given (not made absolute).
//
// Names that arrive from outside the process are opened with `open_below`:
// such a handle holds the directory that the name designated below the root
// when it was opened, and works below that directory's descriptor alone.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "logging/logging.hpp"
#include "velloc/acquisition/chunk.hpp"
#include "velloc/acquisition/file_io.hpp"
#include "velloc/acquisition/location.hpp"
#include "velloc/acquisition/metadata.hpp"
#include "velloc/acquisition/tree_walk.hpp"
#include "velloc/error.hpp"

namespace velloc::acquisition {

inline constexpr std::string_view kMetadataFileName = "metadata.yml";

// Whether the store itself uses `name` in an acquisition's directory: a chunk
// file, "metadata.yml", a misc-data item, or the temporary file that one of
// them is written to.
bool is_store_name(std::string_view name);
// Whether `name` in `parent` is the store's: `parent` is an acquisition and
// `name` one of its store names, or `name` is "metadata.yml", which would make
// any parent an acquisition. No acquisition is made or moved there: a
// directory at the name of the next chunk would stop the writer, at that of an
// item its uploads.
bool taken_by_store(const Directory& parent, std::string_view name);

// What one operation of a handle holds open at once, at most: the
// acquisition's directory and, beside it, two chunk pairs and a chunk's ".bin"
// looked at on its own (counting or finding events), or the directories of the
// walk that sizes it. Opening a handle below a root holds fewer: the directory
// and its metadata entry.
inline constexpr std::size_t kOperationDescriptors = 1 + std::max<std::size_t>(5, kWalkDescriptors);

// How long an acquisition's directory must have stayed unchanged before the
// event counts of its closed chunks are kept for later reads (see
// chunk_counts.hpp): a writer that has just created the next chunk may still
// be closing the previous one, and change times are coarse.
inline constexpr std::chrono::milliseconds kSettleTime{1000};

// A stored item; its text is both its file name in the directory and its name on
// the HTTP interface.
class MiscDataKind {
 public:
  enum Value : std::uint8_t {
    ReadoutMetadata = 0,
    PedestalsCalibration = 1,
    TimingCalibration = 2,
    AdcToMvCalibration = 3,
  };

  constexpr MiscDataKind(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // Exact match only: no case folding, no trimming.
  static common::Result<MiscDataKind, MetadataError> from_str(std::string_view text);
  std::string_view to_string() const;

 private:
  Value value_;
};

class MiscData {
 public:
  MiscData(std::vector<std::uint8_t> data, MiscDataKind kind) : kind_(kind), data_(std::move(data)) {}

  MiscDataKind kind() const { return kind_; }
  const std::vector<std::uint8_t>& data() const { return data_; }
  std::vector<std::uint8_t> into_data() && { return std::move(data_); }

 private:
  MiscDataKind kind_;
  std::vector<std::uint8_t> data_;
};

// Why a handle's path gives no name.
enum class NameError : std::uint8_t {
  NoFinalComponent,  // "/", "..", "foo/.."
  NotUtf8,
};
std::string_view display(NameError error);

namespace detail {
class ChunkCounts;
}

// The chunk readers of chunks 0, 1, 2, ... in order, each opened when asked for;
// the walk ends at the first chunk whose pair does not open.
// The directory is found once, at the first call.
class ReadChunks {
 public:
  ReadChunks(Location root, std::size_t first_chunk = 0) : root_(std::move(root)), next_(first_chunk) {}

  std::optional<chunk::ReadChunkFile> next();
  // The number of the chunk the next call of `next` opens.
  std::size_t position() const { return next_; }

 private:
  Location root_;
  std::optional<Directory> directory_;
  std::size_t next_;
  bool ended_ = false;
};

class Acquisition {
 public:
  // The handle, when `root` passes `util::is_acquisition`. Nothing is read.
  // Its reads keep chunk counts once the directory has been quiet for `settle_time`.
  static common::Result<Acquisition, AcquisitionError> open(std::filesystem::path root,
                                                            std::chrono::nanoseconds settle_time = kSettleTime);
  // The acquisition that a client's `name` designates below `root` (the name
  // rules of `RootDir::lexically_below`; no link on the way, none in its
  // place), when it passes the acquisition test there. The handle holds that
  // directory: its files are opened below its descriptor, never through a link
  // that leaves it, wherever it is moved meanwhile. Its path is the root's path
  // joined with the name. `InvalidPath`, or `OutOfResources` when the
  // directory could not be opened for want of descriptors or memory. Its reads
  // keep chunk counts once the directory has been quiet for `settle_time`.
  static common::Result<Acquisition, AcquisitionError> open_below(const std::shared_ptr<const RootDir>& root,
                                                                  std::string_view name,
                                                                  std::chrono::nanoseconds settle_time = kSettleTime);
  // Makes the directory (one level) and its "metadata.yml"; `InvalidPath`
  // where the store takes the name (`taken_by_store`).
  static common::Result<Acquisition, AcquisitionError> create(std::filesystem::path root, const Metadata& metadata);
  // The same for the directory `relative` below `root` (lexically below it, as
  // `RootDir::lexically_below` gives), made in its parent found without a
  // link. A failure after the directory was made removes only what this made.
  // The handle holds the new directory. Its lines go through the limit of
  // lines that `origin` carries, if any.
  static common::Result<Acquisition, AcquisitionError> create_below(const RootDir& root,
                                                                    const std::filesystem::path& relative,
                                                                    const Metadata& metadata,
                                                                    const logging::Span& origin = {});

  const std::filesystem::path& path() const { return root_; }
  // Where its files are opened.
  const Location& location() const { return location_; }
  // The final component of the path, trailing separators and "." disregarded.
  common::Result<std::string, NameError> name() const;
  // The name for logs and listings: never fails; bytes that are not UTF-8 become
  // U+FFFD and a path without a final component shows the error's text.
  std::string display_name() const;

  common::Result<std::string, AcquisitionError> metadata_str() const;
  common::Result<Metadata, MetadataError> metadata() const;

  // The raw bytes of event `index`, counted over the whole acquisition from 0.
  // IndexOutOfBounds past the last event; InvalidPath when the files that
  // held it are gone: the directory or its metadata, or, for an event that
  // `len` of this handle or a copy counted in this directory, its chunk.
  common::Result<std::vector<std::uint8_t>, AcquisitionError> get(std::uint64_t index) const;
  // The same event as a server sends it (`ReadChunkFile::read_into`): read
  // into memory when at most `in_memory` bytes long, else left in its file.
  // As `get` for an event that is not there, IndexOutOfBounds for one that
  // cannot be read, OutOfResources when a descriptor could not be had.
  common::Status<AcquisitionError> read_into(std::uint64_t index, chunk::EventOut& out, std::size_t in_memory) const;
  common::Result<std::uint64_t, AcquisitionError> len() const;
  std::size_t chunk_count() const;
  ReadChunks iter_read_chunks() const { return ReadChunks(location_); }

  common::Result<MiscData, AcquisitionError> misc_data(MiscDataKind kind) const;
  // The same item as one string: for callers that pass the bytes on as a string
  // (an HTTP reply body), so that a large item is not held twice.
  common::Result<std::string, AcquisitionError> misc_data_bytes(MiscDataKind kind) const;
  // Replaces the item whole; a concurrent reader sees the old item or the new one.
  common::Status<AcquisitionError> set_misc_data(const MiscData& item) const;
  // As above, for bytes the caller already holds (an HTTP request body), without
  // copying them into a MiscData first.
  common::Status<AcquisitionError> set_misc_data(MiscDataKind kind, std::span<const std::uint8_t> bytes) const;
  // The item opened for reading a piece at a time, with its size when opened.
  common::Result<file_io::RegularFile, AcquisitionError> open_misc_data(MiscDataKind kind) const;
  // Begins replacing the item with bytes that arrive a piece at a time; the
  // item changes only when the replacement is committed.
  common::Result<file_io::Replacement, AcquisitionError> replace_misc_data(MiscDataKind kind) const;

  // The bytes of every file below the directory.
  common::Result<std::uint64_t, AcquisitionError> total_size() const;
  // Renames the directory to `destination`, which must not exist. The handle
  // follows; copies of it keep the old path.
  // The lines it logs lie in `span`.
  common::Status<AcquisitionError> move_to(std::filesystem::path destination, const logging::Span& span = {});
  // For a handle from `open_below` or `create_below` of `root`: renames the
  // directory it holds to `destination` below `root` (lexically below it), in
  // a parent found without a link, replacing nothing. `InvalidPath` when the
  // name no longer designates the directory held, or for a destination that
  // a creation would refuse too: its parent cannot be found without a link,
  // its name is too long or taken by the store (`taken_by_store`), or it lies
  // inside the directory moved. `AlreadyExists` when something is there;
  // `Unknown`, after an ERROR line, when the file system refuses otherwise.
  // Copies keep the old path.
  common::Status<AcquisitionError> move_below(const RootDir& root, const std::filesystem::path& destination,
                                              const logging::Span& span = {});

  // Reads keep the event counts of closed chunks in `counts` from now on, so
  // that handles opened afresh for one name learn from each other. Counts hold
  // only for the directory they were taken in, so any handles may share them.
  void keep_counts_in(std::shared_ptr<detail::ChunkCounts> counts) { counts_ = std::move(counts); }
  const std::shared_ptr<detail::ChunkCounts>& counts() const { return counts_; }

 private:
  explicit Acquisition(std::filesystem::path root, std::chrono::nanoseconds settle_time = kSettleTime);
  Acquisition(std::filesystem::path root, Location location, std::chrono::nanoseconds settle_time = kSettleTime);
  // What `read(reader, index within its chunk)` answers for the chunk that
  // holds event `index`.
  template <class T, class Read>
  common::Result<T, AcquisitionError> at_event(std::uint64_t index, Read read) const;

  std::filesystem::path root_;
  Location location_;
  // Event counts of chunks that can no longer change, shared by copies of the
  // handle, so that finding an event does not cost a look at every earlier chunk.
  std::shared_ptr<detail::ChunkCounts> counts_;
};

}  // namespace velloc::acquisition
