#include "web_api/serve.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "common/debug_text.hpp"
#include "logging/kept_free.hpp"
#include "logging/logging.hpp"
#include "web_api/config.hpp"
#include "web_api/http/client.hpp"
#include "web_api/open_docs.hpp"
#include "web_api/routes.hpp"

namespace kestrova_srv::web_api {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The file system the output directory lies on; none while it cannot be opened.
std::optional<dev_t> output_device(const ServerState& state) {
  auto root = state.root_dir()->directory("");
  if (!root) return std::nullopt;
  const auto id = root->id();
  if (!id) return std::nullopt;
  return id->device;
}

std::filesystem::path resolve_root(std::filesystem::path root) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec) return root;
  return canonical;
}

asio::awaitable<void> open_docs_when(bool wanted, tcp::endpoint local) {
  if (!wanted) co_return;
  co_await api::open_docs(local);
}

void report(const runtime::Sender<ListenOutcome>& listening, ListenOutcome outcome) {
  if (listening) listening.send(std::move(outcome));
}

// The state held for the owner's stop for as long as the service runs, also
// when it is cancelled.
class HeldForOwner {
 public:
  HeldForOwner(std::shared_ptr<WorkersStop> stop, const ServerState& state) : stop_(std::move(stop)) {
    if (stop_) stop_->hold(state);
  }
  ~HeldForOwner() {
    if (stop_) stop_->let_go();
  }
  HeldForOwner(const HeldForOwner&) = delete;
  HeldForOwner& operator=(const HeldForOwner&) = delete;

 private:
  std::shared_ptr<WorkersStop> stop_;
};

}  // namespace

asio::awaitable<void> serve_forever(tcp::endpoint addr, std::filesystem::path root, ServeOptions options) {
  const ServiceSettings& settings = options.settings;
  if (options.descriptors == nullptr) {
    auto budget = http::DescriptorBudget::for_process(settings.connections.descriptor_reserve);
    if (!budget) {
      const std::string reason = budget.error().text();
      logging::error_event(kTarget, logging::Span(), reason);
      report(options.listening, common::Err{http::BindFailure{EMFILE, reason}});
      co_return;
    }
    options.descriptors = std::move(budget).value();
  }
  auto resolved = resolve_root(std::move(root));
  logging::emit(logging::Level::Info, kTarget, logging::Span(), "Creating server");
  // ServerState::create makes the worker set; it shares the state's lifetime.
  StateOptions state_options{
      .event_reads = settings.event_reads, .descriptors = options.descriptors, .free_space = settings.free_space};
  state_options.workers.connection.limits = settings.board_links;
  ServerState state = ServerState::create(std::move(resolved), options.threads, std::move(state_options));
  // The one view of the output directory every route and the storage worker
  // share, taken now: a directory put in its place later is never seen.
  if (const int error = state.root_dir()->hold(); error != 0) {
    logging::emit(logging::Level::Warn, kTarget, logging::Span(),
                  "The output directory cannot be opened now; it is opened when it first can be",
                  {{"root", common::debug_path(state.root())}, {"error", std::generic_category().message(error)}});
  }
  // The log files leave the events' reserve free for as long as this service
  // runs; an output not open yet has it kept wherever the log files lie.
  const logging::KeptFree kept_free(output_device(state), settings.free_space);
  Router router = build_router(state);

  auto executor = co_await asio::this_coro::executor;
  auto& ioc = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto bound =
      http::HttpServer::bind(ioc, addr, std::move(router).into_service(), settings.connections, options.descriptors);
  if (!bound) {
    logging::emit(logging::Level::Error, kTarget, logging::Span(), "Failed to bind the listening address",
                  {{"address", http::endpoint_text(addr)}, {"error", bound.error().reason}});
    report(options.listening, common::Err{std::move(bound).error()});
    co_return;
  }
  std::shared_ptr<http::HttpServer> server = std::move(*bound);
  const tcp::endpoint local = server->local_endpoint();

  auto watch = runtime::InterruptWatch::start(executor);
  if (!watch) {
    const auto reason = watch.error().text();
    logging::error_event(kTarget, logging::Span(), reason);
    report(options.listening, common::Err{http::BindFailure{0, std::string(reason)}});
    co_return;
  }
  // Only workers that will run answer a stop: held earlier, a service whose
  // bind fails would leave its owner's stop waiting out the request limits of
  // controllers that never start. From here to the workers' start nothing waits,
  // so a stop that finds the state has its requests taken up.
  const HeldForOwner held(options.workers_stop, state);
  logging::emit(logging::Level::Info, kTarget, logging::Span(), "Running server on " + http::endpoint_text(addr));
  report(options.listening, {});
  options.listening.reset();

  // Side by side until every one has ended: the HTTP server (it ends after the
  // graceful shut-down that the interrupt asks for), the interrupt watch, the
  // documentation opener, the worker set.
  using namespace asio::experimental::awaitable_operators;
  auto serving = server->run();
  auto watching = shutdown_handler(state, std::move(*watch), server);
  auto opening = open_docs_when(options.open_browser, local);
  auto working = state.workers().run();
  co_await (std::move(serving) && std::move(watching) && std::move(opening) && std::move(working));
}

asio::awaitable<bool> WorkersStop::operator()() {
  std::optional<ServerState> state;
  {
    const std::lock_guard lock(mutex_);
    state = state_;
  }
  if (!state) co_return false;
  logging::Span span;
  co_await config::shut_down_workers(std::move(*state), std::move(span));
  co_return true;
}

void WorkersStop::hold(ServerState state) {
  const std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

void WorkersStop::let_go() {
  const std::lock_guard lock(mutex_);
  state_.reset();
}

asio::awaitable<void> shutdown_handler(ServerState state, runtime::InterruptWatch watch,
                                       std::shared_ptr<http::HttpServer> server) {
  const bool interrupted = co_await watch.wait();
  if (!interrupted) co_return;
  logging::emit(logging::Level::Warn, kTarget, logging::Span(), "Interrupted. Cleaning up...");
  co_await state.workers().stop();
  logging::emit(logging::Level::Debug, kTarget, logging::Span(), "Cleanup successful");
  server->shutdown();
}

asio::awaitable<bool> ping_server(tcp::endpoint addr, std::chrono::steady_clock::duration timeout) {
  co_return co_await http::probe(addr, std::string(kProbePath), timeout, kProbePeriod);
}

}  // namespace kestrova_srv::web_api
