/*
 * Registers the HTTP routes for acquisitions and defines the two handlers for the output
 * acquisition, which forward to the storage worker through `state.workers()`. Every handler takes
 * `ServerState` by value and returns an `Outcome`, whose error the route's doc maps to a status.
 * `set_output` takes the same `output_directories()` lock as create, remove and move_acquisition,
 * so choosing an output and changing directories never overlap.
 */
#include "web_api/acquisition.hpp"

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "web_api/acquisition_details.hpp"
#include "web_api/acquisition_directories.hpp"
#include "web_api/models/acquisition_models.hpp"
#include "web_api/worker_link.hpp"

namespace kestrova_srv::web_api::acquisition {

namespace {

namespace asio = boost::asio;
using http::Method;
using models::OutputAcquisition;

// Asks the storage worker for the current output name and returns it unchanged. Only a broken
// worker link fails here: `worker_link_failed` turns it into the request error and reports it
// under `kTarget` and the span. This is why the route's `error_event` note says errors happen only
// when the worker gives no reply.
asio::awaitable<Outcome<OutputAcquisition>> get_output(ServerState state, logging::Span span) {
  auto name = co_await state.workers().storage_worker().output();
  if (!name.ok()) co_return common::Err{worker_link_failed(kTarget, span, name.error())};
  co_return OutputAcquisition{std::move(name).value()};
}

// Takes nothing from the descriptors clients may hold: the output that the
// storage worker opens, and its chunk files, are the board's road, which the
// reserve is kept for. One choice runs at a time, and the writer of the
// previous output is stopped and waited for first: choosing again and again
// holds no more than one choice.
asio::awaitable<Outcome<Null>> set_output(ServerState state, Query<OutputAcquisition> query, logging::Span span) {
  // The name is moved out of the query before the first suspension, so the worker receives the
  // query's own string.
  std::optional<std::string> name = std::move(query->name);
  // `held` keeps the lock until the coroutine returns. It covers the whole exchange with the
  // worker, so a concurrent delete or move cannot act between the worker's choice and the reply.
  const auto held = co_await state.output_directories().lock();
  auto chosen = co_await state.workers().storage_worker().set_output(std::move(name));
  // The worker call yields two layers. The outer outcome fails when the link itself fails. The
  // inner one, checked next, carries the worker's verdict on the name.
  if (!chosen.ok()) co_return common::Err{worker_link_failed(kTarget, span, chosen.error())};
  if (!chosen->ok()) {
    // OutOfResources becomes ResourcesExhausted, which is the `out_of_resources_reply()` entry in
    // this route's doc.
    if (chosen->error() == error::StorageWorkerError::OutOfResources)
      co_return common::Err{RequestError::ResourcesExhausted};
    // CannotStore becomes the route's 409, where the next chunk can neither be written nor read
    // past.
    if (chosen->error() == error::StorageWorkerError::CannotStore) co_return common::Err{RequestError::CannotStore};
    // Every other worker error is reported as NoSuchAcquisition, the 400 that this route
    // documents.
    co_return common::Err{RequestError::NoSuchAcquisition};
  }
  // An empty `Null` body means success; the doc lists it as "Output changed successfully".
  co_return Null{};
}

// This reply text is shared by the show, show-all and list docs. `kNoSuchAcquisition` is shared by
// set_output, show and delete. Each use converts it to `std::string`.
constexpr std::string_view kDetailsRetrieved = "Successfully retrieved acquisition information";
constexpr std::string_view kNoSuchAcquisition = "No acquisition with the given name";

}  // namespace

// Each `add` call pairs a route description with its handler and returns the table, so the calls
// chain. The header says the router serves routes in the order they are added. POST and DELETE
// share "/acq", and GET and PUT share "/acq/output", so the method tells them apart.
void add_routes(RouteTable<ServerState>& table) {
  // `span_of` names the handler arguments recorded on the route's span. The move route uses
  // `no_span()` and leaves `error_event` unset. Its handler logs its own error events instead, for
  // running short of descriptors and for a broken worker link. The delete route lists its own 503
  // in place of `out_of_resources_reply()`, because it also covers a storage writer that has not
  // ended yet.
  table
      .add({.method = Method::Post,
            .path = "/acq",
            .target = kTarget,
            .name = "create",
            .span = span_of(),
            .error_event = true,
            .doc = {.summary = "Create a new acquisition.",
                    .description = "Create a new acquisition.\n\nCreates a new acquisition in the root directory of "
                                   "the server.\nThe acquisition cannot already exist.",
                    .responses = {{200, "Acquisition created successfully"},
                                  {400, "Acquisition name is invalid"},
                                  {500, "Server failed to create acquisition"},
                                  out_of_resources_reply()}}},
           &create)
      .add({.method = Method::Get,
            .path = "/acq/output",
            .target = kTarget,
            .name = "get_output",
            .span = span_of({"state"}),
            .error_event = true,  // only when the storage worker gives no reply
            .doc = {.summary = "Get the output acquisition.",
                    .description = "Get the output acquisition.\n\nGets the name of the acquisition currently used "
                                   "for data output.",
                    .responses = {{200, "Always", "OutputAcquisition"}}}},
           &get_output)
      .add({.method = Method::Put,
            .path = "/acq/output",
            .target = kTarget,
            .name = "set_output",
            .span = span_of({"state", "query"}),
            .error_event = true,
            .doc = {.summary = "Set the output acquisition.",
                    .description = "Set the output acquisition.\n\nSets the name of the acquisition currently used "
                                   "for data output.\nMust be an existing acquisition.",
                    .responses = {{200, "Output changed successfully"},
                                  {400, std::string(kNoSuchAcquisition)},
                                  {409, "The acquisition cannot store events: its next chunk can neither be written "
                                        "nor read past"},
                                  out_of_resources_reply()}}},
           &set_output)
      .add({.method = Method::Get,
            .path = "/acq/show",
            .target = kTarget,
            .name = "show",
            .span = span_of({"state", "query"}),
            .error_event = true,
            .doc = {.summary = "Fetch acquisition details.",
                    .description = "Fetch acquisition details.\n\nGets the selected details of the acquisition with "
                                   "the given name; details that were not selected are null.",
                    .responses = {{200, std::string(kDetailsRetrieved), "AcquisitionDetails"},
                                  {400, std::string(kNoSuchAcquisition)},
                                  out_of_resources_reply()}}},
           &show)
      .add({.method = Method::Get,
            .path = "/acq/show-all",
            .target = kTarget,
            .name = "show_all",
            .span = span_of({"state", "query"}),
            .error_event = true,
            .doc = {.summary = "Fetch details for all acquisitions.",
                    .description = "Fetch details for all acquisitions.",
                    .responses = {{200, std::string(kDetailsRetrieved), "AllAcquisitionDetails"},
                                  {500, "Server failed to read the details of an acquisition"},
                                  out_of_resources_reply()}}},
           &show_all)
      .add({.method = Method::Get,
            .path = "/acq/list",
            .target = kTarget,
            .name = "list",
            .span = span_of({"state"}),
            .error_event = true,
            .doc = {.summary = "List all acquisitions.",
                    .description = "List all acquisitions.\n\nGets a list of all acquisitions existing in the root "
                                   "directory of the server.",
                    .responses = {{200, std::string(kDetailsRetrieved), "AcquisitionList"}, out_of_resources_reply()}}},
           &list)
      .add({.method = Method::Delete,
            .path = "/acq",
            .target = kTarget,
            .name = "delete",
            .span = span_of({"state", "payload"}),
            .error_event = true,
            .doc = {.summary = "Delete an acquisition.",
                    .description = "Delete an acquisition.\n\nDeletes an existing acquisition with the given name.",
                    .responses = {{200, "Successfully deleted the acquisition"},
                                  {400, std::string(kNoSuchAcquisition)},
                                  {500, "Server failed to delete acquisition"},
                                  {503, "Out of file descriptors or memory, or a storage writer in the acquisition "
                                        "has not ended yet; the same request may succeed later"}}}},
           &remove)
      .add({.method = Method::Put,
            .path = "/acq/move",
            .target = kTarget,
            .name = "move_acquisition",
            .span = no_span(),
            .doc = {.summary = "Move acquisition from one place to another.",
                    .description = "Move acquisition from one place to another.\n\nCurrently this only works for "
                                   "renaming within the root directory",
                    .responses = {{200, "Successfully moved acquisition"},
                                  {400, "No acquisition with the given name or invalid destination name"},
                                  {500, "Server failed to move the acquisition for an unknown reason"},
                                  out_of_resources_reply()}}},
           &move_acquisition);
}

}  // namespace kestrova_srv::web_api::acquisition
