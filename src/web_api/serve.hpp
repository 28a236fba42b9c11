// The HTTP service task: the shared state, the router, the listener, and the
// workers beside them, until an interrupt ends it gracefully or its owner
// cancels it.
//
//   auto [tx, rx] = runtime::Channel<ListenOutcome>::make();
//   ServeOptions options{.threads = threads, .listening = tx};
//   auto service = serve_forever(addr, root, std::move(options));
//   runtime::TaskHandle task = runtime::spawn_task(ioc, std::move(service), "service");
//   auto outcome = rx.recv_for(1s);   // the listener is up, or why it is not
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/thread_registry.hpp"
#include "web_api/http/server.hpp"
#include "web_api/state.hpp"

namespace kestrova_srv::web_api {

inline constexpr std::string_view kTarget = "kestrova_srv::web_api";

// The path of the liveness probe: routed nowhere, so a live server answers 404.
inline constexpr std::string_view kProbePath = "/the/route/does/not/matter";
inline constexpr std::chrono::milliseconds kProbePeriod{10};

// Whether the service got as far as serving: the listener is bound and the
// interrupt is watched; otherwise why not (for a bind, the system's errno and
// its text; the interrupt watch has no errno).
using ListenOutcome = common::Status<http::BindFailure>;

// What the owner of a service may set; a default-constructed one holds the
// defaults that a service gets when nothing is set.
struct ServiceSettings {
  http::ServerOptions connections{};
  EventReadSettings event_reads{};
  // What misc-data uploads, and the log files for as long as the service
  // runs, leave free on the output's file system.
  common::FreeSpaceReserve free_space{};
  // How long the board link's openings, drains and readers' ends may take.
  workers::connection::LinkLimits board_links{};
  // How long the owner's start waits for the service to answer before it
  // stops it as unresponsive (the server's settings start from its own default).
  std::chrono::milliseconds start_limit{1000};
};

// The owner's way to the workers of the service it runs. Its stop asks the
// service to shut them down over HTTP, as a client would; when that request
// finds no place (clients whose transfers keep up hold every one) or fails,
// the stop still drains the workers through this. The service holds its
// state here from when it is sure to run its workers until it ends.
class WorkersStop {
 public:
  // Shuts the workers down as PUT "/server/shutdown" does; false when no
  // service holds its state here.
  boost::asio::awaitable<bool> operator()();

  void hold(ServerState state);
  void let_go();

 private:
  std::mutex mutex_;
  std::optional<ServerState> state_;
};

struct ServeOptions {
  // Show the documentation page in the desktop's browser once listening.
  bool open_browser = false;
  ServiceSettings settings{};
  // What clients may hold open; when none is given, the budget of the process
  // with settings.connections.descriptor_reserve.
  std::shared_ptr<http::DescriptorBudget> descriptors{};
  // Where the workers keep their long loops; the owner joins them at its stop.
  std::shared_ptr<runtime::ThreadRegistry> threads = std::make_shared<runtime::ThreadRegistry>();
  // Told once, as soon as it is known, whether the service is serving.
  runtime::Sender<ListenOutcome> listening{};
  // Where the service holds its state for its owner's stop, if anywhere.
  std::shared_ptr<WorkersStop> workers_stop{};
};

// The service, meant to run as a task of its own on an io_context. `root` is
// made canonical when it can be (else kept as given, nothing is created). A
// listener that cannot be bound, or a reserve of descriptors that leaves
// clients too few, ends the task at once, after an ERROR line and its report
// on `options.listening`; port 0 binds a free port.
boost::asio::awaitable<void> serve_forever(boost::asio::ip::tcp::endpoint addr, std::filesystem::path root,
                                           ServeOptions options);

// Waits for an interrupt (SIGINT), then cleans up (the workers stop) and asks
// `server` for its graceful shut-down. Returns early, doing nothing, when cancelled.
boost::asio::awaitable<void> shutdown_handler(ServerState state, runtime::InterruptWatch watch,
                                              std::shared_ptr<http::HttpServer> server);

// Whether an HTTP server at `addr` gives any reply to GET kProbePath within
// `timeout`, asking every kProbePeriod.
boost::asio::awaitable<bool> ping_server(boost::asio::ip::tcp::endpoint addr,
                                         std::chrono::steady_clock::duration timeout);

}  // namespace kestrova_srv::web_api
