#include "velloc/acquisition/util_async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <iterator>

#include "velloc/acquisition/util.hpp"

namespace velloc::acquisition::util {
namespace {

namespace asio = boost::asio;
using Paths = std::vector<std::filesystem::path>;

asio::awaitable<Paths> read_entries(std::filesystem::path directory) { co_return entry_paths(directory); }

asio::awaitable<std::vector<Acquisition>> open_batch(Paths paths) { co_return open_acquisitions(paths); }

}  // namespace

std::vector<Paths> listing_batches(Paths paths) {
  std::vector<Paths> batches;
  for (std::size_t start = 0; start < paths.size(); start += kListingBatch) {
    const std::size_t end = std::min(paths.size(), start + kListingBatch);
    batches.emplace_back(std::make_move_iterator(paths.begin() + static_cast<std::ptrdiff_t>(start)),
                         std::make_move_iterator(paths.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return batches;
}

asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(std::filesystem::path directory,
                                                                  asio::any_io_executor blocking) {
  auto [read_error, paths] =
      co_await asio::co_spawn(blocking, read_entries(std::move(directory)), asio::as_tuple(asio::use_awaitable));
  if (read_error || paths.empty()) co_return std::vector<Acquisition>{};

  // One job per batch, awaited in order. (The ranged parallel group of this
  // Boost version reads its operations after they may have completed.)
  std::vector<Acquisition> found;
  for (Paths& batch : listing_batches(std::move(paths))) {
    auto [error, opened] =
        co_await asio::co_spawn(blocking, open_batch(std::move(batch)), asio::as_tuple(asio::use_awaitable));
    if (error) continue;
    found.insert(found.end(), std::make_move_iterator(opened.begin()), std::make_move_iterator(opened.end()));
  }
  co_return found;
}

}  // namespace velloc::acquisition::util
