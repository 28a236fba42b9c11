#include "web_api/acquisition_details.hpp"

#include <boost/asio/this_coro.hpp>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "runtime/run_blocking.hpp"
#include "runtime/task_handle.hpp"
#include "velloc/acquisition/util.hpp"
#include "web_api/named_acquisition.hpp"

namespace kestrova_srv::web_api::acquisition {
namespace {

namespace asio = boost::asio;
using models::AcquisitionDetails;
using velloc::acquisition::Acquisition;

bool selected(const std::optional<std::uint64_t>& flag) { return flag.value_or(0) != 0; }

// A detail that could not be read: for want of descriptors or memory, or otherwise.
common::Err<RequestError> unreadable(const velloc::AcquisitionError& error) {
  if (error.kind == velloc::AcquisitionError::Kind::OutOfResources)
    return common::Err{RequestError::ResourcesExhausted};
  return common::Err{RequestError::Unknown};
}

// In the fixed order path, metadata, len, chunk_count, total_size; the first
// detail that cannot be read ends it.
Outcome<AcquisitionDetails> read_details(const Acquisition& acq, const AcquisitionDetailsSelector& selector) {
  AcquisitionDetails found;
  if (selected(selector.path)) {
    const std::string& text = acq.path().native();
    if (!common::is_utf8(text)) return common::Err{RequestError::Unknown};
    found.path = text;
  }
  if (selected(selector.metadata)) {
    auto text = acq.metadata_str();
    if (!text.ok()) return unreadable(text.error());
    found.metadata = std::move(text).value();
  }
  if (selected(selector.len)) {
    auto len = acq.len();
    if (!len.ok()) return unreadable(len.error());
    found.len = *len;
  }
  if (selected(selector.chunk_count)) found.chunk_count = acq.chunk_count();
  if (selected(selector.total_size)) {
    auto size = acq.total_size();
    if (!size.ok()) return unreadable(size.error());
    found.total_size = *size;
  }
  return found;
}

// The details of the acquisition that `name` opened as `acq`. A DELETE takes
// an acquisition's metadata first: a detail that could not be read because the
// acquisition went meanwhile answers it as gone, as a moment later.
Outcome<AcquisitionDetails> read_named_details(const std::shared_ptr<const velloc::acquisition::RootDir>& root,
                                               std::string_view name, const Acquisition& acq,
                                               const AcquisitionDetailsSelector& selector) {
  auto found = read_details(acq, selector);
  if (found.ok() || found.error() != RequestError::Unknown) return found;
  auto again = open_named(root, name);
  if (!again.ok() && again.error() == RequestError::NoSuchAcquisition) return common::Err{again.error()};
  return found;
}

// The details of the root's entry `name`, when it is an acquisition that GET
// "/acq/show" would open by that name (an entry that is a link, or no
// acquisition, is left out: nothing).
using EntryDetails = Outcome<std::optional<AcquisitionDetails>>;

EntryDetails details_of_entry(const std::shared_ptr<const velloc::acquisition::RootDir>& root, const std::string& name,
                              const AcquisitionDetailsSelector& selector) {
  auto opened = Acquisition::open_below(root, name);
  if (!opened.ok()) {
    if (opened.error().kind == velloc::AcquisitionError::Kind::OutOfResources)
      return common::Err{RequestError::ResourcesExhausted};
    return std::optional<AcquisitionDetails>{};
  }
  auto found = read_named_details(root, name, *opened, selector);
  if (!found.ok() && found.error() == RequestError::NoSuchAcquisition) return std::optional<AcquisitionDetails>{};
  if (!found.ok()) return common::Err{found.error()};
  return std::optional<AcquisitionDetails>{std::move(found).value()};
}

// One entry of GET "/acq/show-all" whose details are being read by a task of
// its own. The slot stays empty when the task ends without a result.
struct Pending {
  using Slot = std::optional<EntryDetails>;

  std::string name;
  std::shared_ptr<Slot> slot;
  runtime::TaskHandle task;
};

// What GET "/acq/show-all" took for the acquisitions it holds open: every task
// shares it, so it goes back only once the last one has ended, also when the
// request ended before them.
using SharedHold = std::shared_ptr<const http::DescriptorHold>;

asio::awaitable<void> details_into(std::shared_ptr<const velloc::acquisition::RootDir> root, std::string name,
                                   AcquisitionDetailsSelector selector, std::shared_ptr<Pending::Slot> slot,
                                   SharedHold descriptors) {
  auto job = [root = std::move(root), name = std::move(name), selector] {
    return details_of_entry(root, name, selector);
  };
  auto found = co_await runtime::run_blocking(std::move(job));
  slot->emplace(std::move(found));
  (void)descriptors;  // held by the task's frame until here
}

Pending start_details(const asio::any_io_executor& executor, std::shared_ptr<const velloc::acquisition::RootDir> root,
                      std::string name, const AcquisitionDetailsSelector& selector, const SharedHold& descriptors) {
  auto slot = std::make_shared<Pending::Slot>();
  auto task = runtime::spawn_task(executor, details_into(std::move(root), name, selector, slot, descriptors),
                                  "acquisition details");
  return Pending{std::move(name), std::move(slot), std::move(task)};
}

// Waits for the task and files its details under the acquisition's name.
asio::awaitable<common::Status<RequestError>> collect(const Pending& pending, models::AllAcquisitionDetails& all) {
  co_await pending.task.join();
  if (!pending.slot->has_value()) co_return common::Err{RequestError::Unknown};
  EntryDetails& found = **pending.slot;
  if (!found.ok()) co_return common::Err{found.error()};
  if (*found) all.details.insert_or_assign(pending.name, std::move(**found));
  co_return common::Status<RequestError>{};
}

}  // namespace

AcquisitionDetailsSelector selector_of(const models::AcquisitionShowParams& query) {
  return {query.path, query.metadata, query.len, query.chunk_count, query.total_size};
}

asio::awaitable<Outcome<AcquisitionDetails>> show(ServerState state, Query<models::AcquisitionShowParams> query) {
  const auto descriptors = co_await state.descriptors().claim(velloc::acquisition::kOperationDescriptors);
  if (!descriptors) co_return common::Err{RequestError::ResourcesExhausted};
  auto opened = open_named(state.root_dir(), query->name);
  if (!opened.ok()) co_return common::Err{opened.error()};
  const auto selector = selector_of(*query);
  auto job = [root = state.root_dir(), name = std::move(query->name), acq = std::move(opened).value(), selector] {
    return read_named_details(root, name, acq, selector);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

// Every entry of the root is opened and its details read by a task of its
// own, at most kDetailsInFlight at once (so as many acquisitions are held open
// at most), and taken in listing order. On a failure the tasks still running
// finish on their own and their results are dropped.
asio::awaitable<Outcome<models::AllAcquisitionDetails>> show_all(ServerState state,
                                                                 Query<models::AcquisitionShowAllParams> query) {
  const AcquisitionDetailsSelector& selector = *query;
  // Listing the root first holds two: fewer than the details of one acquisition.
  auto taken = co_await state.descriptors().claim(kDetailsInFlight * velloc::acquisition::kOperationDescriptors);
  if (!taken) co_return common::Err{RequestError::ResourcesExhausted};
  const SharedHold descriptors = std::make_shared<const http::DescriptorHold>(std::move(*taken));
  auto listing = [root = state.root_dir()] { return velloc::acquisition::util::root_entry_names(*root); };
  auto names = co_await runtime::run_blocking(std::move(listing));
  if (!names.ok()) {
    if (names.error().kind == velloc::AcquisitionError::Kind::OutOfResources)
      co_return common::Err{RequestError::ResourcesExhausted};
    co_return models::AllAcquisitionDetails{};  // a root that cannot be read holds nothing
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  models::AllAcquisitionDetails all;
  std::deque<Pending> in_flight;
  for (std::string& name : *names) {
    if (!common::is_utf8(name)) continue;  // a directory name that is not text cannot key the reply
    if (in_flight.size() == kDetailsInFlight) {
      auto taken = co_await collect(in_flight.front(), all);
      if (!taken.ok()) co_return common::Err{taken.error()};
      in_flight.pop_front();
    }
    in_flight.push_back(start_details(executor, state.root_dir(), std::move(name), selector, descriptors));
  }
  for (; !in_flight.empty(); in_flight.pop_front()) {
    auto taken = co_await collect(in_flight.front(), all);
    if (!taken.ok()) co_return common::Err{taken.error()};
  }
  co_return all;
}

}  // namespace kestrova_srv::web_api::acquisition
