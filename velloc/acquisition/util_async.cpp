/*
 * Runs the blocking listings of util on the `blocking` executor for a coroutine: the entries are
 * read in one task, then tested or opened batch by batch as `listing_batches` splits them, each
 * batch its own task awaited in turn, so results keep the directory's order. A task that throws
 * hands back a default result beside its exception, which these coroutines treat as nothing found.
 * Of the root listing's errors only `OutOfResources` reaches the caller.
 */
#include "velloc/acquisition/util_async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <iterator>
#include <optional>

#include "velloc/acquisition/util.hpp"

namespace velloc::acquisition::util {
namespace {

namespace asio = boost::asio;
using Paths = std::vector<std::filesystem::path>;

asio::awaitable<Paths> read_entries(std::filesystem::path directory) { co_return entry_paths(directory); }

asio::awaitable<std::vector<Acquisition>> open_batch(Paths paths) { co_return open_acquisitions(paths); }

using Names = std::vector<std::string>;
using Listed = common::Result<Names, AcquisitionError>;

// What a task on the pool hands back (its result must have a default).
struct Found {
  Names names;
  // Set only with `names` empty: a failed read or test keeps no names.
  std::optional<AcquisitionError> error;
};

asio::awaitable<Found> read_names(std::shared_ptr<const RootDir> root) {
  auto names = root_entry_names(*root);
  if (!names.ok()) co_return Found{{}, std::move(names).error()};
  co_return Found{std::move(names).value(), std::nullopt};
}

// The names of the batch that are acquisitions below the root.
asio::awaitable<Found> test_batch(std::shared_ptr<const RootDir> root, Names names) {
  Found found;
  for (std::string& name : names) {
    auto is = is_acquisition_below(root, name);
    // `is_acquisition_below` fails only for want of resources; that ends the batch and drops the
    // names it had found.
    if (!is.ok()) co_return Found{{}, std::move(is).error()};
    if (*is) found.names.push_back(std::move(name));
  }
  co_return found;
}

bool out_of_resources(const Found& found) {
  return found.error && found.error->kind == AcquisitionError::Kind::OutOfResources;
}

}  // namespace

asio::awaitable<Listed> list_below_async(std::shared_ptr<const RootDir> root, asio::any_io_executor blocking) {
  auto [read_error, entries] = co_await asio::co_spawn(blocking, read_names(root), asio::as_tuple(asio::use_awaitable));
  // Checked first: a thrown task leaves `entries` default, with no error, so nothing is lost by
  // this order.
  if (out_of_resources(entries)) co_return common::Err{*entries.error};
  // Any other failure to read the root lists nothing rather than failing.
  if (read_error || entries.error) co_return Names{};
  Names found;
  for (Names& batch : listing_batches(std::move(entries.names))) {
    auto [error, tested] =
        co_await asio::co_spawn(blocking, test_batch(root, std::move(batch)), asio::as_tuple(asio::use_awaitable));
    // A batch whose task threw is passed over; the other batches still count.
    if (error) continue;
    // Out of resources in any batch ends the whole listing with that error.
    if (tested.error) co_return common::Err{*tested.error};
    found.insert(found.end(), std::make_move_iterator(tested.names.begin()),
                 std::make_move_iterator(tested.names.end()));
  }
  co_return found;
}

asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(std::filesystem::path directory,
                                                                  asio::any_io_executor blocking) {
  auto [read_error, paths] =
      co_await asio::co_spawn(blocking, read_entries(std::move(directory)), asio::as_tuple(asio::use_awaitable));
  // An unreadable directory already gives no paths, so no batch is started.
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
