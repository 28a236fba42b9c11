// The acquisition listing on the asynchronous runtime: the runtime's own
// threads wait while the file-system work runs on a pool for blocking work.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "velloc/acquisition/acquisition.hpp"

namespace velloc::acquisition::util {

inline constexpr std::size_t kListingBatch = 20;
// What `list_below_async` holds open at once, at most (beside the root's own
// descriptor): the root found again and opened for reading its entries, or
// an entry being tested and its metadata entry.
inline constexpr std::size_t kListingDescriptors = 2;

// The same list as `list_acquisitions`, in the same order. The directory is read
// on `blocking`; its entries are then tested in batches of `kListingBatch` paths,
// one task per batch on `blocking`, awaited in order.
// A batch whose task fails contributes nothing; the listing itself never fails.
boost::asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(std::filesystem::path directory,
                                                                         boost::asio::any_io_executor blocking);

// The names of the acquisitions directly below `root` that `Acquisition::open_below`
// opens, in the root's order, as `acquisition_names` gives them: the root's
// entries are read on `blocking`, then tested in batches of `kListingBatch`,
// one task per batch on `blocking`, awaited in order. `OutOfResources` when the
// root or an entry could not be opened for want of descriptors or memory; a
// root that cannot be read lists nothing.
boost::asio::awaitable<common::Result<std::vector<std::string>, AcquisitionError>> list_below_async(
    std::shared_ptr<const RootDir> root, boost::asio::any_io_executor blocking);

// `items` cut, in order, into runs of `kListingBatch` (the last holds the rest).
template <class T>
std::vector<std::vector<T>> listing_batches(std::vector<T> items) {
  std::vector<std::vector<T>> batches;
  for (std::size_t start = 0; start < items.size(); start += kListingBatch) {
    const std::size_t end = std::min(items.size(), start + kListingBatch);
    batches.emplace_back(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(start)),
                         std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return batches;
}

}  // namespace velloc::acquisition::util
