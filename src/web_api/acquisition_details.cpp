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

// In the fixed order path, metadata, len, chunk_count, total_size; the first
// detail that cannot be read ends it.
Outcome<AcquisitionDetails> read_details(const Acquisition& acq, const AcquisitionDetailsSelector& selector) {
  const common::Err unknown{RequestError::Unknown};
  AcquisitionDetails found;
  if (selected(selector.path)) {
    const std::string& text = acq.path().native();
    if (!common::is_utf8(text)) return unknown;
    found.path = text;
  }
  if (selected(selector.metadata)) {
    auto text = acq.metadata_str();
    if (!text.ok()) return unknown;
    found.metadata = std::move(text).value();
  }
  if (selected(selector.len)) {
    auto len = acq.len();
    if (!len.ok()) return unknown;
    found.len = *len;
  }
  if (selected(selector.chunk_count)) found.chunk_count = acq.chunk_count();
  if (selected(selector.total_size)) {
    auto size = acq.total_size();
    if (!size.ok()) return unknown;
    found.total_size = *size;
  }
  return found;
}

// One acquisition of GET "/acq/show-all" whose details are being read by a task
// of its own. The slot stays empty when the task ends without a result.
struct Pending {
  using Slot = std::optional<Outcome<AcquisitionDetails>>;

  std::string name;
  std::shared_ptr<Slot> slot;
  runtime::TaskHandle task;
};

asio::awaitable<void> details_into(Acquisition acq, AcquisitionDetailsSelector selector,
                                   std::shared_ptr<Pending::Slot> slot) {
  auto found = co_await details(std::move(acq), selector);
  slot->emplace(std::move(found));
}

Pending start_details(const asio::any_io_executor& executor, Acquisition acq, std::string name,
                      const AcquisitionDetailsSelector& selector) {
  auto slot = std::make_shared<Pending::Slot>();
  auto task = runtime::spawn_task(executor, details_into(std::move(acq), selector, slot), "acquisition details");
  return Pending{std::move(name), std::move(slot), std::move(task)};
}

// Waits for the task and files its details under the acquisition's name.
asio::awaitable<common::Status<RequestError>> collect(const Pending& pending, models::AllAcquisitionDetails& all) {
  co_await pending.task.join();
  if (!pending.slot->has_value()) co_return common::Err{RequestError::Unknown};
  Outcome<AcquisitionDetails>& found = **pending.slot;
  if (!found.ok()) co_return common::Err{found.error()};
  all.details.insert_or_assign(pending.name, std::move(found).value());
  co_return common::Status<RequestError>{};
}

// The acquisitions directly below the root that GET "/acq/show" would open by
// their names, in the directory's order: an entry that is a link leaving the
// root is left out, as show refuses it.
std::vector<Acquisition> acquisitions_below(const std::shared_ptr<const velloc::acquisition::RootDir>& root) {
  std::vector<Acquisition> found;
  for (const std::filesystem::path& entry : velloc::acquisition::util::entry_paths(root->path())) {
    auto opened = Acquisition::open_below(root, entry.filename().native());
    if (opened.ok()) found.push_back(std::move(opened).value());
  }
  return found;
}

}  // namespace

AcquisitionDetailsSelector selector_of(const models::AcquisitionShowParams& query) {
  return {query.path, query.metadata, query.len, query.chunk_count, query.total_size};
}

asio::awaitable<Outcome<AcquisitionDetails>> details(Acquisition acq, AcquisitionDetailsSelector selector) {
  auto job = [acq = std::move(acq), selector] { return read_details(acq, selector); };
  co_return co_await runtime::run_blocking(std::move(job));
}

asio::awaitable<Outcome<AcquisitionDetails>> show(ServerState state, Query<models::AcquisitionShowParams> query) {
  auto opened = open_named(state.root_dir(), query->name);
  if (!opened.ok()) co_return common::Err{opened.error()};
  Acquisition acq = std::move(opened).value();
  const auto selector = selector_of(*query);
  co_return co_await details(std::move(acq), selector);
}

// Every acquisition's details are read by a task of its own, at most
// kDetailsInFlight at once, and taken in listing order. On a failure the tasks
// still running finish on their own and their results are dropped.
asio::awaitable<Outcome<models::AllAcquisitionDetails>> show_all(ServerState state,
                                                                 Query<models::AcquisitionShowAllParams> query) {
  const AcquisitionDetailsSelector& selector = *query;
  auto listing = [root = state.root_dir()] { return acquisitions_below(root); };
  std::vector<Acquisition> acquisitions = co_await runtime::run_blocking(std::move(listing));

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  models::AllAcquisitionDetails all;
  std::deque<Pending> in_flight;
  for (Acquisition& acq : acquisitions) {
    auto name = acq.name();
    if (!name.ok()) continue;  // a directory name that is not text cannot key the reply
    if (in_flight.size() == kDetailsInFlight) {
      auto taken = co_await collect(in_flight.front(), all);
      if (!taken.ok()) co_return common::Err{taken.error()};
      in_flight.pop_front();
    }
    in_flight.push_back(start_details(executor, std::move(acq), std::move(name).value(), selector));
  }
  for (; !in_flight.empty(); in_flight.pop_front()) {
    auto taken = co_await collect(in_flight.front(), all);
    if (!taken.ok()) co_return common::Err{taken.error()};
  }
  co_return all;
}

}  // namespace kestrova_srv::web_api::acquisition
