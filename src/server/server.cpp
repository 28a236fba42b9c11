#include "server/server.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "connection/d3xx_loader.hpp"
#include "logging/logging.hpp"
#include "logging/setup.hpp"
#include "runtime/channel.hpp"
#include "runtime/task_handle.hpp"
#include "runtime/thread_registry.hpp"
#include "server/runtime.hpp"
#include "web_api/http/client.hpp"
#include "web_api/serve.hpp"

namespace kestrova_srv::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::steady_clock;
using web_api::models::SocketAddress;

namespace {

constexpr std::string_view kD3xxMissing = "The D3XX library could not be loaded: D3XX devices will not be usable.";
constexpr std::string_view kUnresponsive = "Server is unresponsive";

tcp::endpoint endpoint_of(const SocketAddress& addr) { return {addr.address, addr.port}; }

steady_clock::duration remaining(steady_clock::time_point deadline) {
  return std::max(steady_clock::duration::zero(), deadline - steady_clock::now());
}

asio::awaitable<void> sleep_for(steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Whether the service answered that its workers are shut down. A refusal
// (clients hold every place), a failure or no answer in time leave that to
// the owner's own way to them.
asio::awaitable<bool> send_shutdown(tcp::endpoint addr) {
  web_api::http::ClientRequest request{web_api::http::Method::Put, "/server/shutdown", {}, {}};
  auto reply = co_await web_api::http::fetch(addr, std::move(request));
  co_return reply.ok() && reply->status == 200;
}

asio::awaitable<bool> request_shutdown(tcp::endpoint addr, steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto sending = send_shutdown(addr);
  auto waiting = sleep_for(limit);
  auto outcome = co_await (std::move(sending) || std::move(waiting));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

asio::awaitable<void> shut_down_workers(std::shared_ptr<web_api::WorkersStop> workers, steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto stopping = (*workers)();
  auto waiting = sleep_for(limit);
  auto outcome = co_await (std::move(stopping) || std::move(waiting));
  (void)outcome;
}

asio::awaitable<void> join_within(runtime::TaskHandle task, steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto joining = task.join();
  auto waiting = sleep_for(limit);
  co_await (std::move(joining) || std::move(waiting));
}

// The servers started and not stopped yet, for stop_running_servers().
class RunningServers {
 public:
  void add(Server* server) {
    std::lock_guard lock(mutex_);
    servers_.insert(server);
  }
  void remove(Server* server) {
    std::lock_guard lock(mutex_);
    servers_.erase(server);
  }
  Server* any() {
    std::lock_guard lock(mutex_);
    return servers_.empty() ? nullptr : *servers_.begin();
  }

 private:
  std::mutex mutex_;
  std::unordered_set<Server*> servers_;
};

// Never destroyed: a host may exit while a server still stops. A forked child
// starts with an empty list of its own: the servers it copied run in the
// parent, and the child's exit must not stop them (nor wait on a lock that a
// thread of the parent held when the process was copied).
std::atomic<RunningServers*> running_list = nullptr;

void forget_running_servers_in_child() { running_list.store(new RunningServers); }

RunningServers& running_servers() {
  static RunningServers* const first = [] {
    auto* servers = new RunningServers;
    running_list.store(servers);
    pthread_atfork(nullptr, nullptr, &forget_running_servers_in_child);
    return servers;
  }();
  (void)first;
  return *running_list.load();
}

}  // namespace

common::Result<SocketAddress, web_api::models::AddressParseError> parse_server_address(std::string_view host,
                                                                                       std::uint16_t port) {
  std::string text(host);
  text += ':';
  text += std::to_string(port);
  return web_api::models::parse_socket_address(text);
}

struct Server::Impl {
  Impl(SocketAddress a, std::filesystem::path o, Settings s)
      : addr(std::move(a)), output(std::move(o)), settings(std::move(s)) {}

  // Made by this process, not copied into a forked child.
  bool ours() const { return owner == ::getpid(); }

  SocketAddress addr;
  std::filesystem::path output;
  Settings settings;
  std::shared_ptr<runtime::ThreadRegistry> threads = std::make_shared<runtime::ThreadRegistry>();
  Runtime runtime;
  // Held by a start or a stop from its beginning to its end: a stop made while
  // another thread stops waits for that one, and both return with the service
  // ended.
  std::mutex lifecycle;
  std::optional<runtime::TaskHandle> handle;  // the service task, between start and stop; under `lifecycle`
  // Its state, for a stop whose shut-down request finds no place.
  std::shared_ptr<web_api::WorkersStop> workers_stop = std::make_shared<web_api::WorkersStop>();
  pid_t owner = ::getpid();
};

namespace {

// Stop, with `lifecycle` held.
// `listening`: the service said it holds its address.
void stop_service(Server& server, Server::Impl& impl, bool listening = true) {
  if (!impl.handle) return;
  runtime::TaskHandle task = std::move(*impl.handle);
  impl.handle.reset();
  running_servers().remove(&server);
  // A service that has ended (interrupted), or that has not said yet that it
  // holds the address (its bind may still fail), is asked nothing there: a
  // request could reach someone else's server.
  if (!task.done()) {
    const auto deadline = steady_clock::now() + kShutdownRequestLimit;
    const bool shut_down =
        listening && impl.runtime.block_on(request_shutdown(endpoint_of(impl.addr), kShutdownRequestLimit));
    if (!shut_down) impl.runtime.block_on(shut_down_workers(impl.workers_stop, remaining(deadline)));
  }
  task.cancel();
  impl.runtime.block_on(join_within(task, kServiceEndLimit));
  impl.threads->join_all(kThreadJoinLimit);
}

}  // namespace

Server::Server(SocketAddress addr, std::filesystem::path output, Settings settings)
    : impl_(std::make_unique<Impl>(std::move(addr), std::move(output), std::move(settings))) {
  if (!connection::load_d3xx_library()) logging::emit(logging::Level::Warn, kTarget, logging::Span(), kD3xxMissing);
}

Server::~Server() {
  // A server copied into a forked child: its service, runtime and threads are
  // the parent's, and its locks may be held for good. It is left as it is.
  if (!impl_->ours()) {
    (void)impl_.release();
    return;
  }
  stop();
  // Threads that outlived a stop (or were started without one) end before the
  // runtime their owners ran on.
  impl_->threads->join_all(kThreadJoinLimit);
}

common::Status<StartError> Server::start() {
  adopt_if_forked();
  const std::lock_guard lock(impl_->lifecycle);
  // Once this process's logging is installed, another set-up would only open a
  // log file and a writer thread to drop them again as AlreadyInstalled.
  if (!logging::installed_handler()) {
    auto logged = logging::setup_default_global_logging();
    if (!logged && logged.error().kind != logging::Error::Kind::AlreadyInstalled)
      return common::Err{StartError{StartError::Kind::Logging, 0, std::string(logged.error().display())}};
  }

  const web_api::ServiceSettings& settings = impl_->settings.service();
  auto descriptors = web_api::http::DescriptorBudget::for_process(settings.connections.descriptor_reserve);
  if (!descriptors)
    return common::Err{StartError{StartError::Kind::Settings, 0, "descriptor_reserve: " + descriptors.error().text()}};

  const auto deadline = steady_clock::now() + settings.start_limit;
  const tcp::endpoint addr = endpoint_of(impl_->addr);
  auto [tx, rx] = runtime::Channel<web_api::ListenOutcome>::make();
  web_api::ServeOptions options;
  options.threads = impl_->threads;
  options.listening = std::move(tx);
  options.settings = settings;
  options.descriptors = std::move(descriptors).value();
  options.workers_stop = impl_->workers_stop;
  auto service = web_api::serve_forever(addr, impl_->output, std::move(options));
  runtime::TaskHandle task = runtime::spawn_task(impl_->runtime.context(), std::move(service), "service");

  auto outcome = rx.recv_for(remaining(deadline));
  if (outcome.ok() && !outcome->ok()) {
    // The task has ended by itself; whoever holds the address is left alone.
    auto failure = std::move(*outcome).error();
    return common::Err{StartError{StartError::Kind::Listen, failure.code, std::move(failure.reason)}};
  }
  // An earlier task keeps running: only its handle is let go.
  impl_->handle = task;
  running_servers().add(this);
  if (outcome.ok()) {
    const bool answered = impl_->runtime.block_on(web_api::ping_server(addr, remaining(deadline)));
    if (answered) return {};
  }
  stop_service(*this, *impl_, outcome.ok());
  return common::Err{StartError{StartError::Kind::Unresponsive, 0, std::string(kUnresponsive)}};
}

void Server::stop() {
  adopt_if_forked();
  const std::lock_guard lock(impl_->lifecycle);
  stop_service(*this, *impl_);
}

void stop_running_servers() {
  // Each stop takes its server off the list.
  while (Server* server = running_servers().any()) server->stop();
}

bool Server::is_running() const {
  if (!impl_->ours()) return false;  // its service runs in the parent
  {
    const std::lock_guard lock(impl_->lifecycle);
    if (!impl_->handle) return false;
  }
  tcp::socket socket(impl_->runtime.context());
  boost::system::error_code ec;
  socket.connect(endpoint_of(impl_->addr), ec);
  return !ec;
}

const SocketAddress& Server::address() const { return impl_->addr; }
const std::filesystem::path& Server::output() const { return impl_->output; }
runtime::ThreadRegistry& Server::threads() const { return *impl_->threads; }

void Server::adopt_if_forked() {
  if (impl_->ours()) return;
  // The copied state is left as it is (see ~Server); the child's server starts
  // stopped, with a runtime of its own.
  Impl* inherited = impl_.release();
  impl_ = std::make_unique<Impl>(inherited->addr, inherited->output, inherited->settings);
}

}  // namespace kestrova_srv::server
