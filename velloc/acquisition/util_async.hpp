// The acquisition listing on the asynchronous runtime: the runtime's own
// threads wait while the file-system work runs on a pool for blocking work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <filesystem>
#include <vector>

#include "velloc/acquisition/acquisition.hpp"

namespace velloc::acquisition::util {

inline constexpr std::size_t kListingBatch = 20;

// The same list as `list_acquisitions`, in the same order. The directory is read
// on `blocking`; its entries are then tested in batches of `kListingBatch` paths,
// one task per batch on `blocking`, awaited in order.
// A batch whose task fails contributes nothing; the listing itself never fails.
boost::asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(std::filesystem::path directory,
                                                                         boost::asio::any_io_executor blocking);

// `paths` cut, in order, into runs of `kListingBatch` (the last holds the rest).
std::vector<std::vector<std::filesystem::path>> listing_batches(std::vector<std::filesystem::path> paths);

}  // namespace velloc::acquisition::util
