#include "web_api/config.hpp"

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <utility>

#include "error/worker_error.hpp"
#include "logging/logging.hpp"
#include "runtime/run_blocking.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "web_api/models/config_models.hpp"
#include "web_api/models/debug_info.hpp"

namespace kestrova_srv::web_api::config {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "kestrova_srv::web_api::config";

asio::awaitable<Outcome<Null>> set_packager_configuration(ServerState state, Query<models::DataFormatConfig> payload,
                                                          logging::Span span) {
  auto config = payload->parse();
  if (!config) co_return common::Err{RequestError::InvalidArguments};
  auto set = co_await state.workers().package_worker().set_configuration(std::move(*config));
  if (!set) {
    // After a shutdown the package worker answers nothing: the reason goes to
    // the log, the client gets the frame's Unknown and its ERROR line.
    logging::emit(logging::Level::Warn, kTarget, span, std::string(error::display(set.error())));
    co_return common::Err{RequestError::Unknown};
  }
  co_return Null{};
}

asio::awaitable<Empty> shutdown(ServerState state, logging::Span span) {
  co_await shut_down_workers(std::move(state), std::move(span));
  co_return Empty{};
}

// The sampling blocks its thread for a few hundred milliseconds, so it runs on
// the blocking pool. A sampling that throws is answered Unknown by the frame.
// It sizes one acquisition at a time (its directory and the walk below it) and
// reads the system's files one at a time: what it holds open is taken from
// the descriptors clients may hold first.
asio::awaitable<Outcome<models::SystemInfo>> debug_info(ServerState state) {
  const auto descriptors = co_await state.descriptors().claim(velloc::acquisition::kOperationDescriptors);
  if (!descriptors) co_return common::Err{RequestError::ResourcesExhausted};
  auto sample = [root = state.root_dir()] { return models::SystemInfo::current(root); };
  auto info = co_await runtime::run_blocking(std::move(sample));
  co_return info;
}

}  // namespace

asio::awaitable<void> shut_down_workers(ServerState state, logging::Span span) {
  logging::emit(logging::Level::Info, kTarget, span, "Shutting down server...");
  co_await state.workers().stop();
}

void add_routes(RouteTable<ServerState>& table) {
  using http::Method;
  constexpr std::string_view kStopWords = "Set the stop words that separate events and answers in the data stream.";
  table
      .add({.method = Method::Put,
            .path = "/server/data-format",
            .target = kTarget,
            .name = "set_packager_configuration",
            .span = span_of({"state", "payload"}),
            .error_event = true,
            .doc = {.summary = std::string(kStopWords),
                    .description =
                        std::string(kStopWords) + "\n\nSetting the stop words will also (re)start the packager.",
                    .responses = {{200, "Set stop words successfully"}, {400, "Stop words were not valid hex"}}}},
           &set_packager_configuration)
      .add({.method = Method::Put,
            .path = "/server/shutdown",
            .target = kTarget,
            .name = "shutdown",
            .span = span_of({"state"}),
            .doc = {.summary = "Shut down the server.",
                    .description = "Shut down the server.",
                    .responses = {{200, "The workers were stopped"}}}},
           &shutdown)
      .add({.method = Method::Get,
            .path = "/server/debug-info",
            .target = kTarget,
            .name = "debug_info",
            .span = span_of({"state"}),
            .error_event = true,
            .doc = {.summary = "Get debug information",
                    .description = "Get debug information",
                    .responses = {{200, "Successfully retrieved system info", "SystemInfo"},
                                  {500, "Failed to retrieve system info"},
                                  out_of_resources_reply()}}},
           &debug_info);
}

}  // namespace kestrova_srv::web_api::config
