#include "web_api/serve.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "logging/logging.hpp"
#include "web_api/http/client.hpp"
#include "web_api/open_docs.hpp"
#include "web_api/routes.hpp"

namespace kestrova_srv::web_api {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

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

// A whole non-negative number from the environment, or `fallback`.
std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const auto value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-') return fallback;
  return value;
}

// A time limit in milliseconds from the environment, or `fallback`.
std::chrono::milliseconds milliseconds_setting(const char* name, std::chrono::milliseconds fallback) {
  return std::chrono::milliseconds(setting(name, static_cast<std::uint64_t>(fallback.count())));
}

// The connection limits, which tests shorten through the environment.
http::ServerOptions connection_limits() {
  http::ServerOptions options;
  options.head_limit = milliseconds_setting("KESTROVA_HTTP_HEAD_LIMIT_MS", options.head_limit);
  options.idle_limit = milliseconds_setting("KESTROVA_HTTP_IDLE_LIMIT_MS", options.idle_limit);
  options.progress_limit = milliseconds_setting("KESTROVA_HTTP_PROGRESS_LIMIT_MS", options.progress_limit);
  options.descriptor_reserve = setting("KESTROVA_HTTP_DESCRIPTOR_RESERVE", options.descriptor_reserve);
  return options;
}

// The board link's limits, which tests shorten through the environment.
workers::WorkersOptions worker_settings() {
  workers::WorkersOptions options;
  auto& limits = options.connection.limits;
  const auto d3xx_open = std::chrono::duration_cast<std::chrono::milliseconds>(limits.d3xx_open);
  limits.d3xx_open = milliseconds_setting("KESTROVA_D3XX_OPEN_LIMIT_MS", d3xx_open);
  return options;
}

void report(const runtime::Sender<ListenOutcome>& listening, ListenOutcome outcome) {
  if (listening) listening.send(std::move(outcome));
}

}  // namespace

asio::awaitable<void> serve_forever(tcp::endpoint addr, std::filesystem::path root, ServeOptions options) {
  auto resolved = resolve_root(std::move(root));
  logging::emit(logging::Level::Info, kTarget, logging::Span(), "Creating server");
  // ServerState::create makes the worker set; it shares the state's lifetime.
  ServerState state = ServerState::create(std::move(resolved), options.threads, worker_settings());
  Router router = build_router(state);

  auto executor = co_await asio::this_coro::executor;
  auto& ioc = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto bound = http::HttpServer::bind(ioc, addr, std::move(router).into_service(), connection_limits());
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
