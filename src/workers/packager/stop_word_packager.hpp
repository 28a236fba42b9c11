// The buffer of the default loop: raw chunks go in, each pass cuts out every
// package that the bytes received so far complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "logging/logging.hpp"
#include "velloc/acquisition/chunk.hpp"
#include "workers/packager/packager_config.hpp"
#include "workers/packager/packages.hpp"

namespace kestrova_srv::workers::packager {

// No package longer than a chunk can be stored.
inline constexpr std::size_t kDefaultPackageCapacity = velloc::acquisition::chunk::kDefaultCapacity;

// Owned by one loop; not shared between threads.
class StopWordPackager {
 public:
  // `span` is the loop's span, for the WARN of a dropped buffer.
  explicit StopWordPackager(PackagerConfig config, std::size_t capacity = kDefaultPackageCapacity,
                            logging::Span span = {});

  // Appends the bytes of one raw chunk.
  void append(std::span<const std::uint8_t> chunk);

  // One pass over the buffer: every package it completes, cut out and removed.
  // The bytes after the last stop word stay and begin the next package. When
  // they exceed the capacity they are dropped with a WARN: that package could
  // never be stored, and keeping it would grow the buffer without limit.
  Packages cut();
  // The same pass, its packages appended to `out`'s lists. With two non-empty
  // stop words, cutting after each chunk gives the same packages as one cut
  // after many chunks.
  void cut_into(Packages& out);
  // The same pass, its answers appended to `answers` and its events to `events`.
  void cut_into(std::vector<Package>& answers, EventBatch& events);

  bool empty() const { return head_ == buffer_.size(); }
  // Bytes buffered and not yet cut.
  std::size_t size() const { return buffer_.size() - head_; }
  const PackagerConfig& config() const { return config_; }

 private:
  std::span<const std::uint8_t> live() const { return {buffer_.data() + head_, size()}; }
  // Locates the packages of the live bytes, hands them to `append`, then drops them.
  template <class Append>
  void cut_with(const Append& append);
  void drop_overlong();

  PackagerConfig config_;
  std::size_t capacity_;
  logging::Span span_;
  // Cut packages leave from the front by moving head_; the dead front is
  // reclaimed on a later append, once it is at least as long as what is live, so
  // each byte is moved a bounded number of times.
  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;
  // The live length right after the previous cut.
  std::size_t start_index_ = 0;
  PackageLocations locations_;
};

}  // namespace kestrova_srv::workers::packager
